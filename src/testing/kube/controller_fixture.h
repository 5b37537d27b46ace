// The fixture of the controller tests: a fake API server serving the
// application kinds, and a running manager over it with the shared scheme.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "apis/agent/register.h"
#include "apis/approute/app_route.h"
#include "apis/shared_scheme.h"
#include "base/text.h"
#include "config/configuration.h"
#include "kube/controller/controllers.h"
#include "platform/kube/client.h"
#include "platform/kube/discovery.h"
#include "platform/kube/dynamic_client.h"
#include "platform/kube/manager.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/object.h"
#include "platform/kube/rest_client.h"
#include "platform/kube/rest_mapper.h"
#include "testing/fake_clock.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/log_capture.h"

namespace sentrel::kube::controller {

using Json = json::Json;
using namespace std::chrono_literals;

// The constructor prepares the server, the clients and the configuration but starts no manager. A
// test can therefore change `cfg_`, add kinds or create objects first and then call StartManager.
class ControllerFixture : public ::testing::Test {
 protected:
  static std::string AgentGroup() { return apis::agent::GroupVersion().group; }
  static std::string AppIdKey() { return apis::agent::AgentKey("app-id"); }
  static std::string ManagedByKey() { return apis::agent::AgentKey("managed-by"); }

  // With `kapp` false the two packaging kinds stay unregistered, so the server looks like a
  // cluster without kapp-controller.
  explicit ControllerFixture(bool kapp = true) {
    fake_.AddKind({AgentGroup(), "v1", "SentrelApp", "sentrelapps", true, true});
    fake_.AddKind({AgentGroup(), "v1", "SentrelAppRoute", "sentrelapproutes", true, true});
    if (kapp) {
      fake_.AddKind(
          {"packaging.carvel.dev", "v1alpha1", "PackageInstall", "packageinstalls", true, true});
      fake_.AddKind({"data.packaging.carvel.dev", "v1alpha1", "Package", "packages", true});
    }
    platform::kube::RestConfig config;
    config.host = fake_.url();
    rest_ = std::make_shared<platform::kube::RestClient>(config);
    mapper_ = std::make_shared<platform::kube::RestMapper>(
        std::make_shared<platform::kube::Discovery>(rest_));
    apis::AddSharedKinds(scheme_);
    // These settings only fill `cfg_`; nothing in the fixture hands them to the manager, so a test
    // passes them to the controllers it sets up.
    cfg_.operator_.enabled = true;
    auto& provisioning = cfg_.dispatcher.capabilities.provisioning;
    provisioning.images.discovery.registry.registry_prefix = "reg.example/sentrel";
    provisioning.networking.node_port.enabled = true;
    provisioning.networking.domain = "nodes.example";
    // Created up front so that tests can place objects in them; PackageWith, for one, always uses
    // "apps".
    for (const char* ns : {"kvo-sentrel-agent-k8s", "apps"}) {
      fake_.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    }
  }
  // The pointer is null in a test that never called StartManager.
  ~ControllerFixture() override {
    if (manager_) manager_->Shutdown();
  }

  static std::string AccessGroup() { return apis::approute::GroupVersion().group; }
  // Not called by the constructor, so without it a test runs against a server that lacks the
  // AppRoute kind.
  void AddAppRouteKind() {
    fake_.AddKind({AccessGroup(), "v1", "AppRoute", "approutes", true, true});
  }

  // With `fake_clock`, requeue delays pass at once (the clock advances to
  // whatever is slept for).
  platform::kube::Manager& StartManager(bool fake_clock = false) {
    // Switched on before the manager starts, so that even its first sleep on this clock passes at
    // once.
    if (fake_clock) clock_.set_auto_advance(true);
    // With these backoff settings, retries of a watch wait 5, 10, 20 and then 20 ms again, with no
    // random part, which keeps reconnects well inside the 20 s of WaitFor.
    manager_ = std::make_unique<platform::kube::Manager>(
        rest_, mapper_,
        platform::kube::ManagerOptions{
            .scheme = &scheme_,
            .clock = fake_clock ? &clock_ : nullptr,
            .sync_period = Duration::zero(),
            .watch_backoff = {.initial = 5ms, .max = 20ms, .multiplier = 2, .jitter = 0},
            .logger = log::Default()});
    manager_->Start(ctx_);
    return *manager_;
  }

