// The tnsnames.ora input of `configure-onprem-dbs`.
#pragma once

#include <string_view>
#include <vector>

#include "agent/imported_database.h"

namespace sentrel::agent {

// One entry per net service name, each DESCRIPTION's first TCP or TCPS
// address and its SERVICE_NAME or SID. Throws "line N: ...".
std::vector<ImportedDatabase> ParseTNSNames(std::string_view text);

}  // namespace sentrel::agent
