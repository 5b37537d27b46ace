// The data-plane admission components behind the webhook server:
// AdmissionReviews posted over HTTPS, with the listed objects held by the
// fake Kubernetes API server and fakes of the provisioning and credential
// services.
#include "carried/apis/dataplane/webhooks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/error.h"
#include "base/text.h"
#include "carried/apis/dataplane/checks.h"
#include "carried/apis/dataplane/types.h"
#include "carried/skeleton/logger.h"
#include "platform/http/client.h"
#include "platform/kube/client.h"
#include "platform/kube/discovery.h"
#include "platform/kube/rest_client.h"
#include "platform/kube/rest_mapper.h"
#include "platform/webhook/builder.h"
#include "platform/webhook/server.h"
#include "testing/admission_server.h"
#include "testing/fake_clock.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/fake_kube/patch.h"
#include "testing/temp_dir.h"

// A namespace of its own: the test binary compiles as one unit with the
// other tests of this directory.
namespace sentrel::apis::dataplane::webhooks_testing {

namespace meta = platform::kube::meta;
namespace {

using json::Json;

// The prefix ends in a slash, so callers append the short key directly. Labels and annotations
// share it: "id" and "location" are labels, "deletion-protect" and "retryFailureAt" are
// annotations.
const std::string kLabel = "labels.cloud.kvo.io/";

// Records every call; answers GetPgClusterIds from `clusters` and fails for
// the Kubernetes ids in `failing`.
class FakeProvisioning : public ProvisioningClient {
 public:
  // user_context is the text found in the request context under kUserContextKey, stored undecoded.
  // For a DataPlane deletion that is base64 which the test must decode, while a Region update
  // passes on the plain text of its spec.
  struct Call {
    std::string k8s_id;
    std::string user_context;
    bool flag;
  };

  std::vector<std::string> GetPgClusterIds(const skeleton::RequestContext& ctx,
                                           const std::string& k8s_id, bool flag) override {
    std::lock_guard lock(mu_);
    // The call is recorded before the failure check, so a call that throws still shows up in
    // Calls(). The suspension test depends on this when it expects the failing "b" as the last of
    // two calls.
    calls_.push_back({k8s_id, ctx.Text(kUserContextKey), flag});
    if (failing_.contains(k8s_id)) throw Error("provisioning service unavailable");
    auto it = clusters_.find(k8s_id);
    // An id without an entry answers with an empty list, the same as an id set to one. Tests
    // therefore set clusters only for the data planes that should count.
    return it == clusters_.end() ? std::vector<std::string>{} : it->second;
  }
  void RegisterK8sCluster(const skeleton::RequestContext&,
                          const std::array<std::string, 7>&) override {
    // ADD_FAILURE marks the test as failed but lets the call return, so the request still gets its
    // answer and the test runs on to its end.
    ADD_FAILURE() << "admission registers no cluster";
  }
  void UnregisterK8sCluster(const skeleton::RequestContext&, const std::string&) override {
    ADD_FAILURE() << "admission unregisters no cluster";
  }

  void SetClusters(const std::string& k8s_id, std::vector<std::string> ids) {
    std::lock_guard lock(mu_);
    clusters_[k8s_id] = std::move(ids);
  }
  void Fail(const std::string& k8s_id) {
    std::lock_guard lock(mu_);
    failing_.insert(k8s_id);
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so a test can index the result while later requests go
    // on appending to calls_.
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> clusters_;
  std::set<std::string> failing_;
  std::vector<Call> calls_;
};

// Knows the projects in `customers`; any other is not registered.
class FakeCredential : public Credential {
 public:
  std::vector<std::string> FilterOutNonExistProjects(const skeleton::RequestContext&,
                                                     const std::vector<std::string>&) override {
    ADD_FAILURE() << "admission filters no projects";
    return {};
  }
  definitions::CustomerInfo GetCustomerInfo(const skeleton::RequestContext&,
                                            const std::string& project_id,
                                            const std::string& provider,
                                            const std::string& account_id) override {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so projects that are not registered are listed as well. The form
    // is project/provider/account, and an object without an account id leaves the last part empty,
    // as in "prj_abc/oci/".
    asked_.push_back(project_id + "/" + provider + "/" + account_id);
    auto it = customers_.find(project_id);
    // This text becomes the tail of the refusal for an unregistered project, so the Credentials
    // test has to change along with it.
    if (it == customers_.end()) throw Error("project not found");
    return it->second;
  }
  void UpdateAzureCustomerInfo(const skeleton::RequestContext&, const std::string&,
                               const definitions::AzureAccount&) override {
    ADD_FAILURE() << "admission updates no customer";
  }

  void Add(const std::string& project_id, definitions::CustomerInfo info) {
    std::lock_guard lock(mu_);
    customers_[project_id] = std::move(info);
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, definitions::CustomerInfo> customers_;
  std::vector<std::string> asked_;
};

// Reads through the API server; a test may hold each list back first.
class GatedReader : public platform::kube::Reader {
 public:
  // Only a reference is kept, so the inner reader must outlive this one. The fixture declares
  // api_reader_ before gated_, and members are destroyed in reverse order.
  explicit GatedReader(platform::kube::Reader& inner) : inner_(inner) {}
  Json Get(const Context& ctx, const platform::kube::GroupVersionKind& gvk,
           const platform::kube::ObjectKey& key) override {
    return inner_.Get(ctx, gvk, key);
  }
  std::vector<Json> List(const Context& ctx, const platform::kube::GroupVersionKind& gvk,
                         const platform::kube::ListFilter& filter) override {
    // The hooks are read without a lock. A test must set them before its first concurrent request
    // and clear them only after the last one has been answered.
    if (before_list) before_list();
    auto out = inner_.List(ctx, gvk, filter);
    // Runs once the inner list is complete but before the caller sees it, so a hook that counts
    // here counts finished listings. A list that throws skips it.
    if (after_list) after_list();
    return out;
  }
  std::function<void()> before_list;
  std::function<void()> after_list;