  // Splits the apiVersion, for example "packaging.carvel.dev/v1alpha1" into its group and
  // "v1alpha1", and has the mapper find the resource for the kind. It uses `rest_` rather than the
  // manager's client, so it also works before StartManager.
  platform::kube::ResourceClient Resource(const std::string& api_version, const std::string& kind,
                                          const std::string& ns) {
    auto [group, version] = platform::kube::ParseApiVersion(api_version);
    return platform::kube::ResourceForKind(ctx_, rest_, *mapper_, {group, version, kind}, ns);
  }
  // Writes straight into the fake server, unlike the patch and delete helpers below, which send
  // real requests through the REST client.
  Json Create(const Json& object) { return fake_.Create(object); }
  // `object` only says which object to patch, by apiVersion, kind, namespace and name; the rest of
  // it is not sent. In a merge patch a null removes a field and an array replaces the old one
  // whole.
  void MergePatch(const Json& object, const Json& patch) {
    Resource(object["apiVersion"], object["kind"], platform::kube::NamespaceOf(object))
        .Patch(ctx_, platform::kube::NameOf(object), platform::kube::PatchType::kMerge, patch);
  }
  // Takes the bare status and wraps it: {"state": "x"} is sent as {"status": {"state": "x"}}.
  // Being a merge, it leaves status fields that are not named as they were.
  void PatchStatus(const Json& object, const Json& status) {
    Resource(object["apiVersion"], object["kind"], platform::kube::NamespaceOf(object))
        .PatchStatus(ctx_, platform::kube::NameOf(object), platform::kube::PatchType::kMerge,
                     {{"status", status}});
  }
  // Does not wait for the object to disappear; follow it with WaitGone where that matters.
  void Delete(const Json& object) {
    Resource(object["apiVersion"], object["kind"], platform::kube::NamespaceOf(object))
        .Delete(ctx_, platform::kube::NameOf(object));
  }

  // Takes the plural resource name, such as "sentrelapps", where Resource() takes the kind.
  std::optional<Json> Get(const std::string& group, const std::string& resource,
                          const std::string& ns, const std::string& name) {
    return fake_.Get(group, resource, ns, name);
  }
  // Polls until the object satisfies `pred` (nullopt: absent) or 20 s pass.
  std::optional<Json> WaitFor(const std::string& group, const std::string& resource,
                              const std::string& ns, const std::string& name,
                              const std::function<bool(const std::optional<Json>&)>& pred) {
    std::optional<Json> got;
    // 4000 rounds of 5 ms make the 20 seconds.
    for (int i = 0; i < 4000; ++i) {
      got = fake_.Get(group, resource, ns, name);
      // `pred` also sees nullopt, so it must test for presence before it looks inside the object.
      if (pred(got)) return got;
      std::this_thread::sleep_for(5ms);
    }
    // The failure is not fatal: the test goes on with the last state seen, which may be nullopt,
    // so callers should check the result before dereferencing it.
    ADD_FAILURE() << "timed out waiting for " << resource << " " << ns << "/" << name << ": "
                  << (got ? got->dump() : "absent");
    return got;
  }
  std::optional<Json> WaitPresent(const std::string& group, const std::string& resource,
                                  const std::string& ns, const std::string& name) {
    return WaitFor(group, resource, ns, name, [](const auto& o) { return o.has_value(); });
  }
  void WaitGone(const std::string& group, const std::string& resource, const std::string& ns,
                const std::string& name) {
    WaitFor(group, resource, ns, name, [](const auto& o) { return !o.has_value(); });
  }
  // A fresh object may have no status yet, so that is checked first. A status without a state
  // reads as "", hence waiting for "" would match it.
  std::optional<Json> WaitAppState(const std::string& ns, const std::string& name,
                                   const std::string& state) {
    return WaitFor(AgentGroup(), "sentrelapps", ns, name, [&](const auto& o) {
      return o && o->contains("status") && (*o)["status"].value("state", "") == state;
    });
  }
  std::optional<Json> WaitRouteState(const std::string& ns, const std::string& name,
                                     const std::string& state) {
    return WaitFor(AgentGroup(), "sentrelapproutes", ns, name, [&](const auto& o) {
      return o && o->contains("status") && (*o)["status"].value("state", "") == state;
    });
  }

