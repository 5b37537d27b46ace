#include "db/inspect/server_version.h"

#include "base/error.h"

namespace sentrel::db::inspect {

int FetchServerVersionNum(const Context& ctx, db::Querier& q) {
  try {
    int version = 0;
    q.QueryRow(ctx, "SELECT current_setting('server_version_num')::int").Scan(version);
    return version;
  } catch (...) {
    throw Wrap("failed to fetch server version");
  }
}

}  // namespace sentrel::db::inspect