 private:
  platform::kube::Reader& inner_;
};

// Runs the admission webhooks in a server of their own and posts reviews to them. Members are
// declared in order of dependence: each reader or client comes after what it refers to, and
// admission_ comes after the fakes and the clock, so it is destroyed before them. A new member
// that the webhooks use belongs above admission_.
class DataPlaneWebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared logger outlives a single test. It is reset first so that the next call can bind
    // it to this test's sink_, which Logged() reads.
    skeleton::log::ResetForTest();
    skeleton::log::GetWithOpts(skeleton::log::Level::kInfo, sink_, skeleton::log::Format::kJson);
    AddToScheme(scheme_);
    const std::string group = "cloud.kvo.io";
    // The fake API server is told only of the kinds that tests store or the webhooks list.
    // AzureDNSZone and DPWorkloadSpireEntry are posted for review but not stored, so they have no
    // row here; storing one in a test would need it.
    for (const auto& [kind, resource] : std::vector<std::pair<std::string, std::string>>{
             {"DataPlane", "dataplanes"},
             {"Region", "regions"},
             {"RegionalResource", "regionalresources"}})
      fake_.AddKind({.group = group, .version = "v1", .kind = kind, .resource = resource});
    rest_ = std::make_shared<platform::kube::RestClient>(
        platform::kube::RestConfig{.host = fake_.url()});
    mapper_ = std::make_shared<platform::kube::RestMapper>(
        std::make_shared<platform::kube::Discovery>(rest_));
    api_reader_ = std::make_unique<platform::kube::ApiReader>(rest_, mapper_);
    gated_ = std::make_unique<GatedReader>(*api_reader_);
    // The client is given gated_ rather than api_reader_, which is what puts the lists made by the
    // webhooks behind the hooks of GatedReader. Handing it the plain reader would leave the
    // concurrency test without its gate.
    client_ = std::make_unique<platform::kube::DelegatingClient>(*gated_, rest_, mapper_, &scheme_);

    const WebhookManager mgr{scheme_, admission_.server(), *client_};
    SetupDataPlaneWebhookWithManager(mgr, provisioning_);
    // Region is the one kind that gets the clock and the credential service: its creation check
    // remembers admitted keys for two seconds and looks up the project's cloud credentials.
    SetupRegionWebhookWithManager(mgr, provisioning_, credential_, clock_);
    SetupRegionalResourceWebhookWithManager(mgr);
    SetupAzureDNSZoneWebhookWithManager(mgr);
    SetupDPWorkloadSpireEntryWebhookWithManager(mgr);
    // Started only after the five setups, so that each path has its handler before the first
    // review is posted.
    admission_.Start();
  }
  void TearDown() override {
    // The server stops first, while the fakes, the client and the logger its handlers use still
    // exist.
    admission_.server().Shutdown();
    skeleton::log::ResetForTest();
  }

  // The entries of the shared logger whose message is `msg`.
  std::vector<Json> Logged(const std::string& msg) {
    std::vector<Json> out;
    for (const auto& e : sink_->Entries())
      if (e.value("msg", "") == msg) out.push_back(e);
    return out;
  }

  Json Post(const std::string& path, const std::string& operation, const Json& object,
            const Json& old = nullptr) {
    // The last argument is the same for every kind. The path and the posted objects are what tell
    // the kinds apart.
    return admission_.Post(path, operation, object, old, {"cloud.kvo.io", "v1", "x", "x"});
  }

  // "" when allowed, else the refusal message.
  std::string Validate(const std::string& kind, const std::string& operation, const Json& object,
                       const Json& old = nullptr) {
    // The path follows `kind`, not the object's own kind, so a test can post a Region to the
    // DataPlane webhook and look at the refusal.
    Json r = Post(platform::webhook::ValidatingPath(GroupVersion().WithKind(kind)), operation,
                  object, old);
    if (r["allowed"] == true) return "";
    return r["status"]["message"].get<std::string>();
  }
  // Takes the kind from the object, so the object goes to its own webhook. Tests of wrong kinds or
  // null objects call Validate directly instead.
  std::string Create(const Json& object) { return Validate(object["kind"], "CREATE", object); }
  // The old object comes first here, while Validate and Post take the new one first. Swapping them
  // would turn an upgrade into a downgrade in the version tests.
  std::string Update(const Json& old, const Json& object) {
    return Validate(object["kind"], "UPDATE", object, old);
  }
  std::string Delete(const Json& object) {
    // A deletion carries the object as the old one and null as the new one, as the API server
    // sends it in an AdmissionReview.
    return Validate(object["kind"], "DELETE", nullptr, object);
  }

  struct Defaulted {
    std::string refusal;  // "" when allowed
    Json object;          // with the patch applied
  };
  // Posts a CREATE to the mutating path and returns what the API server would go on to store. The
  // response holds the patch as base64 of a JSON Patch, which is applied to the posted object;
  // without a patch the object comes back unchanged. When refused, the object is null.
  Defaulted Default(const std::string& kind, const Json& object) {
    Json r = Post(platform::webhook::MutatingPath(GroupVersion().WithKind(kind)), "CREATE", object);
    if (r["allowed"] != true) return {r["status"]["message"].get<std::string>(), nullptr};
    if (!r.contains("patch")) return {"", object};
    return {"", sentrel::testing::ApplyJsonPatch(
                    object, Json::parse(*DecodeBase64(r["patch"].get<std::string>())))};
  }

