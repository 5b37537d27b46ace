// The numeric server version of a live connection, for choosing
// version-dependent SQL (thresholds such as 120000, 130000, 170000).
#pragma once

#include "base/context.h"
#include "db/pgx.h"

namespace sentrel::db::inspect {

// server_version_num of the server behind `q` (160002 for 16.2, 90624 for
// 9.6.24). Throws Error "failed to fetch server version: <cause>" when the
// statement or its conversion fails.
int FetchServerVersionNum(const Context& ctx, db::Querier& q);

}  // namespace sentrel::db::inspect
