// The admission validator of ClusterWrapper objects, for an operator's
// webhook server (the agent serves no webhook for the kind): a wrapper's
// primary resource must name one of its resources when it is created, and a
// soft-deleted wrapper cannot be undeleted. Objects of another kind are bad
// requests. Warnings are always empty.
#pragma once

#include <string>
#include <vector>

#include "apis/agent/cluster_wrapper.h"
#include "platform/kube/meta/field_error.h"
#include "platform/kube/meta/scheme.h"
#include "platform/webhook/builder.h"

namespace sentrel::apis::agent {

class ClusterWrapperValidator : public platform::webhook::CustomValidator {
 public:
  std::vector<std::string> ValidateCreate(const Context& ctx,
                                          const platform::kube::meta::TypedObject& object) override;
  std::vector<std::string> ValidateUpdate(
      const Context& ctx, const platform::kube::meta::TypedObject& old_object,
      const platform::kube::meta::TypedObject& new_object) override;
  std::vector<std::string> ValidateDelete(const Context& ctx,
                                          const platform::kube::meta::TypedObject& object) override;
};

// Throws "primaryResource <id> does not exist in the resources definition"
// when the wrapper names a primary resource that is no key of its resources.
void validateGeneratedPGResources(const ClusterWrapper& wrapper);
// The error of undeleting a soft-deleted wrapper (`softDeleted` true to
// false), else none.
platform::kube::meta::FieldErrors validateSoftDeleteUpdate(const ClusterWrapper& old_wrapper,
                                                           const ClusterWrapper& new_wrapper);

// Serves the validator at the kind's default validating path; objects are
// decoded through `scheme`, which must hold the kind and outlive `server`.
void SetupClusterWrapperWebhookWithManager(const platform::kube::meta::Scheme& scheme,
                                           platform::webhook::Server& server);

}  // namespace sentrel::apis::agent