  std::shared_ptr<sentrel::log::MemorySink> sink_ = std::make_shared<sentrel::log::MemorySink>();
  meta::Scheme scheme_;
  sentrel::testing::FakeKubeServer fake_;
  std::shared_ptr<platform::kube::RestClient> rest_;
  std::shared_ptr<platform::kube::RestMapper> mapper_;
  std::unique_ptr<platform::kube::ApiReader> api_reader_;
  std::unique_ptr<GatedReader> gated_;
  std::unique_ptr<platform::kube::DelegatingClient> client_;
  std::shared_ptr<FakeProvisioning> provisioning_ = std::make_shared<FakeProvisioning>();
  std::shared_ptr<FakeCredential> credential_ = std::make_shared<FakeCredential>();
  sentrel::testing::FakeClock clock_;
  sentrel::testing::AdmissionServer admission_;
  Context ctx_ = Context::Background();
};

Json Labels(const std::string& vastowl_id, const std::string& provider = "gcp",
            const std::string& location = "us-east1") {
  // The organization and project are fixed, so objects built here belong together unless a caller
  // replaces a label, as RegionObject does for the project.
  return {{kLabel + "id", vastowl_id},
          {kLabel + "organization-id", "org_abc"},
          {kLabel + "project-id", "prj_abc"},
          {kLabel + "cloud-provider", provider},
          {kLabel + "location", location}};
}

Json KindObject(const std::string& kind, const std::string& name, Json labels, Json spec) {
  return {{"apiVersion", "cloud.kvo.io/v1"},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", std::move(labels)}}},
          {"spec", std::move(spec)}};
}

Json DataPlaneObject(const std::string& k8s_id, const std::string& vastowl_id,
                     const std::string& provider = "gcp") {
  // The name follows the dp-<k8s_id> rule that creation enforces, and the labels repeat the values
  // of the spec. A test that changes only one of the two gets an object whose labels and spec
  // disagree.
  return KindObject("DataPlane", "dp-" + k8s_id, Labels(vastowl_id, provider),
                    {{"cloudDataPlaneName", "cdp-" + k8s_id},
                     {"organizationID", "org_abc"},
                     {"projectID", "prj_abc"},
                     {"cloudProvider", provider},
                     {"location", "us-east1"},
                     {"k8sID", k8s_id},
                     {"image", "dp:1"},
                     {"qxID", vastowl_id}});
}

// Works on its own copy, so the caller's object stays as it was. The settings go through
// json::Encode, as do the values the tests compare with, so both sides have the same form.
Json WithGCP(Json dp, const GCP& gcp) {
  dp["spec"]["csp"]["gcp"] = json::Encode(gcp);
  return dp;
}

Json RegionObject(const std::string& vastowl_id, const std::string& provider,
                  const std::string& project_id, Json account) {
  Json labels = Labels(vastowl_id, provider);
  // Labels() writes prj_abc, so the label is replaced to keep it equal to spec.projectID.
  labels[kLabel + "project-id"] = project_id;
  return KindObject("Region", "region-" + vastowl_id, labels,
                    {{"organizationID", "org_abc"},
                     {"projectID", project_id},
                     {"cloudProvider", provider},
                     {"location", "us-east1"},
                     {"qxID", vastowl_id},
                     {"account", std::move(account)}});
}

Json RegionalResourceObject(const std::string& vastowl_id, Json account,
                            const std::string& location = "us-east1") {
  // The location goes into the label as well as the spec, so the objects for two locations differ
  // in both places.
  return KindObject("RegionalResource", "rr-" + vastowl_id, Labels(vastowl_id, "gcp", location),
                    {{"organizationID", "org_abc"},
                     {"projectID", "prj_abc"},
                     {"cloudProvider", "gcp"},
                     {"location", location},
                     {"qxID", vastowl_id},
                     {"account", std::move(account)}});
}

Json Annotated(Json o, const std::string& protect) {
  o["metadata"]["annotations"][kLabel + "deletion-protect"] = protect;
  return o;
}

// ---- DataPlane defaulting ---------------------------------------------------

TEST_F(DataPlaneWebhookTest, GCPAllocationSkipsTheConfigurationsOfTheSameID) {
  // These five are the whole pool. Four are stored under q1 below, which leaves GCP5 as the only
  // possible answer, whatever order the allocation tries them in.
  const GCP* all[] = {&GCP1(), &GCP2(), &GCP3(), &GCP4(), &GCP5()};
  for (int i = 0; i < 4; ++i)
    fake_.Create(WithGCP(DataPlaneObject(fmt::format("k{}", i + 1), "q1"), *all[i]));
  // Another id's data plane holds GCP5: it does not count.
  fake_.Create(WithGCP(DataPlaneObject("other", "q2"), GCP5()));

  Defaulted d = Default("DataPlane", DataPlaneObject("new", "q1"));
  ASSERT_EQ(d.refusal, "");
  EXPECT_EQ(d.object["spec"]["csp"]["gcp"], json::Encode(GCP5()));
  // The common defaults ran too.
  EXPECT_EQ(d.object["metadata"]["annotations"][kLabel + "deletion-protect"], "enabled");

  // Now k1 to k5 hold the five configurations, so a new data plane of q1 is refused. Defaulting k3
  // again works because its own entry is left out of the count, which frees exactly GCP3.
  fake_.Create(WithGCP(DataPlaneObject("k5", "q1"), GCP5()));
  EXPECT_EQ(Default("DataPlane", DataPlaneObject("new", "q1")).refusal,
            "cannot find gcp configuration for the dataplane");
  // The data plane of the same name does not take its own configuration away.
  d = Default("DataPlane", DataPlaneObject("k3", "q1"));
  ASSERT_EQ(d.refusal, "");
  EXPECT_EQ(d.object["spec"]["csp"]["gcp"], json::Encode(GCP3()));
  // A configuration already set is kept, even one another data plane holds.
  d = Default("DataPlane", WithGCP(DataPlaneObject("new", "q1"), GCP2()));
  ASSERT_EQ(d.refusal, "");
  EXPECT_EQ(d.object["spec"]["csp"]["gcp"], json::Encode(GCP2()));
  EXPECT_EQ(Default("DataPlane", RegionObject("q1", "gcp", "prj_abc", Json::object())).refusal,
            "cannot get dataplane");
}

// Six requests compete for five configurations, so five must get different ones and one must be
// refused. If requests could list at the same time, several would see the same free configuration
// and the set below would come out smaller than five.
TEST_F(DataPlaneWebhookTest, ConcurrentGCPAllocationsNeverShareAConfiguration) {
  // A listing waits until the request of every listing finished before it
  // is answered and, when admitted, its object stored, as the API server
  // stores an object before it answers the next create.
  std::mutex mu;
  std::condition_variable cv;
  int listed = 0;
  int answered = 0;
  gated_->before_list = [&] {
    std::unique_lock lock(mu);
    // For example, the first listing sees 0 and passes at once. After it `listed` is 1, so the
    // second waits until one request has been answered and its object stored. A request that
    // listed twice would wait for its own answer and run into the timeout.
    const int earlier = listed;
    // wait_for gives up the mutex while it waits, so the request threads can raise `answered`. The
    // time limit turns a request that is never answered into a failure instead of a hang.
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return answered >= earlier; }))
      ADD_FAILURE() << "an earlier request was never answered";
  };
  gated_->after_list = [&] {
    std::lock_guard lock(mu);
    ++listed;
  };
  // Sized before the threads start, so each thread writes its own element without a lock and
  // nothing moves the elements meanwhile.
  std::vector<Defaulted> results(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      results[i] = Default("DataPlane", DataPlaneObject(fmt::format("c{}", i), "q7"));
      // The object must be stored before `answered` goes up. Otherwise the next listing could be
      // let through without seeing it and hand out the same configuration again. Refusals are
      // counted as well, or a listing behind one would wait in vain.
      if (results[i].refusal.empty()) fake_.Create(results[i].object);
      std::lock_guard lock(mu);
      ++answered;
      cv.notify_all();
    });
  }
  for (auto& t : threads) t.join();
  // The hooks refer to locals of this test, so they are removed before those go out of scope, and
  // only after the join, when no request can still be inside them.
  gated_->before_list = nullptr;
  gated_->after_list = nullptr;

  // A set of the dumped text, so two equal configurations collapse into one entry. Five entries
  // and one refusal account for the six requests.
  std::set<std::string> configurations;
  std::vector<std::string> refusals;
  for (const Defaulted& d : results) {
    if (d.refusal.empty())
      configurations.insert(d.object["spec"]["csp"]["gcp"].dump());
    else
      refusals.push_back(d.refusal);
  }
  EXPECT_EQ(configurations.size(), 5u);
  EXPECT_EQ(refusals, std::vector<std::string>{"cannot find gcp configuration for the dataplane"});
}

