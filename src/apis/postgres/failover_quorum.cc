#include "apis/postgres/failover_quorum.h"

namespace sentrel::apis::postgres {

SENTREL_DEFINE_KIND_CODEC(FailoverQuorum)
SENTREL_DEFINE_KIND_CODEC(FailoverQuorumList)

}  // namespace sentrel::apis::postgres
