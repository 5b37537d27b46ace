// Conversions of the application, application wrapper and package kinds
// (and of the cluster wrapper's backup-plugin server settings) into the
// public application messages (sentr.api.v1). Kept apart from the kinds so
// that the generated protocol headers reach only the units that convert.
//
// Texts map to enumerators by exact, case-sensitive comparison; any other
// text gives the enumeration's unspecified value. Kubernetes times become
// protocol timestamps, the zero time 0001-01-01T00:00:00Z. Only the two
// application conversions fail, and only for an absent object.
#pragma once

#include <memory>
#include <string_view>

#include "apis/agent/app_packages.h"
#include "apis/agent/cluster_wrapper.h"
#include "apis/agent/sentrel_app.h"
#include "sentr/public/v1/provisioning.pb.h"
#include "sentr/public/v1/sentrelapp.pb.h"

namespace sentrel::apis::agent {

// Throw Error "app is nil" / "app wrapper is nil" for a null object.
sentr::api::v1::App ToProto(const SentrelApp* app);
sentr::api::v1::App ToProto(const SentrelAppWrapper* wrapper);

sentr::api::v1::BackendConfig ToProto(const BackendConfig& config);
sentr::api::v1::BackendType BackendTypeToProto(std::string_view type);
std::unique_ptr<sentr::api::v1::KappBackendConfig> ToProto(const KappBackendConfig* kapp);

sentr::api::v1::AppStatus ToProto(const SentrelAppStatus& status);
sentr::api::v1::AppStatus ToProto(const SentrelAppWrapperStatus& status);
sentr::api::v1::AppState AppStateToProto(std::string_view state);
// An empty message when `kapp` is absent; null for a null status.
std::unique_ptr<sentr::api::v1::BackendStatus> ToProto(const BackendStatus* status);

sentr::api::v1::AppRoute ToProto(const AppRouteConnectionStatus& route);

// Private for a route implementation override of "ClusterIP", else public.
sentr::api::v1::NetworkAccessType NetworkAccessType(const SentrelAppWrapper& wrapper);

// Null for a null object.
std::unique_ptr<sentr::api::v1::PackageVersion> ToProto(const SentrelPackage* package);
std::unique_ptr<sentr::api::v1::AvailablePackage> ToProto(const SentrelPackageMetadata* metadata);
std::unique_ptr<sentr::api::v1::DrennServerConfig> ToProto(const DrennServerConfig* config);

}  // namespace sentrel::apis::agent