TEST_F(DataPlaneWebhookTest, AWSAndAzureSettings) {
  // A null csp leaves spec.csp out altogether, and an unhosted data plane has no isQXHosted field
  // rather than a false one.
  auto with = [](Json dp, Json csp, bool hosted) {
    if (!csp.is_null()) dp["spec"]["csp"] = std::move(csp);
    if (hosted) dp["spec"]["isQXHosted"] = true;
    return dp;
  };
  const Json amazon = {{"aws", {{"nodeImageOS", "AmazonLinux"}}}};
  const Json ubuntu = {{"aws", {{"nodeImageOS", "Ubuntu"}}}};
  // A hosted AWS data plane ends with Ubuntu whether it asked for AmazonLinux or posted no csp,
  // while one that is not hosted keeps its choice. An Azure data plane without a csp gets an empty
  // azure object, and one that has the block keeps it as posted.
  struct Case {
    const char* name;
    Json object;
    Json want_csp;
  } cases[] = {
      {"hosted AWS", with(DataPlaneObject("a1", "q1", "aws"), amazon, true), ubuntu},
      {"hosted AWS without csp", with(DataPlaneObject("a2", "q1", "aws"), nullptr, true), ubuntu},
      {"AWS not hosted", with(DataPlaneObject("a3", "q1", "aws"), amazon, false), amazon},
      {"new Azure", DataPlaneObject("z1", "q1", "azure"), {{"azure", Json::object()}}},
      {"Azure upgrade",
       with(DataPlaneObject("z2", "q1", "azure"), {{"azure", {{"isDedicatedVNet", true}}}}, false),
       {{"azure", {{"isDedicatedVNet", true}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Defaulted d = Default("DataPlane", c.object);
    ASSERT_EQ(d.refusal, "");
    EXPECT_EQ(d.object["spec"]["csp"], c.want_csp);
  }
  // The sink has gathered the entries of all five cases, so a count of one also shows that the AWS
  // cases and the upgrade did not log this message. The false value appears in the log although
  // the defaulted object holds just an empty azure block.
  auto azure = Logged("Update Azure CSP for New DP");
  ASSERT_EQ(azure.size(), 1u);
  EXPECT_EQ(azure[0]["IsDedicatedVNet"], false);
  EXPECT_EQ(azure[0]["cloudDataPlaneName"], "cdp-z1");
  EXPECT_EQ(Logged("Update Azure CSP for DP Upgrade").size(), 1u);
  // Not hosted and without csp: nothing is added. The patch applies to the
  // posted object, which lacks the parents the defaults go into
  // (metadata.annotations, spec.additionalInfo), and keeps what the record
  // does not declare.
  Json posted = DataPlaneObject("a4", "q1", "aws");
  posted["spec"]["undeclared"] = {{"kept", 1}};
  Defaulted d = Default("DataPlane", posted);
  ASSERT_EQ(d.refusal, "");
  EXPECT_FALSE(d.object["spec"].contains("csp"));
  EXPECT_EQ(d.object["spec"]["undeclared"], posted["spec"]["undeclared"]);
  EXPECT_EQ(d.object["metadata"]["annotations"][kLabel + "deletion-protect"], "enabled");
  EXPECT_EQ(d.object["spec"]["additionalInfo"]["originIP"], "127.0.0.1");
  EXPECT_FALSE(d.object["spec"].contains("reportedStatus"));
}

// ---- DataPlane validation ---------------------------------------------------

TEST_F(DataPlaneWebhookTest, CreationRules) {
  const std::string name_message = "name is not valid, should be in the format: 'dp-<k8s_id>'";
  Json upper = DataPlaneObject("abc", "q1");
  // The comparison is of the whole name and minds case: with k8sID abc, both "DP-abc" and
  // "dp-abcd" are refused.
  upper["metadata"]["name"] = "DP-abc";
  Json longer = DataPlaneObject("abc", "q1");
  longer["metadata"]["name"] = "dp-abcd";
  EXPECT_EQ(Create(DataPlaneObject("abc", "q1")), "");
  EXPECT_EQ(Create(upper), name_message);
  EXPECT_EQ(Create(longer), name_message);

  // Five GCP data planes of q1 but no regional resource: admitted.
  for (int i = 0; i < 5; ++i) fake_.Create(DataPlaneObject(fmt::format("k{}", i), "q1"));
  EXPECT_EQ(Create(DataPlaneObject("sixth", "q1")), "");

  // The regional resource switches on two rules. The id q9 is refused because no data plane uses
  // it yet. The id q1 is known from k0 to k4, but those five already fill the limit, so the same
  // object that was admitted just above is now refused.
  fake_.Create(RegionalResourceObject("q1", Json::object()));
  EXPECT_EQ(Create(DataPlaneObject("fresh", "q9")),
            "new dataplane should not use a new vastowl id when the regionalresource exists");
  EXPECT_EQ(Create(DataPlaneObject("sixth", "q1")),
            "we cannot create more than 5 dataplane in a gcp region currently");
  // The limit is for GCP only.
  fake_.Create(KindObject("RegionalResource", "rr-q1aws", Labels("q1aws", "aws"),
                          {{"organizationID", "org_abc"},
                           {"projectID", "prj_abc"},
                           {"cloudProvider", "aws"},
                           {"location", "us-east1"},
                           {"qxID", "q1"}}));
  // The w ids keep these names apart from the k data planes stored above. With the regional
  // resource and five aws data planes in place, the sixth is still admitted.
  for (int i = 0; i < 5; ++i) fake_.Create(DataPlaneObject(fmt::format("w{}", i), "q1", "aws"));
  EXPECT_EQ(Create(DataPlaneObject("sixth", "q1", "aws")), "");
}

TEST_F(DataPlaneWebhookTest, WrongKindsAndAbsentObjects) {
  const Json dp = DataPlaneObject("abc", "q1");
  const Json region = RegionObject("q1", "gcp", "prj_abc", Json::object());
  EXPECT_EQ(Validate("DataPlane", "CREATE", region), "expected 'DataPlane', got 'Region'");
  // The new object is a proper DataPlane here and only the old one is of the wrong kind, so this
  // shows that an update checks both.
  EXPECT_EQ(Validate("DataPlane", "UPDATE", dp, region), "expected 'DataPlane', got 'Region'");
  EXPECT_EQ(Validate("DataPlane", "DELETE", nullptr, region), "expected 'DataPlane', got 'Region'");
  EXPECT_EQ(Validate("DataPlane", "CREATE", nullptr), "dataplane is nil");
  EXPECT_EQ(Validate("DataPlane", "DELETE", nullptr, nullptr), "dataplane is nil");
  // An update names the side that is missing, old or new, while creation and deletion have one
  // object and a single message.
  EXPECT_EQ(Validate("DataPlane", "UPDATE", dp, nullptr), "old dataplane is nil");
  EXPECT_EQ(Validate("DataPlane", "UPDATE", nullptr, dp), "new dataplane is nil");
  EXPECT_EQ(Validate("Region", "UPDATE", region, nullptr), "old region is nil");
  EXPECT_EQ(Validate("Region", "DELETE", nullptr, dp), "expected 'Region', got 'DataPlane'");
  EXPECT_EQ(
      Validate("RegionalResource", "UPDATE", nullptr, RegionalResourceObject("q1", Json::object())),
      "updated regional resource is nil");
  EXPECT_EQ(Default("Region", dp).refusal, "expected Region, got DataPlane");
  EXPECT_EQ(Default("RegionalResource", region).refusal, "expected RegionalResource, got Region");
}

TEST_F(DataPlaneWebhookTest, UpdateRules) {
  // An empty state leaves status.state out, which stands for an object whose state is not known
  // yet. Empty versions are sent as empty strings. lastAction is fixed to "create" because the
  // conflict message quotes it.
  auto dp = [](const std::string& image, const std::string& state, const std::string& api,
               const std::string& worker) {
    Json o = DataPlaneObject("abc", "q1");
    o["spec"]["image"] = image;
    o["spec"]["kubeVersions"] = {{"apiServer", api}, {"worker", worker}};
    o["status"] = {{"lastAction", "create"}};
    if (!state.empty()) o["status"]["state"] = state;
    return o;
  };
  const std::string conflict =
      "conflict error, dataplane: dp-abc, one other action: create is in progress, state: ";
  // In the image cases the old state is absent each time, so the outcome follows the state of the
  // new object: only "ready" lets the image change. In the version cases the image stays the same
  // and the state is ready, so no conflict gets in the way. Versions compare by value, so "1.29"
  // equals "v1.29" and "1.29.0". Going from a version to none counts as lowering it.
  struct Case {
    const char* name;
    Json old_object;
    Json new_object;
    std::string want;
  } cases[] = {
      {"image during an unknown state", dp("dp:1", "", "", ""), dp("dp:2", "", "", ""), conflict},
      {"image while creating", dp("dp:1", "", "", ""), dp("dp:2", "creating", "", ""),
       conflict + "creating"},
      {"image while ready", dp("dp:1", "", "", ""), dp("dp:2", "ready", "", ""), ""},
      {"api server raised", dp("i", "ready", "1.29", "1.29"), dp("i", "ready", "1.30", "1.29"), ""},
      {"api server lowered", dp("i", "ready", "1.30", "1.29"), dp("i", "ready", "1.29", "1.29"),
       "cannot update .spec.kubeVersions.apiServer from 1.30 to 1.29 for dataplane dp-abc"},
      {"api server removed", dp("i", "ready", "1.29", ""), dp("i", "ready", "", ""),
       "cannot update .spec.kubeVersions.apiServer from 1.29 to  for dataplane dp-abc"},
      {"api server set", dp("i", "ready", "", ""), dp("i", "ready", "1.29", ""), ""},
      {"equal by value, written anew", dp("i", "ready", "1.29", "1.29"),
       dp("i", "ready", "v1.29", "1.29.0"), ""},
      {"worker lowered", dp("i", "ready", "1.30", "1.30"), dp("i", "ready", "1.30", "1.29"),
       "cannot update .spec.kubeVersions.worker from 1.30 to 1.29 for dataplane dp-abc"},
      {"malformed version", dp("i", "ready", "01.2", ""), dp("i", "ready", "1.3", ""),
       R"(illegal zero-prefixed version component "01" in "01.2")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Update(c.old_object, c.new_object), c.want);
  }

  Json moved = dp("i", "ready", "", "");
  // Only the location differs between the two objects, so the list in the refusal has a single
  // entry, with the old value as Value1 and the new one as Value2.
  moved["spec"]["location"] = "westus";
  Json before = dp("i", "ready", "", "");
  before["spec"]["location"] = "eastus";
  EXPECT_EQ(
      Update(before, moved),
      R"(failed to update, immutable fields cannot be changed: [{"FieldName":"Location","Value1":"eastus","Value2":"westus"}])");

  Json retry = dp("i", "ready", "", "");
  // The value has two slashes where the format has one between time and operation name. It is
  // examined only while it differs from status.retryFailureAt, as the second update shows.
  retry["metadata"]["annotations"][kLabel + "retryFailureAt"] = "a/b/c";
  EXPECT_EQ(Update(dp("i", "ready", "", ""), retry),
            "retryFailureAt: 'a/b/c' is not in the format of <time>/<operation-name>");
  retry["status"]["retryFailureAt"] = "a/b/c";  // already handled: not examined
  EXPECT_EQ(Update(dp("i", "ready", "", ""), retry), "");
}

TEST_F(DataPlaneWebhookTest, DeletionAsksProvisioningWithTheComputedUserContext) {
  Json dp = Annotated(DataPlaneObject("abc", "q1"), "enabled");
  // Protection is checked before the provisioning service is asked, so the list of calls stays
  // empty. The log entry is written even though the deletion is refused.
  EXPECT_EQ(Delete(dp), "cannot delete the resource as it's being protected");
  EXPECT_TRUE(provisioning_->Calls().empty());
  auto logged = Logged("validate delete");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["name"], "dp-abc");
  EXPECT_EQ(logged[0]["level"], "info");

  // The requester's own user context scopes nothing.
  dp = Annotated(DataPlaneObject("abc", "q1"), "disabled");
  // This context names another organization and project. The calls checked below carry org_abc and
  // prj_abc from the spec, so the supplied text has no influence on whose clusters are counted.
  dp["spec"]["additionalInfo"]["userContext"] =
      EncodeBase64(R"({"name":"x","org_id":"org_other","prj_id":"prj_other","tier":"normal"})");
  provisioning_->SetClusters("abc", {"pg1", "pg2", "pg3"});
  EXPECT_EQ(Delete(dp), "cannot delete DP as it still contains 3 pg clusters");
  // Between the two deletions only multiTenant and the cluster list change. It is multiTenant that
  // turns the type in the context from DBMgtaaS into DBaaS.
  dp["spec"]["multiTenant"] = true;
  provisioning_->SetClusters("abc", {});
  EXPECT_EQ(Delete(dp), "");
  auto calls = provisioning_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].k8s_id, "abc");
  EXPECT_FALSE(calls[0].flag);
  // The decoded text is compared as a string, so the order of the keys and the lack of spaces are
  // part of what is expected.
  EXPECT_EQ(
      *DecodeBase64(calls[0].user_context),
      R"({"name":"Vastowl Admin","org_id":"org_abc","prj_id":"prj_abc","tier":"normal","type":"DBMgtaaS"})");
  EXPECT_EQ(
      *DecodeBase64(calls[1].user_context),
      R"({"name":"Vastowl Admin","org_id":"org_abc","prj_id":"prj_abc","tier":"normal","type":"DBaaS"})");

  // When the clusters cannot be counted the deletion is refused, and the service's own error text
  // is the message.
  provisioning_->Fail("abc");
  EXPECT_EQ(Delete(dp), "provisioning service unavailable");
}

// ---- Region -----------------------------------------------------------------

class RegionWebhookTest : public DataPlaneWebhookTest {
 protected:
  // prj_abc has only AWS credentials and prj_gcp only GCP ones, so each project also serves as the
  // one that lacks the other provider's. They can be added after the base setup because the
  // webhooks share this same credential_ object.
  void SetUp() override {
    DataPlaneWebhookTest::SetUp();
    definitions::CustomerInfo aws;
    aws.aws.account.role_arn = "arn:aws:iam::111:role/x";
    credential_->Add("prj_abc", aws);
    definitions::CustomerInfo gcp;
    gcp.gcp.account.gcp_project_id = "gcp-project";
    credential_->Add("prj_gcp", gcp);
  }
};

const Json kAccount111 = {{"aws", {{"accountID", "111"}}}};
const Json kAccount222 = {{"aws", {{"accountID", "222"}}}};

// An admitted key blocks its repeat for two seconds: refused at 1999 ms, admitted at 2000 ms. The
// refusal at 1999 ms does not extend the time, or the create one millisecond later would fail too.
TEST_F(RegionWebhookTest, DuplicatesWithinTwoSecondsAndAmongStoredRegions) {
  const Json region = RegionObject("q1", "aws", "prj_abc", kAccount111);
  EXPECT_EQ(Create(region), "");
  const std::string duplicate =
      "new region cannot be created as we have already had one with the same [org_id, "
      "project_id, cloud_provider, location, account]";
  // Nothing is stored yet, but the key was admitted a moment ago.
  clock_.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(Create(region), duplicate);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Create(region), "");

  // That last admission started a new two seconds. Moving three seconds on lets them run out, so
  // the next refusal can only come from the stored region.
  clock_.Advance(std::chrono::seconds(3));
  fake_.Create(region);
  EXPECT_EQ(Create(region), duplicate);
  // The same labels with another account.
  EXPECT_EQ(Create(RegionObject("q2", "aws", "prj_abc", kAccount222)), "");
  // Five creations led to three questions: the two refused duplicates are missing, so they were
  // turned away before the credential service was asked.
  EXPECT_EQ(credential_->Asked(),
            (std::vector<std::string>{"prj_abc/aws/111", "prj_abc/aws/111", "prj_abc/aws/222"}));

  Json misnamed = RegionObject("q3", "aws", "prj_abc", kAccount111);
  // This region also shares the five key values of the stored one. The refusal is about the name,
  // so the name is checked before duplicates.
  misnamed["metadata"]["name"] = "region-x";
  EXPECT_EQ(Create(misnamed), "name is not valid, should be in the format: 'region-<qx_id>'");
}

// The clock stands still here, so no two creations may share a key within the two seconds. Each
// uses its own pair of project and provider, which a new case has to keep up.
TEST_F(RegionWebhookTest, Credentials) {
  EXPECT_EQ(Create(RegionObject("q1", "aws", "prj_none", kAccount111)),
            "ID `prj_none` is not a registered project, err: project not found");
  EXPECT_EQ(Create(RegionObject("q2", "aws", "prj_gcp", kAccount111)),
            "ID `prj_gcp` is not registered with AWS credentials");
  EXPECT_EQ(Create(RegionObject("q3", "azure", "prj_gcp", Json::object())),
            "ID `prj_gcp` is not registered with Azure credentials");
  EXPECT_EQ(Create(RegionObject("q4", "gcp", "prj_abc", Json::object())),
            "ID `prj_abc` is not registered with GCP credentials");
  EXPECT_EQ(Create(RegionObject("q5", "gcp", "prj_gcp", {{"gcp", {{"projectID", "g"}}}})), "");
  EXPECT_EQ(Create(RegionObject("q6", "oci", "prj_abc", Json::object())), "wrong CSP type: oci");
  // The credential service was asked before the provider was refused.
  EXPECT_EQ(credential_->Asked().back(), "prj_abc/oci/");
}

TEST_F(RegionWebhookTest, SuspensionCountsClustersOnlyWhenSwitchedOn) {
  // These data planes are gcp while the region is aws, and they are still asked about because they
  // carry the region's id. The total is 0 + 2 + 0 = 2, since only b has clusters.
  for (const char* k : {"a", "b", "c"}) fake_.Create(DataPlaneObject(k, "q1"));
  provisioning_->SetClusters("b", {"pg1", "pg2"});
  auto region = [](bool suspend) {
    Json r = RegionObject("q1", "aws", "prj_abc", kAccount111);
    r["spec"]["suspend"] = suspend;
    r["spec"]["additionalInfo"]["userContext"] = "region-context";
    return r;
  };
  // Only the step from false to true counts clusters. Staying suspended or resuming makes no call
  // at all, which the empty list confirms.
  EXPECT_EQ(Update(region(true), region(true)), "");
  EXPECT_EQ(Update(region(true), region(false)), "");
  EXPECT_TRUE(provisioning_->Calls().empty());
  EXPECT_EQ(Update(region(false), region(true)),
            "cannot suspend Region as it still contains 2 pg clusters with vastowlID q1");
  auto calls = provisioning_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The region's own user context is passed on as it stands, unlike a DataPlane deletion, which
  // computes one.
  EXPECT_EQ(calls[0].user_context, "region-context");

  // The second data plane's failure ends the count.
  provisioning_->ClearCalls();
  provisioning_->Fail("b");
  EXPECT_EQ(Update(region(false), region(true)), "provisioning service unavailable");
  calls = provisioning_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].k8s_id, "b");

  Json moved = region(false);
  moved["spec"]["location"] = "us-west1";
  EXPECT_EQ(
      Update(region(false), moved),
      R"(failed to update, immutable fields cannot be changed: [{"FieldName":"Location","Value1":"us-east1","Value2":"us-west1"}])");
}

