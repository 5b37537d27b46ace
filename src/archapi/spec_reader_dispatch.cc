#include "archapi/spec_reader_dispatch.h"

#include "archapi/mvk_group_reader.h"
#include "archapi/tqs_reader.h"
#include "archapi/unimplemented_spec.h"
#include "estate/pg_resource_store.h"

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
  return std::make_unique<UnimplementedSpec>();
}

}  // namespace sentrel::archapi::pgspec
