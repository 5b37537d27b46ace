/*
 * Copies application and package objects field by field into protobuf messages. Both application
 * overloads meet in AppMessage, which builds the configuration and the status through the same
 * ToProto overloads that outside callers use. State, protocol and type texts go through small
 * lookups whose fallback is the unspecified enumerator, so an unexpected text loses its detail but
 * doesn't stop the conversion. Overloads that return a pointer pass null through, while the two
 * application overloads return by value and throw instead. Nothing is kept between calls.
 */
#include "carried/apis/agent/app_proto.h"

#include <chrono>

#include "base/error.h"

namespace sentrel::apis::agent {

namespace meta = platform::kube::meta;

namespace v1 = ::sentr::api::v1;

namespace {

// The zero time gives 0001-01-01T00:00:00Z, not the Unix epoch.
void AppSetTimestamp(const meta::Time& t, google::protobuf::Timestamp* out) {
  // The zero time comes out as -62135596800 seconds, the earliest second a protobuf Timestamp may
  // hold. Callers that want a missing time left out must test IsZero() first.
  out->set_seconds(t.seconds().time_since_epoch().count());
  out->set_nanos(0);
}

// "Unknown" is a status of its own and stays distinct from UNSPECIFIED, which stands for a text
// outside the three, such as "Maybe".
v1::ConditionStatus AppConditionStatus(std::string_view status) {
  if (status == "True") return v1::CONDITION_STATUS_TRUE;
  if (status == "False") return v1::CONDITION_STATUS_FALSE;
  if (status == "Unknown") return v1::CONDITION_STATUS_UNKNOWN;
  return v1::CONDITION_STATUS_UNSPECIFIED;
}

// The route states are a smaller set than the application states: "Upgrading" is known to
// AppStateToProto but gives UNSPECIFIED here.
v1::AppRouteState AppRouteStateToProto(std::string_view state) {
  if (state == kRouteStatePending) return v1::APP_ROUTE_STATE_PENDING;
  if (state == kRouteStateProvisioning) return v1::APP_ROUTE_STATE_PROVISIONING;
  if (state == kRouteStateReady) return v1::APP_ROUTE_STATE_READY;
  if (state == kRouteStateFailed) return v1::APP_ROUTE_STATE_FAILED;
  if (state == kRouteStateDeleting) return v1::APP_ROUTE_STATE_DELETING;
  return v1::APP_ROUTE_STATE_UNSPECIFIED;
}

// Lower case is required, so "HTTPS" gives UNSPECIFIED.
v1::AppConnectionProtocol AppProtocolToProto(std::string_view protocol) {
  if (protocol == "tcp") return v1::APP_CONNECTION_PROTOCOL_TCP;
  if (protocol == "http") return v1::APP_CONNECTION_PROTOCOL_HTTP;
  if (protocol == "https") return v1::APP_CONNECTION_PROTOCOL_HTTPS;
  return v1::APP_CONNECTION_PROTOCOL_UNSPECIFIED;
}

// Carries just the type and status of a condition; its reason and message are dropped, unlike the
// application's own conditions in ToProto(SentrelAppStatus).
void AppFillKappStatus(const KappBackendStatus& kapp, v1::KappBackendStatus* out) {
  out->set_package_install_name(kapp.package_install_name);
  out->set_description(kapp.status.friendly_description);
  for (const KappCondition& c : kapp.status.conditions) {
    v1::Condition* m = out->add_conditions();
    m->set_type(c.type);
    m->set_status(AppConditionStatus(c.status));
  }
}

// Shared by the plain application and the wrapper, which keep the same spec and status types in
// different places. The metadata supplies nothing but the creation time; the id comes from the
// spec. The network access type isn't set here, see NetworkAccessType().
v1::App AppMessage(const meta::ObjectMeta& metadata, const SentrelAppSpec& spec,
                   const SentrelAppStatus& status) {
  v1::App out;
  out.set_app_id(spec.app_id);
  out.set_project_id(spec.project_id);
  out.set_location_id(spec.location_id);
  out.set_display_name(spec.display_name);
  *out.mutable_config() = ToProto(spec.backend);
  *out.mutable_status() = ToProto(status);
  // Without this test an object that has no creation time would be shown as created in year 1. The
  // other timestamps in these conversions are written even when zero.
  if (!metadata.creation_timestamp.IsZero()) {
    AppSetTimestamp(metadata.creation_timestamp, out.mutable_created_at());
  }
  return out;
}

}  // namespace

v1::BackendType BackendTypeToProto(std::string_view type) {
  if (type == kBackendTypeKapp) return v1::BACKEND_TYPE_KAPP;
  if (type == kBackendTypeHelm) return v1::BACKEND_TYPE_HELM;
  return v1::BACKEND_TYPE_UNSPECIFIED;
}

// Optional parts are mirrored by presence: an absent package reference or version selection leaves
// its submessage unset.
std::unique_ptr<v1::KappBackendConfig> ToProto(const KappBackendConfig* kapp) {
  if (kapp == nullptr) return nullptr;
  auto out = std::make_unique<v1::KappBackendConfig>();
  out->set_paused(kapp->spec.paused);
  if (const auto& ref = kapp->spec.package_ref) {
    v1::PackageRef* m = out->mutable_package_ref();
    m->set_name(ref->ref_name);
    // Calling the mutable accessor is enough to mark the submessage as present, so it must stay
    // behind this test.
    if (ref->version_selection) {
      m->mutable_version_selection()->set_constraints(ref->version_selection->constraints);
    }
  }
  return out;
}

// The type and the kapp part are copied independently; neither is checked against the other.
v1::BackendConfig ToProto(const BackendConfig& config) {
  v1::BackendConfig out;
  out.set_type(BackendTypeToProto(config.type));
  // The optional is engaged, so the converter gets a non-null address and returns a message.
  // release() hands ownership to `out`; keeping it in the unique_ptr as well would delete it
  // twice.
  if (config.kapp) out.set_allocated_kapp(ToProto(&*config.kapp).release());
  return out;
}

v1::AppState AppStateToProto(std::string_view state) {
  if (state == kAppStatePending) return v1::APP_STATE_PENDING;
  if (state == kAppStateProvisioning) return v1::APP_STATE_PROVISIONING;
  if (state == kAppStateReady) return v1::APP_STATE_READY;
  if (state == kAppStateFailed) return v1::APP_STATE_FAILED;
  if (state == kAppStateUpgrading) return v1::APP_STATE_UPGRADING;
  if (state == kAppStateDeleting) return v1::APP_STATE_DELETING;
  return v1::APP_STATE_UNSPECIFIED;
}

std::unique_ptr<v1::BackendStatus> ToProto(const BackendStatus* status) {
  if (status == nullptr) return nullptr;
  auto out = std::make_unique<v1::BackendStatus>();
  // The accessor creates the kapp submessage before the helper fills it, so it is present even
  // when its texts are empty.
  if (status->kapp) AppFillKappStatus(*status->kapp, out->mutable_kapp());
  return out;
}

// The connection block is created only when the route has connection info, so a reader can tell
// "not known yet" from an empty host.
v1::AppRoute ToProto(const AppRouteConnectionStatus& route) {
  v1::AppRoute out;
  out.set_service_name(route.service_name);
  out.set_display_name(route.display_name);
  out.set_connect_role(route.connect_role);
  out.set_state(AppRouteStateToProto(route.state));
  if (route.connection_info) {
    v1::ConnectionInfo* c = out.mutable_connection_info();
    c->set_host(route.connection_info->host);
    c->set_port(route.connection_info->port);
    c->set_url(route.connection_info->url);
    c->set_protocol(AppProtocolToProto(route.connection_info->protocol));
  }
  return out;
}

v1::AppStatus ToProto(const SentrelAppStatus& status) {
  v1::AppStatus out;
  out.set_state(AppStateToProto(status.state));
  out.set_version(status.version);
  for (const meta::Condition& c : status.conditions) {
    v1::Condition* m = out.add_conditions();
    m->set_type(c.type);
    m->set_status(AppConditionStatus(c.status));
    m->set_reason(c.reason);
    m->set_message(c.message);
    // Written for a zero time too, so a condition without a transition time shows year 1.
    AppSetTimestamp(c.last_transition_time, m->mutable_last_transition_time());
  }
  if (status.backend_status) {
    // The backend status lands in the message's field named `status`; ownership passes as for the
    // kapp configuration above.
    out.set_allocated_status(ToProto(&*status.backend_status).release());
  }
  for (const AppRouteConnectionStatus& r : status.routes) *out.add_routes() = ToProto(r);
  return out;
}

// Only the wrapped application's status is converted; the wrapper's own fields, such as its last
// streamed generation, aren't carried over.
v1::AppStatus ToProto(const SentrelAppWrapperStatus& status) { return ToProto(status.app); }

v1::App ToProto(const SentrelApp* app) {
  if (app == nullptr) throw Error("app is nil");
  return AppMessage(app->metadata, app->spec, app->status);
}

// The spec and status come from the nested application but the metadata is the wrapper's own, so
// `created_at` is the time the wrapper was created.
v1::App ToProto(const SentrelAppWrapper* wrapper) {
  if (wrapper == nullptr) throw Error("app wrapper is nil");
  return AppMessage(wrapper->metadata, wrapper->spec.app, wrapper->status.app);
}

// A missing override counts as public, and so does another text such as "LoadBalancer".
v1::NetworkAccessType NetworkAccessType(const SentrelAppWrapper& wrapper) {
  const auto& route = wrapper.spec.app.route_implementation_override;
  if (route && *route == kRouteImplementationClusterIP) return v1::NetworkAccessTypePrivate;
  return v1::NetworkAccessTypePublic;
}

std::unique_ptr<v1::PackageVersion> ToProto(const SentrelPackage* package) {
  if (package == nullptr) return nullptr;
  auto out = std::make_unique<v1::PackageVersion>();
  out->set_ref_name(package->spec.ref_name);
  out->set_version(package->spec.version);
  out->set_location_id(package->spec.location_id);
  const std::optional<PackageSpec>& kapp = package->spec.backend.kapp;
  // This return comes before the status is read, so a package without a kapp spec gets its name,
  // version and location but no roles, even if its status has them.
  if (!kapp) return out;
  AppSetTimestamp(kapp->released_at, out->mutable_released_at());
  for (const std::string& l : kapp->licenses) out->add_licenses(l);
  out->set_release_notes(kapp->release_notes);
  out->set_capacity_requirements_description(kapp->capacity_requirements_description);
  for (const IncludedSoftware& s : kapp->included_software) {
    v1::IncludedSoftware* m = out->add_included_software();
    m->set_name(s.display_name);
    m->set_version(s.version);
    m->set_description(s.description);
  }
  const json::Json& schema = kapp->values_schema.open_api_v3;
  if (!schema.is_null()) {
    // The filter may yield nothing, and then the schema field stays unset instead of holding an
    // empty schema.
    if (auto filtered = FilterUserConfigurableSchema(schema.dump())) {
      *out->mutable_values_schema() = std::move(*filtered);
    }
  }
  // The roles come from the package's status, not its spec, and stay unset until the status has a
  // kapp part.
  const auto& backend = package->status.backend_status;
  if (backend && backend->kapp) {
    out->set_view_role(backend->kapp->view_role);
    out->set_install_role(backend->kapp->install_role);
    for (const ExposedServiceMetadata& s : backend->kapp->exposed_services) {
      v1::PackageVersion::ConnectRole* r = out->add_connect_roles();
      // The display name is what goes into `service_name`: a service "web" shown as "Web UI"
      // appears as "Web UI".
      r->set_service_name(s.display_name);
      r->set_role(s.connect_role);
    }
  }
  return out;
}

std::unique_ptr<v1::AvailablePackage> ToProto(const SentrelPackageMetadata* metadata) {
  if (metadata == nullptr) return nullptr;
  auto out = std::make_unique<v1::AvailablePackage>();
  out->set_ref_name(metadata->spec.ref_name);
  out->set_location_id(metadata->spec.location_id);
  const std::optional<PackageMetadataSpec>& kapp = metadata->spec.backend.kapp;
  // As with packages, the name and location are set before this return and survive a missing kapp
  // part.
  if (!kapp) return out;
  out->set_display_name(kapp->display_name);
  out->set_short_description(kapp->short_description);
  out->set_long_description(kapp->long_description);
  out->set_icon_svg_base64(kapp->icon_svg_base64);
  out->set_provider_name(kapp->provider_name);
  for (const std::string& c : kapp->categories) out->add_categories(c);
  out->set_support_description(kapp->support_description);
  // A maintainer has just the name copied; the list order is kept.
  for (const Maintainer& m : kapp->maintainers) out->add_maintainers()->set_name(m.name);
  return out;
}

std::unique_ptr<v1::DrennServerConfig> ToProto(const DrennServerConfig* config) {
  if (config == nullptr) return nullptr;
  auto out = std::make_unique<v1::DrennServerConfig>();
  out->set_image(config->image);
  return out;
}

}  // namespace sentrel::apis::agent
