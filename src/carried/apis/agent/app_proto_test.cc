// The conversions of the application, wrapper and package kinds into the
// public messages.
#include "carried/apis/agent/app_proto.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

namespace sentrel::apis::agent {

namespace meta = platform::kube::meta;
namespace {

using json::Json;
namespace v1 = ::sentr::api::v1;

using AppProto = std::unique_ptr<google::protobuf::Message>;
// Moves a message returned by value to the heap behind the common base class, so that converters
// returning values and those returning pointers fit one case table.
template <typename M>
AppProto AppBox(M m) {
  return std::make_unique<M>(std::move(m));
}

// Mixes matching and non-matching texts on purpose of coverage: the first condition has no
// transition time, "Maybe" is no condition status, and the "web" route has a state and a protocol
// that the route lookups don't know. The kapp condition has a reason and a message that must not
// reach the result.
SentrelAppStatus AppStatusFixture() {
  SentrelAppStatus s;
  s.state = "Upgrading";
  s.version = "10.2.1";
  s.conditions = {
      {.type = "Ready", .status = "False", .reason = "Upgrading", .message = "m"},
      {.type = "Synced",
       .status = "Maybe",
       .last_transition_time = meta::Time(meta::Time::Seconds(std::chrono::seconds(60)))}};
  KappBackendStatus kapp;
  kapp.package_install_name = "a-pkginstall";
  kapp.status.friendly_description = "Reconciling";
  kapp.status.conditions = {
      {.type = "Reconciling", .status = "True", .reason = "r", .message = "x"}};
  s.backend_status = BackendStatus{kapp};
  s.routes = {{.service_name = "web",
               .display_name = "Web UI",
               .state = "Upgrading",
               .connect_role = "viewer",
               .connection_info = RouteConnectionInfo{"h", 443, "https://h", "HTTPS"}},
              {.service_name = "db",
               .state = "Ready",
               .connection_info = RouteConnectionInfo{"d", 5432, "", "tcp"}}};
  return s;
}

// Expected form of AppStatusFixture(). The first transition time is the zero time: 719162 days of
// 86400 seconds before 1970 make -62135596800. Although both are "Upgrading", the application gets
// a state of its own and the route gets the unspecified one. Fields that are empty in the fixture,
// such as the second route's url, are left out.
constexpr const char* kAppStatusText = R"pb(
  state: APP_STATE_UPGRADING
  version: "10.2.1"
  conditions {
    type: "Ready"
    status: CONDITION_STATUS_FALSE
    reason: "Upgrading"
    message: "m"
    last_transition_time { seconds: -62135596800 }
  }
  conditions {
    type: "Synced"
    status: CONDITION_STATUS_UNSPECIFIED
    last_transition_time { seconds: 60 }
  }
  status {
    kapp {
      package_install_name: "a-pkginstall"
      description: "Reconciling"
      conditions { type: "Reconciling" status: CONDITION_STATUS_TRUE }
    }
  }
  routes {
    service_name: "web"
    display_name: "Web UI"
    state: APP_ROUTE_STATE_UNSPECIFIED
    connect_role: "viewer"
    connection_info {
      host: "h"
      port: 443
      url: "https://h"
      protocol: APP_CONNECTION_PROTOCOL_UNSPECIFIED
    }
  }
  routes {
    service_name: "db"
    state: APP_ROUTE_STATE_READY
    connection_info { host: "d" port: 5432 protocol: APP_CONNECTION_PROTOCOL_TCP }
  }
)pb";

// A package with both a kapp spec and a kapp status, so tests can remove one and keep the other.
// No release time is set, and the schema marks no property as user configurable. The service name
// "web" and display name "Web UI" differ, to show which one is converted.
SentrelPackage PackageFixture() {
  SentrelPackage p;
  p.spec.location_id = "loc-1";
  p.spec.ref_name = "grafana.pkg";
  p.spec.version = "10.2.1";
  PackageSpec kapp;
  kapp.licenses = {"AGPL-3.0"};
  kapp.release_notes = "notes";
  kapp.capacity_requirements_description = "1 CPU";
  kapp.included_software = {{.display_name = "Grafana", .version = "10", .description = "d"}};
  kapp.values_schema.open_api_v3 = Json::parse(
      R"({"components":{"schemas":{"values":{"type":"object","properties":{"admin":{"type":"string"}}}}}})");
  p.spec.backend = {.type = "kapp", .kapp = kapp};
  p.status.backend_status = PackageBackendStatus{
      KappPackageBackendStatus{.visibility = "Public",
                               .view_role = "viewer",
                               .install_role = "installer",
                               .exposed_services = {{.service_name = "web",
                                                     .port = 3000,
                                                     .display_name = "Web UI",
                                                     .connect_role = "apps.viewer"}}}};
  return p;
}

// Each case pairs a conversion with its expected message in protobuf text form. An empty text
// expects an empty message, while a null `want` expects a null pointer. The conversions are
// lambdas, so they run inside the loop under the trace of their own case.
TEST(AppConversionTest, Cases) {
  struct Case {
    const char* name;
    std::function<AppProto()> convert;
    const char* want;
  } cases[] = {
      {"application status", [] { return AppBox(ToProto(AppStatusFixture())); }, kAppStatusText},
      {"wrapper status: the application's",
       [] {
         // The generation 3 has no counterpart in the expected text, which is the same as for the
         // bare application status.
         SentrelAppWrapperStatus s{.app = AppStatusFixture(), .last_streamed_generation = 3};
         return AppBox(ToProto(s));
       },
       kAppStatusText},
      {"application without creation time",
       [] {
         // The metadata is left at its default, so `created_at` must be missing. The expected
         // `status {}` is there because the status is assigned even when it has nothing to report.
         SentrelApp app;
         app.spec = {.app_id = "a", .project_id = "p", .location_id = "l", .display_name = "A"};
         app.spec.backend.type = "helm";
         return AppBox(ToProto(&app));
       },
       R"pb(app_id: "a"
            project_id: "p"
            location_id: "l"
            display_name: "A"
            config { type: BACKEND_TYPE_HELM }
            status {})pb"},
      {"wrapper with kapp backend and creation time",
       [] {
         SentrelAppWrapper w;
         // Seven seconds after the epoch is a non-zero time, so `created_at` is expected here,
         // unlike in the case above.
         w.metadata.creation_timestamp = meta::Time(meta::Time::Seconds(std::chrono::seconds(7)));
         w.spec.app.app_id = "a";
         w.spec.app.backend.type = "kapp";
         KappBackendConfig kapp;
         kapp.spec.paused = true;
         kapp.spec.package_ref =
             PackageRef{.ref_name = "pkg", .version_selection = VersionSelectionSemver{">=1"}};
         w.spec.app.backend.kapp = kapp;
         // The override has no trace in the expected text, since converting a wrapper doesn't
         // derive the network access type.
         w.spec.app.route_implementation_override = "ClusterIP";
         w.status.app.state = "Ready";
         return AppBox(ToProto(&w));
       },
       R"pb(app_id: "a"
            config {
              type: BACKEND_TYPE_KAPP
              kapp {
                paused: true
                package_ref {
                  name: "pkg"
                  version_selection { constraints: ">=1" }
                }
              }
            }
            status { state: APP_STATE_READY }
            created_at { seconds: 7 })pb"},
      {"backend status without kapp",
       [] {
         BackendStatus b;
         // The explicit AppProto turns the pointer to the concrete message into one to the base
         // class, passing on ownership.
         return AppProto(ToProto(&b));
       },
       ""},
      {"package",
       [] {
         // The release time is expected in year 1 because it is written even when unset, while
         // `values_schema` is absent because nothing in the fixture's schema is marked as
         // configurable.
         SentrelPackage p = PackageFixture();
         return AppProto(ToProto(&p));
       },
       R"pb(ref_name: "grafana.pkg"
            version: "10.2.1"
            location_id: "loc-1"
            released_at { seconds: -62135596800 }
            licenses: "AGPL-3.0"
            release_notes: "notes"
            capacity_requirements_description: "1 CPU"
            included_software { name: "Grafana" version: "10" description: "d" }
            view_role: "viewer"
            install_role: "installer"
            connect_roles { service_name: "Web UI" role: "apps.viewer" })pb"},
      {"package without kapp: its three texts only",
       [] {
         SentrelPackage p = PackageFixture();
         // The fixture's status still holds its roles. Their absence from the expected text shows
         // that a missing kapp spec ends the conversion before the status is looked at.
         p.spec.backend.kapp.reset();
         return AppProto(ToProto(&p));
       },
       R"pb(ref_name: "grafana.pkg" version: "10.2.1" location_id: "loc-1")pb"},
      {"package metadata",
       [] {
         SentrelPackageMetadata m;
         m.spec = {.location_id = "loc-1", .ref_name = "grafana.pkg"};
         // Two categories and two maintainers are used so that the comparison also covers their
         // order.
         m.spec.backend.kapp =
             PackageMetadataSpec{.display_name = "Grafana",
                                 .long_description = "long",
                                 .short_description = "short",
                                 .icon_svg_base64 = "PHN2Zz4=",
                                 .provider_name = "Apps team",
                                 .maintainers = {{.name = "one"}, {.name = "two"}},
                                 .categories = {"obs", "ui"},
                                 .support_description = "community"};
         return AppProto(ToProto(&m));
       },
       R"pb(ref_name: "grafana.pkg"
            location_id: "loc-1"
            display_name: "Grafana"
            short_description: "short"
            long_description: "long"
            icon_svg_base64: "PHN2Zz4="
            provider_name: "Apps team"
            categories: "obs"
            categories: "ui"
            maintainers { name: "one" }
            maintainers { name: "two" }
            support_description: "community")pb"},
      {"package metadata without kapp",
       [] {
         SentrelPackageMetadata m;
         m.spec = {.location_id = "loc-1", .ref_name = "r"};
         // The backend has no kapp part, so just the two fields set ahead of the early return are
         // expected.
         return AppProto(ToProto(&m));
       },
       R"pb(ref_name: "r" location_id: "loc-1")pb"},
      {"backup-plugin server settings",
       [] {
         DrennServerConfig c{"registry.example/drenn:1"};
         return AppProto(ToProto(&c));
       },
       R"pb(image: "registry.example/drenn:1")pb"},
      {"absent package",
       [] { return AppProto(ToProto(static_cast<const SentrelPackage*>(nullptr))); }, nullptr},
      {"absent package metadata",
       [] { return AppProto(ToProto(static_cast<const SentrelPackageMetadata*>(nullptr))); },
       nullptr},
      {"absent backup-plugin server settings",
       [] { return AppProto(ToProto(static_cast<const DrennServerConfig*>(nullptr))); }, nullptr},
      {"absent backend status",
       [] { return AppProto(ToProto(static_cast<const BackendStatus*>(nullptr))); }, nullptr},
      {"absent kapp backend config",
       [] { return AppProto(ToProto(static_cast<const KappBackendConfig*>(nullptr))); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppProto got = c.convert();
    // Absent objects stop here. The code below calls New() on the result and would dereference a
    // null pointer.
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    // Fatal for the same reason: the next line uses the pointer. In a TEST body this also ends the
    // test, so the remaining cases don't run.
    ASSERT_NE(got, nullptr);
    // New() makes an empty message of the same concrete type, which lets one loop parse the
    // expected text for different message types.
    AppProto want(got->New());
    // A mistyped expected text stops the test here instead of being compared half parsed.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.want, want.get()));
    // Equals() compares field presence and the order of repeated fields as well as values, so an
    // extra empty submessage makes a case fail.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, *want))
        << "got:\n"
        << got->DebugString() << "want:\n"
        << want->DebugString();
  }
}

// Covers the three text lookups with known texts and near misses. "ready" fails on case alone, and
// "Upgrading" is valid for an application but not for a route.
TEST(AppConversionTest, StateTextsAreExact) {
  const std::pair<const char*, v1::AppState> app[] = {
      {"Pending", v1::APP_STATE_PENDING},     {"Provisioning", v1::APP_STATE_PROVISIONING},
      {"Ready", v1::APP_STATE_READY},         {"Failed", v1::APP_STATE_FAILED},
      {"Upgrading", v1::APP_STATE_UPGRADING}, {"Deleting", v1::APP_STATE_DELETING},
      {"", v1::APP_STATE_UNSPECIFIED},        {"ready", v1::APP_STATE_UNSPECIFIED}};
  for (const auto& [text, want] : app) EXPECT_EQ(AppStateToProto(text), want) << text;
  const std::pair<const char*, v1::AppRouteState> route[] = {
      {"Pending", v1::APP_ROUTE_STATE_PENDING},
      {"Provisioning", v1::APP_ROUTE_STATE_PROVISIONING},
      {"Ready", v1::APP_ROUTE_STATE_READY},
      {"Failed", v1::APP_ROUTE_STATE_FAILED},
      {"Deleting", v1::APP_ROUTE_STATE_DELETING},
      {"Upgrading", v1::APP_ROUTE_STATE_UNSPECIFIED}};
  for (const auto& [text, want] : route) {
    // The route lookup is local to its source file, so it is exercised through the conversion of a
    // route that has nothing but a state.
    EXPECT_EQ(ToProto(AppRouteConnectionStatus{.state = text}).state(), want) << text;
  }
  const std::pair<const char*, v1::AppConnectionProtocol> protocol[] = {
      {"tcp", v1::APP_CONNECTION_PROTOCOL_TCP},
      {"http", v1::APP_CONNECTION_PROTOCOL_HTTP},
      {"https", v1::APP_CONNECTION_PROTOCOL_HTTPS},
      {"HTTPS", v1::APP_CONNECTION_PROTOCOL_UNSPECIFIED}};
  for (const auto& [text, want] : protocol) {
    // The protocol lookup is local as well and is reached only when a route has connection info,
    // so one is supplied with the other fields at their defaults.
    AppRouteConnectionStatus r{.connection_info = RouteConnectionInfo{.protocol = text}};
    EXPECT_EQ(ToProto(r).connection_info().protocol(), want) << text;
  }
  // A route without connection info must leave the submessage unset, not present and empty.
  EXPECT_FALSE(ToProto(AppRouteConnectionStatus{}).has_connection_info());
}

// These two conversions return by value and report an absent object by throwing; the exact texts
// are checked. The casts choose between the application and wrapper overloads.
TEST(AppConversionTest, AbsentApplicationsFail) {
  try {
    ToProto(static_cast<const SentrelApp*>(nullptr));
    // Reached only if nothing was thrown. Without it a conversion that returned normally would let
    // the test pass.
    ADD_FAILURE() << "converted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "app is nil");
  }
  try {
    ToProto(static_cast<const SentrelAppWrapper*>(nullptr));
    ADD_FAILURE() << "converted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "app wrapper is nil");
  }
}

// Runs the same package twice, first with the fixture's unmarked schema and then with one marked
// property beside an unmarked one. The first must yield no schema at all, the second a schema
// reduced to the marked property.
TEST(AppConversionTest, ValuesSchemaOnlyWhenSomethingIsUserConfigurable) {
  SentrelPackage p = PackageFixture();
  // The fixture does have a property "admin", so it is the missing mark, not an empty schema, that
  // leaves the field unset.
  EXPECT_FALSE(ToProto(&p)->has_values_schema());
  p.spec.backend.kapp->values_schema.open_api_v3 = Json::parse(R"({
    "components": {"schemas": {"values": {"type": "object", "properties": {
      "admin": {"type": "string", "x-sentrel-user-configurable": true},
      "internal": {"type": "string"}}}}}})");
  auto converted = ToProto(&p);
  // Fatal, because an unset submessage reads as an empty default and the text searches below would
  // then say nothing useful.
  ASSERT_TRUE(converted->has_values_schema());
  // Searching the printed form avoids depending on how the schema message is laid out. It shows
  // that "admin" was kept and "internal" dropped.
  const std::string text = converted->values_schema().DebugString();
  EXPECT_NE(text.find("admin"), std::string::npos) << text;
  EXPECT_EQ(text.find("internal"), std::string::npos) << text;
}

// Goes through no override, another override and "ClusterIP"; only the last gives private access.
// The override is still "ClusterIP" when the wrapper is converted at the end, so the unset type
// there isn't due to a missing override.
TEST(AppConversionTest, NetworkAccessTypeOfAWrapper) {
  SentrelAppWrapper w;
  EXPECT_EQ(NetworkAccessType(w), v1::NetworkAccessTypePublic);
  w.spec.app.route_implementation_override = "LoadBalancer";
  EXPECT_EQ(NetworkAccessType(w), v1::NetworkAccessTypePublic);
  w.spec.app.route_implementation_override = "ClusterIP";
  EXPECT_EQ(NetworkAccessType(w), v1::NetworkAccessTypePrivate);
  // The conversion leaves the access type unset.
  EXPECT_EQ(ToProto(&w).network_access_type(), v1::NetworkAccessTypeUnknown);
}

}  // namespace
}  // namespace sentrel::apis::agent
