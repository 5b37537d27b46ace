// The field-table codec of the cluster spec, instantiated once here: with
// the status (cluster_status_codec.cc) it is the largest record tree of the
// group, and every other unit calls it.
#include "apis/postgres/cluster_spec.h"

namespace sentrel::apis::postgres {

SENTREL_DEFINE_RECORD_CODEC(ClusterSpec)

}  // namespace sentrel::apis::postgres
