// The definition reader of the live operator objects of one Postgres
// resource: whichever operator runs it, a reader over the definition it
// actually runs.
#pragma once

#include <memory>

#include "carried/archapi/arch_api.h"

namespace sentrel::estate {
class PGResourceStore;
}  // namespace sentrel::estate

namespace sentrel::archapi::pgspec {

// A TqsReader over the store's operator cluster when the store has a
// cluster status (tested first), else an MvkGroupReader over its group when
// it has a group status, else an UnimplementedSpec. The reader refers to
// the store's own object and must not outlive it. The store's failure to
// give the object is thrown unchanged.
std::unique_ptr<SpecReader> PGResourceStoreSpecReader(estate::PGResourceStore& store);

}  // namespace sentrel::archapi::pgspec