// The region itself is not stored in fake_ and the clock does not move, so a refused create here
// can only come from the remembered key. That is how the test sees whether a deletion kept the key
// or removed it.
TEST_F(RegionWebhookTest, Deletion) {
  fake_.Create(DataPlaneObject("a", "q1"));
  // A freshly defaulted region is protected outright.
  Defaulted d = Default("Region", RegionObject("q1", "aws", "prj_abc", kAccount111));
  ASSERT_EQ(d.refusal, "");
  EXPECT_EQ(Delete(d.object), "cannot delete the resource as it's being protected");
  EXPECT_TRUE(provisioning_->Calls().empty());

  // Defaulting would set the protection to "enabled", so it is switched off by hand for the
  // deletion to get as far as counting clusters.
  Json region = Annotated(RegionObject("q1", "aws", "prj_abc", kAccount111), "disabled");
  provisioning_->SetClusters("a", {"pg1"});
  EXPECT_EQ(Create(region), "");
  EXPECT_EQ(Delete(region),
            "cannot delete Region as it still contains 1 pg clusters with vastowlID q1");
  // The refused deletion left the key.
  EXPECT_NE(Create(region), "");
  provisioning_->SetClusters("a", {});
  EXPECT_EQ(Delete(region), "");
  // The admitted deletion removed it.
  EXPECT_EQ(Create(region), "");
}