  // The first condition of `type` in the object's status; {} when none.
  static Json Condition(const Json& object, const std::string& type) {
    // The loop runs over a temporary array, so the match is returned as a copy. A status without
    // conditions gives an empty loop, but the object itself must have a status.
    for (const Json& c : object["status"].value("conditions", Json::array())) {
      if (c.value("type", "") == type) return c;
    }
    return Json::object();
  }

  // The namespace, name and app id vary while the project is always "p-1". `backend` becomes
  // spec.backend as it is, for instance the result of KappBackend.
  Json App(const std::string& ns, const std::string& name, const std::string& app_id,
           Json backend) {
    return {{"apiVersion", AgentGroup() + "/v1"},
            {"kind", "SentrelApp"},
            {"metadata", {{"name", name}, {"namespace", ns}}},
            {"spec", {{"appId", app_id}, {"projectId", "p-1"}, {"backend", std::move(backend)}}}};
  }
  // Accepts versions from 1.0.0 up: for a PackageWith of the same `ref`, "1.2.0" meets the
  // constraint and "0.9.0" does not.
  static Json KappBackend(const std::string& ref, Json values = Json::array()) {
    return {
        {"type", "kapp"},
        {"kapp",
         {{"packageRef", {{"refName", ref}, {"versionSelection", {{"constraints", ">=1.0.0"}}}}},
          {"values", std::move(values)},
          {"syncPeriod", "10m"}}}};
  }
  // A Package of kapp-controller whose values schema exposes `services`.
  Json PackageWith(const std::string& name, const std::string& ref, const std::string& version,
                   Json services) {
    // `version` goes both into the spec and into the schema's info. `services` is meant to be an
    // array of Exposed() entries.
    return {{"apiVersion", "data.packaging.carvel.dev/v1alpha1"},
            {"kind", "Package"},
            {"metadata", {{"name", name}, {"namespace", "apps"}}},
            {"spec",
             {{"refName", ref},
              {"version", version},
              {"valuesSchema",
               {{"openAPIv3",
                 {{"openapi", "3.0.0"},
                  {"info",
                   {{"title", "values"},
                    {"version", version},
                    {"x-sentrel-exposed-services", std::move(services)}}},
                  {"paths", Json::object()}}}}}}}};
  }
  static Json Exposed(const std::string& name, int port, const std::string& display = "",
                      const std::string& protocol = "https") {
    // Exposed("web", 8080) gives a display name of "web", taken from the name, and the protocol
    // "https".
    return {{"service_name", name},
            {"port", port},
            {"display_name", display.empty() ? name : display},
            {"connect_role", "viewer"},
            {"protocol", protocol}};
  }
  // The constructor does not create this role, so a test that needs it has to call this itself.
  void CreateTemplateRole() {
    Create(Json::parse(R"({"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "ClusterRole",
      "metadata": {"name": "sentrel-app-installer-template"},
      "rules": [{"apiGroups": [""], "resources": ["configmaps"], "verbs": ["*"]},
                {"apiGroups": ["apps"], "resources": ["deployments"], "verbs": ["get", "list"]}]})"));
  }

  // Declared first and so destroyed last, which keeps the capture in place while all the members
  // below shut down.
  testing::LogCapture logs_;
  testing::FakeKubeServer fake_;
  std::shared_ptr<platform::kube::RestClient> rest_;
  std::shared_ptr<platform::kube::RestMapper> mapper_;
  platform::kube::meta::Scheme scheme_;
  config::AgentConfiguration cfg_;
  CancelableContext ctx_ = WithCancel(Context::Background());
  // Handed to the manager only by StartManager(true).
  testing::FakeClock clock_;
  // Declared last and so destroyed first, while the clock, context, scheme and clients it was
  // given still exist.
  std::unique_ptr<platform::kube::Manager> manager_;
};

}  // namespace sentrel::kube::controller
