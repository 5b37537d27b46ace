// Module "postgresql": one entry per Postgres resource of every cluster
// wrapper, with its size, extensions, analytics tables and AI pipelines.
// A resource whose facts cannot all be gathered is left out with a warning;
// only a failure to list the wrappers ends the collection (retryable).
//
// The helpers below are the module's conversions, exposed for their tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "carried/db/schemas/repository.h"
#include "carried/usage/modules/records.h"

namespace sentrel::usage::modules {

// The image name of a container image reference: the last "/"-separated
// segment of its repository, ":" and its tag. A missing tag reads "latest"
// unless a digest is given, so a digest alone gives "name:". A reference
// that is not one (empty, bad characters, an empty tag or digest) is
// returned unchanged.
std::string ParseImageName(std::string_view reference);

// A CPU quantity ("500m", "2", "0.25") in millicores, a remaining fraction
// rounded up. Throws on an empty, malformed or negative quantity.
uint64_t ParseCPUToMillicores(std::string_view quantity);

// A memory or storage quantity ("1Gi", "512M") in bytes, a remaining
// fraction rounded up; an empty text is 0. Throws on a malformed or
// negative quantity.
uint64_t ParseDataStorageToBytes(std::string_view quantity);

// The distinct installed extensions of every database of the newest stored
// schema of the resource, ordered by name and version; a row without a
// document gives none. Throws db::NoRowsError when no schema is stored.
std::vector<Extension> CollectExtensions(const Context& ctx, db::schemas::Repository& schemas,
                                         const std::string& project_id,
                                         const std::string& resource_id);

}  // namespace sentrel::usage::modules