TEST_F(RegionWebhookTest, DefaultingRecomputesTheUserContext) {
  Json region = RegionObject("q1", "aws", "prj_abc", kAccount111);
  // The supplied text is replaced, not merged. The computed context has no "type" entry, in
  // contrast to the one for a DataPlane deletion.
  region["spec"]["additionalInfo"]["userContext"] = "supplied";
  Defaulted d = Default("Region", region);
  ASSERT_EQ(d.refusal, "");
  EXPECT_EQ(*DecodeBase64(d.object["spec"]["additionalInfo"]["userContext"].get<std::string>()),
            R"({"name":"Vastowl Admin","org_id":"org_abc","prj_id":"prj_abc","tier":"normal"})");
}

// ---- RegionalResource -------------------------------------------------------

TEST_F(DataPlaneWebhookTest, RegionalResources) {
  fake_.Create(RegionalResourceObject("q1", kAccount111));
  // The id q2 differs from the stored q1, so the id is not part of the key. Changing the account
  // or the location, as in the next two creations, is enough to be admitted.
  EXPECT_EQ(Create(RegionalResourceObject("q2", kAccount111)),
            "new regionalresource cannot be created as we have already had one with the same "
            "[org_id, project_id, cloud_provider, location, account]");
  EXPECT_EQ(Create(RegionalResourceObject("q2", kAccount222)), "");
  EXPECT_EQ(Create(RegionalResourceObject("q2", kAccount111, "europe-west1")), "");
  Json upper = RegionalResourceObject("ABC", kAccount222);
  // This repeats the key admitted for q2 with account 222 a moment ago and still passes. Regional
  // resources are compared only with stored ones and have no two-second memory as regions do.
  EXPECT_EQ(Create(upper), "");
  upper["spec"]["qxID"] = "abc";
  EXPECT_EQ(Create(upper), "name is not valid, should be in the format: 'rr-<qx_id>'");

  auto with_state = [](const std::string& image, const std::string& state) {
    Json rr = RegionalResourceObject("q1", kAccount111);
    rr["spec"]["image"] = image;
    rr["status"] = {{"state", state}, {"lastAction", "upgrade"}};
    return rr;
  };
  EXPECT_EQ(Update(with_state("rr:1", "ready"), with_state("rr:2", "updating")),
            "conflict error, regionalresource: rr-q1, one other action: upgrade is in progress, "
            "state: updating");
  EXPECT_EQ(Update(with_state("rr:1", "ready"), with_state("rr:2", "ready")), "");

  // The annotation says "enabled", but the refusal names the operation: it is completed and has
  // protectObjectAfter set.
  Json rr = Annotated(RegionalResourceObject("q1", kAccount111), "enabled");
  rr["status"]["operations"] = {
      {{"name", "create"}, {"state", "completed"}, {"protectObjectAfter", true}}};
  EXPECT_EQ(Delete(rr),
            R"(cannot delete the resource as its operation "create" is being protected)");
  fake_.Create(DataPlaneObject("a", "q1"));
  // With the operation running instead of completed, neither it nor the annotation stops the
  // deletion, and the check moves on to the one data plane stored for q1.
  rr["status"]["operations"][0]["state"] = "running";
  EXPECT_EQ(Delete(rr),
            "cannot delete the regional resource because there are 1 dataplane(s) left");
  EXPECT_EQ(Delete(RegionalResourceObject("q5", kAccount111)), "");
}

