// ServiceAccount (core/v1).
#pragma once

#include <optional>
#include <vector>

#include "apis/core/object_reference.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::core {

// Maps a ServiceAccount and its list between JSON and plain C++ values. Both records name their
// JSON keys in kFields, and the codecs declared at the end of the header and defined in
// service_account.cc work from that table. A member without a row there would count in equality
// but be missing from the JSON.
struct ServiceAccount {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  std::vector<ObjectReference> secrets;
  std::vector<LocalObjectReference> image_pull_secrets;
  // Three states: unset, true and false. An unset value compares unequal to an explicit false.
  std::optional<bool> automount_service_account_token;

  bool operator==(const ServiceAccount&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ServiceAccount::type_meta, json::kInline},
      json::Field{"metadata", &ServiceAccount::metadata, json::kOmitEmpty},
      json::Field{"secrets", &ServiceAccount::secrets, json::kOmitEmpty},
      json::Field{"imagePullSecrets", &ServiceAccount::image_pull_secrets, json::kOmitEmpty},
      json::Field{"automountServiceAccountToken", &ServiceAccount::automount_service_account_token,
                  json::kOmitEmpty},
  };
};

struct ServiceAccountList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  std::vector<ServiceAccount> items;

  bool operator==(const ServiceAccountList&) const = default;
  // items has no omit flag, unlike metadata, so an empty list still has its key.
  static constexpr auto kFields = json::Fields{
      json::Field{"", &ServiceAccountList::type_meta, json::kInline},
      json::Field{"metadata", &ServiceAccountList::metadata, json::kOmitEmpty},
      json::Field{"items", &ServiceAccountList::items},
  };
};

SENTREL_DECLARE_KIND_CODEC(ServiceAccount);
SENTREL_DECLARE_KIND_CODEC(ServiceAccountList);

}  // namespace sentrel::apis::core
