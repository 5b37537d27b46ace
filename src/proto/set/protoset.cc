/*
 * Flattens the per-library file lists into two lists of import paths, each built on first use and
 * kept for the life of the process, and runs the registration check over the wider one.
 */
#include "proto/set/protoset.h"

#include "proto/accounts_proto_files.h"
#include "proto/ai_applications_proto_files.h"
#include "proto/browsing_proto_files.h"
#include "proto/core_proto_files.h"
#include "proto/dataplane_proto_files.h"
#include "proto/metrics_migration_proto_files.h"
#include "proto/migration_proto_files.h"
#include "proto/platform_provisioning_proto_files.h"
#include "proto/private_api_proto_files.h"
#include "proto/provisioning_proto_files.h"
#include "proto/public_base_proto_files.h"
#include "proto/published_proto_files.h"
#include "proto/registration.h"

namespace sentrel::proto::set {
namespace {

// The comma fold appends the lists left to right, so the result keeps argument order, and
// duplicates stay. Only views are stored, so the text behind the names must outlive the result.
template <typename... Lists>
std::vector<std::string_view> Join(const Lists&... lists) {
  std::vector<std::string_view> all;
  (all.insert(all.end(), lists.begin(), lists.end()), ...);
  return all;
}

}  // namespace

const std::vector<std::string_view>& AllFiles() {
  // Never deleted, so the returned reference stays valid even for code that runs during static
  // destruction; the static's initialization is thread-safe.
  static const auto* files = new std::vector<std::string_view>(
      Join(proto::kCoreProtoFiles, proto::kPublishedProtoFiles, proto::kPublicBaseProtoFiles,
           proto::kMigrationProtoFiles, proto::kProvisioningProtoFiles, proto::kBrowsingProtoFiles,
           proto::kAccountsProtoFiles, proto::kAiApplicationsProtoFiles,
           proto::kPlatformProvisioningProtoFiles, proto::kMetricsMigrationProtoFiles,
           proto::kPrivateApiProtoFiles, proto::kDataplaneProtoFiles));
  return *files;
}

const std::vector<std::string_view>& PublicApiFiles() {
  // Same lists as AllFiles() without the core and published ones; the two are written out
  // separately, so a list added only here would escape CheckRegistered().
  static const auto* files = new std::vector<std::string_view>(Join(
      proto::kPublicBaseProtoFiles, proto::kMigrationProtoFiles, proto::kProvisioningProtoFiles,
      proto::kBrowsingProtoFiles, proto::kAccountsProtoFiles, proto::kAiApplicationsProtoFiles,
      proto::kPlatformProvisioningProtoFiles, proto::kMetricsMigrationProtoFiles,
      proto::kPrivateApiProtoFiles, proto::kDataplaneProtoFiles));
  return *files;
}

// The proto:: qualifier is needed: unqualified, the name would find this function, which takes no
// argument.
void CheckRegistered() { proto::CheckRegistered(AllFiles()); }

}  // namespace sentrel::proto::set
