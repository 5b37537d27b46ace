#include "apis/postgres/database.h"

namespace sentrel::apis::postgres {

SENTREL_DEFINE_KIND_CODEC(Database)
SENTREL_DEFINE_KIND_CODEC(DatabaseList)

}  // namespace sentrel::apis::postgres