// ---- AzureDNSZone and DPWorkloadSpireEntry ----------------------------------

Json Zone(const std::string& zone, const std::string& parent,
          const std::string& project = "prj_a") {
  Json spec = {{"resourceGroupName", "rg"},
               {"zoneName", zone},
               {"location", "eastus"},
               {"organizationID", "org_a"},
               {"projectID", project}};
  // An empty parent leaves the field out, which is how a zone without a parent looks. Such a zone
  // skips the check that its name contains the parent's.
  if (!parent.empty()) spec["parent"] = {{"zoneName", parent}};
  return KindObject("AzureDNSZone", "zone", Json::object(), spec);
}

TEST_F(DataPlaneWebhookTest, AzureDNSZones) {
  EXPECT_EQ(Create(Zone("dp1.zone-a.internal", "zone-a.internal")), "");
  EXPECT_EQ(Create(Zone("zone-b.internal", "zone-a.internal")),
            "zone name must contain parent zone name");
  EXPECT_EQ(Create(Zone("zone-b.internal", "")), "");

  EXPECT_EQ(
      Update(Zone("z.internal", "", "prj_a"), Zone("z.internal", "", "prj_b")),
      R"(failed to update, immutable fields cannot be changed: [{"FieldName":"ProjectID","Value1":"prj_a","Value2":"prj_b"}])");
  Json renamed = Zone("y.internal", "");
  // Neither the zone name nor the location is immutable for this kind, so changing both is
  // admitted, while a new projectID is refused above.
  renamed["spec"]["location"] = "westus";
  EXPECT_EQ(Update(Zone("z.internal", ""), renamed), "");
  EXPECT_EQ(Validate("AzureDNSZone", "UPDATE", Zone("z.internal", ""),
                     RegionObject("q1", "aws", "prj_abc", kAccount111)),
            "failed to validate immutable fields: old and new should be the same type");
  EXPECT_EQ(Validate("AzureDNSZone", "CREATE", RegionObject("q1", "aws", "prj_abc", kAccount111)),
            "expected AzureDNSZone, got Region");

  EXPECT_EQ(Delete(Annotated(Zone("z", ""), "enabled")),
            "deletion protection is enabled for this resource");
  // The value must match "enabled" exactly. "Enabled" with a capital does not protect, and neither
  // does a missing annotation.
  EXPECT_EQ(Delete(Annotated(Zone("z", ""), "Enabled")), "");
  EXPECT_EQ(Delete(Zone("z", "")), "");
}

TEST_F(DataPlaneWebhookTest, SpireEntryNames) {
  auto entry = [](size_t length) {
    return KindObject("DPWorkloadSpireEntry", std::string(length, 'e'), Json::object(),
                      {{"workload", {{"serviceAccountName", "sa"}, {"namespace", "ns"}}},
                       {"dataPlaneSelector", Json::object()}});
  };
  // 23 characters is the longest name admitted. The limit applies to creation alone, so the
  // entries of 30 characters below can still be updated and deleted.
  EXPECT_EQ(Create(entry(23)), "");
  EXPECT_EQ(Create(entry(24)), "name length should be less than 24 characters");
  EXPECT_EQ(Update(entry(30), entry(30)), "");
  EXPECT_EQ(Delete(entry(30)), "");
  EXPECT_EQ(Validate("DPWorkloadSpireEntry", "CREATE", Zone("z", "")),
            "expected DPWorkloadSpireEntry, got AzureDNSZone");
}

}  // namespace
}  // namespace sentrel::apis::dataplane::webhooks_testing
