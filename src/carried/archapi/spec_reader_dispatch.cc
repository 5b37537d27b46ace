/*
 * Picks a reader by probing the store's statuses, the operator cluster's before the group's, and
 * asks for the object itself only once its status is known to exist.
 */
#include "carried/archapi/spec_reader_dispatch.h"

#include "carried/archapi/mvk_group_reader.h"
#include "carried/archapi/tqs_reader.h"
#include "carried/archapi/unimplemented_spec.h"
#include "carried/estate/pg_resource_store.h"

namespace sentrel::archapi::pgspec {

std::unique_ptr<SpecReader> PGResourceStoreSpecReader(estate::PGResourceStore& store) {
  if (store.TQSStatus()) {
    apis::postgres::Cluster& cluster = store.TQSCluster();
    return std::make_unique<TqsReader>(cluster.metadata.name, &cluster.spec);
  }
  if (store.MVKStatus()) {
    apis::mvk::MVKGroup& group = store.MVKGroup();
    return std::make_unique<MvkGroupReader>(group.metadata.name, &group.spec);
  }
  // With neither status the caller still gets a reader, not null.
  return std::make_unique<UnimplementedSpec>();
}

}  // namespace sentrel::archapi::pgspec
