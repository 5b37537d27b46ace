// Order-free comparison of two full-schema messages: the sidecar provider
// sends a schema only when it differs from the one it sent last.
#pragma once

#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.pb.h"

namespace sentrel::schema {

// True when `a` and `b` (either may be null) describe the same schema: maps
// compared by key, lists whose order carries no meaning compared after
// sorting, the schema name of an installed extension ignored. Sorts both
// arguments' available and installed extensions, requirements, indexes and
// constraints in place, so it needs exclusive access to both. A table found
// unequal is logged at debug level with the number of the rule that failed
// (14 absent ... 4 index, 5 constraint, 6 column, 7 missing column).
bool Equal(::sentrel_ingest::v1::FullSchema* a, ::sentrel_ingest::v1::FullSchema* b);

}  // namespace sentrel::schema
