// Module "apps": one entry per application wrapper of the cluster.
#include <stdexcept>

#include "apis/agent/app_packages.h"
#include "carried/usage/modules/module.h"
#include "carried/usage/modules/records.h"
#include "log/log.h"
#include "usage/submitter/submitter.h"

namespace sentrel::usage::modules {
namespace {

class AppsUsageModule : public ServerUsageModule {
 public:
  explicit AppsUsageModule(platform::kube::Client& kube) : kube_(kube) {}

  json::Json Collect(const Context& ctx) override {
    std::vector<apis::agent::SentrelAppWrapper> wrappers;
    try {
      wrappers = kube_.List<apis::agent::SentrelAppWrapper>(ctx);
    } catch (const std::exception& e) {
      // One failed list call gives up the whole report; the `true` marks the error as retryable,
      // and the cause is kept in its text.
      log::Error().Err(e).Msg("could not list sentrelappwrappers");
      throw submitter::Error(std::string("could not list sentrelappwrappers: ") + e.what(), true);
    }
    AppsUsage usage;
    for (const apis::agent::SentrelAppWrapper& w : wrappers) {
      // The reference stays valid for this iteration only: the next emplace_back may reallocate
      // the vector.
      AppResource& r = usage.apps_metadata.emplace_back();
      r.app_id = w.spec.app.app_id;
      r.project_id = w.spec.app.project_id;
      r.location_id = w.spec.app.location_id;
      r.backend_type = w.spec.app.backend.type;
      r.package_ref_name = w.GetPackageRefName();
      r.package_version = w.GetPackageVersion();
      r.state = w.status.app.state;
      r.creation_timestamp = w.metadata.creation_timestamp.String();
      // The timestamp is set only on a wrapper that is being deleted; for others the record's
      // field keeps its default.
      if (w.metadata.deletion_timestamp) {
        r.deletion_timestamp = w.metadata.deletion_timestamp->String();
      }
      r.route_count = w.status.app.routes.size();
    }
    return json::Encode(usage);
  }

 private:
  platform::kube::Client& kube_;
};

}  // namespace

std::unique_ptr<ServerUsageModule> NewAppsUsageModule(const ModuleDependencies& deps) {
  // The module holds the client by reference, so null has to be refused here, before the
  // dereference. Other members of `deps` are not needed and may be null.
  if (deps.kube == nullptr) throw std::invalid_argument("apps usage module needs a kube client");
  return std::make_unique<AppsUsageModule>(*deps.kube);
}

}  // namespace sentrel::usage::modules
