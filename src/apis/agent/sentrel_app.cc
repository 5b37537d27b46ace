#include "apis/agent/sentrel_app.h"

#include "apis/agent/conditions.h"
#include "apis/agent/register.h"

namespace sentrel::apis::agent {

namespace meta = platform::kube::meta;

std::string AppFinalizer() { return AgentKey("sentrelapp-finalizer"); }

std::string SentrelApp::GetPackageRefName() const {
  if (!spec.backend.kapp || !spec.backend.kapp->spec.package_ref) return {};
  return spec.backend.kapp->spec.package_ref->ref_name;
}

void SentrelApp::SetCondition(std::string_view type, std::string_view condition_status,
                              std::string_view reason, std::string_view message,
                              const Clock& clock) {
  agent::SetCondition(status.conditions, type, condition_status, reason, message, clock);
}

meta::Condition* SentrelApp::GetCondition(std::string_view type) {
  return agent::GetCondition(status.conditions, type);
}

bool SentrelApp::HasFinalizer() const { return meta::ContainsFinalizer(metadata, AppFinalizer()); }
void SentrelApp::AddFinalizer() { meta::AddFinalizer(metadata, AppFinalizer()); }
void SentrelApp::RemoveFinalizer() { meta::RemoveFinalizer(metadata, AppFinalizer()); }

}  // namespace sentrel::apis::agent
