// The CSV input of `configure-onprem-dbs` (README "Importing databases").
#pragma once

#include <string_view>
#include <vector>

#include "agent/imported_database.h"

namespace sentrel::agent {

// A header naming the columns resource_id, type, host, port, database, user,
// password, sslmode, tags and pg_bin_path in any order (resource_id and host
// required), then one record per database. Throws "line N: ...".
std::vector<ImportedDatabase> ParseDatabaseCSV(std::string_view text);

}  // namespace sentrel::agent
