// The fake API server against a real client: kubectl, run as a child process
// with a kubeconfig this test writes, over plain HTTP and over HTTPS with a
// client certificate. Every controller, informer and webhook test trusts the
// fake; here a client that was written against real servers checks what it
// answers. Each case looks only at kubectl's exit status and output.
//
// kubectl is taken from SENTREL_KUBECTL, else from the search path
// (scripts/install-deps installs it). Versions from 1.20 (Debian 12's) on
// are supported; steps a version cannot take say so in the test output.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "apis/core/register.h"
#include "apis/postgres/register.h"
#include "base/json_codec.h"
#include "base/text.h"
#include "platform/kube/meta/scheme.h"
#include "testing/fake_kube/fake_kube_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace sentrel::testing {
namespace {

using json::Json;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// Upper limit for one kubectl run, or for one expected piece of its output.
constexpr auto kTimeout = std::chrono::seconds(60);

// A path from SENTREL_KUBECTL is returned without a check; SetUp finds out whether it runs. An
// empty result means nothing was found, which SetUp turns into a failure.
std::string FindKubectl() {
  if (const char* path = std::getenv("SENTREL_KUBECTL"); path != nullptr && *path != '\0') {
    return path;
  }
  const char* search = std::getenv("PATH");
  std::string dirs = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  // The <= lets the last directory be handled like the others. For "/a:/b" the starts are 0 and 3,
  // and the next one, 6, is past the size of 5. An empty entry gives the relative path "kubectl",
  // that is, the current directory.
  for (size_t start = 0; start <= dirs.size();) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, colon - start)) / "kubectl";
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = colon + 1;
  }
  return "";
}

// Ends every line with a newline, the last one too. That is why expected jsonpath values below end
// in "\n" although kubectl prints none after them, and why no output at all stays "".
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Drops empty lines, so the final newline does not produce an extra entry.
std::vector<std::string> Lines(const std::string& text) { return SplitNonEmpty(text, '\n'); }

// The status stays -1 when kubectl did not end in time, which matches neither the 0 nor the 1 that
// tests expect.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Lets a failed assertion show the whole run with `<< result`.
std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << "exit " << r.status << "\nstdout:\n" << r.out << "stderr:\n" << r.err;
}

// Reads the JSON documents kubectl prints one after another (`-o json` of a
// watch: one line each from 1.2x on, indented over many lines before).
class JsonStream {
 public:
  // Takes the next line; true when it completes a document.
  bool Add(const std::string& line) {
    // Parses everything gathered so far after each line, with exceptions off. A discarded result
    // means the document is still incomplete, so an indented object is recognised at its closing
    // brace and a one-line object at once.
    buffer_ += line + "\n";
    Json doc = Json::parse(buffer_, nullptr, false);
    if (doc.is_discarded()) return false;
    docs_.push_back(std::move(doc));
    // Without this the next document would be appended to the finished one, and two documents in a
    // row do not parse as one.
    buffer_.clear();
    return true;
  }
  const std::vector<Json>& docs() const { return docs_; }

  // Parses output that is already complete; an unfinished document at the end is left out.
  static std::vector<Json> Of(const std::vector<std::string>& lines) {
    JsonStream s;
    for (const std::string& l : lines) s.Add(l);
    return s.docs();
  }

 private:
  std::string buffer_;
  std::vector<Json> docs_;
};

// The server's kinds as the agent's schemes name them: every kind of
// apis/core and apis/postgres, without the list kinds.
std::vector<platform::kube::meta::GroupVersionKind> AgentKinds(
    const platform::kube::meta::Scheme& scheme) {
  std::vector<platform::kube::meta::GroupVersionKind> out;
  for (const auto& gvk : scheme.KnownKinds()) {
    // List kinds are known to a scheme but are not resources of their own, so discovery has no
    // line for them.
    if (!gvk.kind.ends_with("List")) out.push_back(gvk);
  }
  return out;
}

// The postgres operator's kinds as custom resources: cluster-scoped image
// catalogs, a status subresource for each kind whose record has a status.
std::vector<FakeKind> PostgresKinds() {
  platform::kube::meta::Scheme scheme;
  apis::postgres::AddToScheme(scheme);
  std::vector<FakeKind> kinds;
  for (const auto& gvk : AgentKinds(scheme)) {
    // built_in keeps its default of false. The patch test depends on that when it expects a
    // strategic merge patch of a Cluster to be refused.
    FakeKind k;
    k.group = gvk.group;
    k.version = gvk.version;
    k.kind = gvk.kind;
    // Plain plural: ClusterImageCatalog becomes clusterimagecatalogs. A kind with an irregular
    // plural would need its own case.
    k.resource = AsciiLower(gvk.kind + "s");
    k.namespaced = gvk.kind != "ClusterImageCatalog";
    // Writes out a new, empty record and looks for the key, so a kind added to the scheme needs no
    // entry in a table here.
    k.status_subresource = scheme.ToJson(scheme.New(gvk)).contains("status");
    kinds.push_back(std::move(k));
  }
  return kinds;
}

// The one definition the test creates through kubectl: the snapshot classes
// the agent reads, which clusters serve from a CRD.
const char* kSnapshotClassDefinition = R"({
  "apiVersion": "apiextensions.k8s.io/v1",
  "kind": "CustomResourceDefinition",
  "metadata": {"name": "volumesnapshotclasses.snapshot.storage.k8s.io"},
  "spec": {
    "group": "snapshot.storage.k8s.io",
    "scope": "Cluster",
    "names": {"plural": "volumesnapshotclasses", "singular": "volumesnapshotclass",
              "kind": "VolumeSnapshotClass", "listKind": "VolumeSnapshotClassList",
              "shortNames": ["vsclass", "vsclasses"]},
    "versions": [{
      "name": "v1", "served": true, "storage": true,
      "schema": {"openAPIV3Schema": {"type": "object",
                                     "x-kubernetes-preserve-unknown-fields": true}}
    }]
  }
})";

// The parameter chooses HTTPS (true) or plain HTTP. Each test gets its own server, directory and
// home, so objects and cached discovery do not carry over from one test to the next.
class KubectlTest : public ::testing::TestWithParam<bool> {
 protected:
  // The server has to exist first: the kubeconfig written below contains its address and, with
  // TLS, a certificate issued by its CA.
  KubectlTest() : fake_(FakeKubeOptions{.tls = GetParam()}), dir_("kubectl-test") {
    for (const FakeKind& k : PostgresKinds()) fake_.AddKind(k);
    kubectl_ = FindKubectl();
    kubeconfig_ = dir_.Write("kubeconfig", Kubeconfig()).string();
    std::filesystem::create_directories(dir_.path() / "home");
  }

  // The checks are here and not in the constructor because a fatal assertion has to return from a
  // void function; failing in SetUp also keeps the test body from running.
  void SetUp() override {
    ASSERT_FALSE(kubectl_.empty())
        << "kubectl is not on the search path (scripts/install-deps installs it)";
    Result v = Kubectl({"version", "--client", "-o", "json"});
    ASSERT_EQ(v.status, 0) << v;
    Json version = Json::parse(v.out);
    std::string minor = version["clientVersion"]["minor"].get<std::string>();
    // The minor version is a string that may carry a suffix. atoi stops at the first character
    // that is no digit, so "28+" gives 28.
    minor_ = std::atoi(minor.c_str());
    ASSERT_GE(minor_, 20) << "kubectl 1.20 or later is needed:\n" << v.out;
  }

  // Assembles the YAML from text, so the indentation of the inserted lines matters: four spaces
  // place them under cluster and user. The context sets the namespace default, which applies to
  // every command without -n.
  std::string Kubeconfig() const {
    std::string cluster = fmt::format("    server: {}\n", fake_.url());
    std::string user = "    token: kubectl-test-token\n";
    if (GetParam()) {
      TestCert client = fake_.ca().Issue("kubectl-user", {}, {}, {});
      cluster += fmt::format("    certificate-authority-data: {}\n",
                             EncodeBase64(fake_.ca().ca().cert_pem));
      // Replaces the token instead of adding to it, so over HTTPS the client certificate is the
      // only credential.
      user = fmt::format("    client-certificate-data: {}\n    client-key-data: {}\n",
                         EncodeBase64(client.cert_pem), EncodeBase64(client.key_pem));
    }
    return "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n" + cluster +
           "contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: tester\n"
           "    namespace: default\ncurrent-context: fake\nusers:\n- name: tester\n  user:\n" +
           user;
  }

  // Puts the kubeconfig flag before the arguments of the test. KUBECONFIG is removed and HOME
  // redirected so that the settings of whoever runs the test have no effect.
  Process::Options Options(const std::vector<std::string>& args) const {
    Process::Options options;
    options.args = {kubectl_, "--kubeconfig", kubeconfig_};
    options.args.insert(options.args.end(), args.begin(), args.end());
    // Discovery is cached under $HOME; every test starts without a cache.
    options.env = {{"HOME", (dir_.path() / "home").string()}};
    options.unset_env = {"KUBECONFIG"};
    return options;
  }

  // Runs kubectl to its end.
  Result Kubectl(const std::vector<std::string>& args) {
    Process p(Options(args));
    std::optional<int> status = p.Wait(kTimeout);
    Result r;
    r.out = Joined(p.StdoutLines());
    r.err = Joined(p.StderrLines());
    // No status means the time ran out. The failure is recorded here with the output so far, so
    // callers need no check of their own for it.
    if (!status) {
      ADD_FAILURE() << "kubectl " << fmt::format("{}", fmt::join(args, " "))
                    << " did not end within " << kTimeout.count() << "s\n"
                    << r.out << r.err;
      return r;
    }
    r.status = *status;
    return r;
  }

  // Runs kubectl and expects it to succeed; its output.
  std::string Ok(const std::vector<std::string>& args) {
    // Not a fatal assertion: the test goes on and gets whatever was printed, so later checks may
    // fail as a consequence of this one.
    Result r = Kubectl(args);
    EXPECT_EQ(r.status, 0) << "kubectl " << fmt::format("{}", fmt::join(args, " ")) << "\n" << r;
    return r.out;
  }

  // Output that does not parse is reported as a failure with its text, and the discarded value is
  // returned.
  Json GetJson(const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-o", "json"});
    std::string out = Ok(all);
    Json j = Json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
  }

  // Returns the path to hand to kubectl with -f. The paging test writes the same name repeatedly,
  // so a later write has to replace the earlier content.
  std::string Write(const std::string& name, const Json& object) {
    return dir_.Write(name, object.dump(2)).string();
  }

  std::string Write(const std::string& name, const std::string& text) {
    return dir_.Write(name, text).string();
  }

  // The names `kubectl get -o name` prints.
  std::vector<std::string> Names(const std::vector<std::string>& args) {
    // The entries look like "configmap/a" and keep kubectl's order, so comparing them with a
    // vector checks the order of the list as well.
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-o", "name"});
    return Lines(Ok(all));
  }

  // Empty labels or data leave the key out instead of writing {}. That matters for server-side
  // apply, where an empty object would be a field the manager owns. No namespace is set, so the
  // context or -n decides it.
  static Json ConfigMap(const std::string& name, Json labels = Json::object(),
                        Json data = Json::object()) {
    Json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}};
    if (!labels.empty()) cm["metadata"]["labels"] = std::move(labels);
    if (!data.empty()) cm["data"] = std::move(data);
    return cm;
  }

  FakeKubeServer fake_;
  TempDir dir_;
  std::string kubectl_;
  std::string kubeconfig_;
  // Set by SetUp; tests use it to avoid flags that an older kubectl lacks.
  int minor_ = 0;
};

// Gives test names that end in /Http or /Https instead of /0 or /1.
std::string TransportName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Https" : "Http";
}

INSTANTIATE_TEST_SUITE_P(Transports, KubectlTest, ::testing::Bool(), TransportName);

// Checks discovery in three states: with the registered kinds only, after a definition is created
// through kubectl, and after it is deleted again.
TEST_P(KubectlTest, DiscoversTheAgentsKindsAndADefinitionOnceCreated) {
  platform::kube::meta::Scheme scheme;
  apis::core::AddToScheme(scheme);
  apis::postgres::AddToScheme(scheme);
  const std::string snapshots = "volumesnapshotclasses.snapshot.storage.k8s.io";

  // `api-resources -o wide` has a line per resource: name, short names,
  // group/version, namespaced, kind, verbs (in brackets before 1.21).
  auto resources = [&] {
    // Runs kubectl anew on each call, so that results from before and after the definition can be
    // compared.
    std::map<std::string, std::string> by_kind;  // "group/Kind" -> line
    for (const std::string& line : Lines(Ok({"api-resources", "--no-headers", "-o", "wide"}))) {
      std::smatch m;
      // The second column is missing for kinds without short names. The optional group copes by
      // backtracking: in "nodes no v1 false Node" it takes "no", while in "roles
      // rbac.authorization.k8s.io/v1 true Role" it stays empty, because true or false must follow
      // the group and version. Group 3 is then the group and version, group 5 the kind.
      static const std::regex kLine(R"(^(\S+)\s+(?:(\S+)\s+)?(\S+)\s+(true|false)\s+(\S+)(\s|$))");
      if (!std::regex_search(line, m, kLine)) continue;
      std::string gv = m[3];
      // The core group has no slash in its version, so its kinds get keys such as "/ConfigMap",
      // while apps/v1 gives "apps/Deployment".
      std::string group = gv.find('/') == std::string::npos ? "" : gv.substr(0, gv.find('/'));
      by_kind[group + "/" + std::string(m[5])] = line;
    }
    return by_kind;
  };
  std::map<std::string, std::string> before = resources();
  for (const auto& gvk : AgentKinds(scheme)) {
    // The agent's scheme knows the snapshot kinds, but nothing has registered them with the server
    // yet, so they must be absent at this point.
    bool from_definition = gvk.group == "snapshot.storage.k8s.io";
    EXPECT_EQ(before.count(gvk.group + "/" + gvk.kind), from_definition ? 0u : 1u)
        << gvk.group << "/" << gvk.kind;
  }
  // The spaces on both sides make sure that cm is a whole word and not part of the name or kind.
  EXPECT_THAT(before["/ConfigMap"], HasSubstr(" cm ")) << "short names are served";
  EXPECT_THAT(before["apps/Deployment"],
              AllOf(HasSubstr("deploy"), HasSubstr("apps/v1"), HasSubstr("true")));
  // Here "false" is the namespaced column.
  EXPECT_THAT(before["/Namespace"], HasSubstr("false"));
  // Short names resolve through discovery.
  EXPECT_THAT(Names({"get", "ns"}), IsSupersetOf({"namespace/default", "namespace/kube-system"}));

  std::string file = Write("crd.json", Json::parse(kSnapshotClassDefinition));
  EXPECT_THAT(Ok({"create", "-f", file}), HasSubstr("customresourcedefinition"));
  // kubectl exits with an error if the condition is not reached in time, and Ok reports that.
  Ok({"wait", "--for=condition=Established", "--timeout=60s", "crd/" + snapshots});
  std::map<std::string, std::string> after = resources();
  // Fatal, because the next check reads the entry.
  ASSERT_EQ(after.count("snapshot.storage.k8s.io/VolumeSnapshotClass"), 1u);
  EXPECT_THAT(
      after["snapshot.storage.k8s.io/VolumeSnapshotClass"],
      AllOf(HasSubstr("vsclass"), HasSubstr("snapshot.storage.k8s.io/v1"), HasSubstr("false")));

  // The new kind takes objects, under its short name too.
  Json vsc = {{"apiVersion", "snapshot.storage.k8s.io/v1"},
              {"kind", "VolumeSnapshotClass"},
              {"metadata", {{"name", "csi-snap"}}},
              {"driver", "csi.example.com"},
              {"deletionPolicy", "Delete"}};
  Ok({"create", "-f", Write("vsc.json", vsc)});
  // Addresses the object by the short name from the definition, which kubectl can resolve only
  // through discovery.
  EXPECT_EQ(Ok({"get", "vsclass", "csi-snap", "-o", "jsonpath={.driver}"}), "csi.example.com\n");

  // Gone with its definition, objects and all.
  Ok({"delete", "crd", snapshots});
  EXPECT_EQ(resources().count("snapshot.storage.k8s.io/VolumeSnapshotClass"), 0u);
  Result gone = Kubectl({"get", "volumesnapshotclasses.snapshot.storage.k8s.io"});
  // Only a failing exit is required, not a particular message.
  EXPECT_NE(gone.status, 0) << gone;
}

// Creates three ConfigMaps from one file, selects among them by label and field, then lists five
// more in pages.
TEST_P(KubectlTest, CreatesGetsAndListsWithSelectorsAndPages) {
  // kubectl takes the List apart and creates each item by itself, hence three lines of output.
  std::string file = Write("cms.json", Json{{"apiVersion", "v1"},
                                            {"kind", "List"},
                                            {"items",
                                             {ConfigMap("a", {{"app", "web"}}, {{"k", "1"}}),
                                              ConfigMap("b", {{"app", "web"}, {"tier", "front"}}),
                                              ConfigMap("c", {{"app", "db"}})}}});
  EXPECT_EQ(Ok({"create", "-f", file}),
            "configmap/a created\nconfigmap/b created\nconfigmap/c created\n");

  Json a = GetJson({"get", "configmap", "a"});
  EXPECT_EQ(a["data"]["k"], "1");
  // The file names no namespace; this one comes from the context in the kubeconfig.
  EXPECT_EQ(a["metadata"]["namespace"], "default");
  EXPECT_FALSE(a["metadata"]["uid"].get<std::string>().empty());
  EXPECT_FALSE(a["metadata"]["resourceVersion"].get<std::string>().empty());
  EXPECT_FALSE(a["metadata"].contains("generation")) << "ConfigMaps have none";

  struct Case {
    std::vector<std::string> selector;
    std::vector<std::string> want;
  };
  // The labels are chosen so that each selector leaves something out: "app in (web,db),!tier"
  // matches all three by app and then drops b for its tier. These cases have to run before the
  // page objects exist, because app!=web also matches objects without an app label.
  for (const Case& c : std::vector<Case>{
           {{"-l", "app=web"}, {"configmap/a", "configmap/b"}},
           {{"-l", "app in (web,db),!tier"}, {"configmap/a", "configmap/c"}},
           {{"-l", "app!=web"}, {"configmap/c"}},
           {{"--field-selector", "metadata.name=b"}, {"configmap/b"}},
           {{"--field-selector", "metadata.name!=b", "-l", "app"}, {"configmap/a", "configmap/c"}},
       }) {
    std::vector<std::string> args = {"get", "configmaps"};
    args.insert(args.end(), c.selector.begin(), c.selector.end());
    EXPECT_EQ(Names(args), c.want) << fmt::format("{}", fmt::join(c.selector, " "));
  }

  // A field the kind cannot be selected by, and a malformed selector.
  Result unsupported = Kubectl({"get", "configmaps", "--field-selector", "spec.nodeName=x"});
  EXPECT_EQ(unsupported.status, 1);
  // The reason in brackets and the message come from the server's Status answer, so this checks
  // both.
  EXPECT_THAT(unsupported.err, AllOf(HasSubstr("Error from server (BadRequest)"),
                                     HasSubstr("field label not supported: spec.nodeName")));
  Result malformed = Kubectl({"get", "configmaps", "-l", "app in web"});
  // Any failing exit will do, whichever side rejects the selector.
  EXPECT_NE(malformed.status, 0) << malformed;

  // Pages: five objects two at a time; kubectl's request log (-v=6) shows
  // the three requests and their continue tokens.
  for (int i = 0; i < 5; ++i) {
    // The label keeps these five apart from a, b and c, which are still there.
    Ok({"create", "-f", Write("p.json", ConfigMap(fmt::format("page-{}", i), {{"set", "paged"}}))});
  }
  // The request log goes to stderr and the names to stdout, so each can be checked alone. Five
  // objects at two per page need 2 + 2 + 1, three requests.
  Result paged =
      Kubectl({"get", "configmaps", "-l", "set=paged", "--chunk-size=2", "-o", "name", "-v=6"});
  ASSERT_EQ(paged.status, 0) << paged;
  EXPECT_EQ(Lines(paged.out),
            (std::vector<std::string>{"configmap/page-0", "configmap/page-1", "configmap/page-2",
                                      "configmap/page-3", "configmap/page-4"}));
  // Keeps only the list requests; the question mark in the pattern excludes discovery, which has
  // other paths.
  std::vector<std::string> requests;
  for (const std::string& line : Lines(paged.err)) {
    // "GET <url> 200 OK", or from 1.33 on: "Response" verb="GET" url="<url>".
    if (line.find("GET") != std::string::npos && line.find("/configmaps?") != std::string::npos) {
      requests.push_back(line);
    }
  }
  // Fatal, because the checks below index the three entries.
  ASSERT_EQ(requests.size(), 3u) << paged.err;
  // The first request has no token yet; each later one passes on the token from the answer before
  // it.
  EXPECT_THAT(requests[0], AllOf(HasSubstr("limit=2"), Not(HasSubstr("continue="))));
  EXPECT_THAT(requests[1], AllOf(HasSubstr("limit=2"), HasSubstr("continue=")));
  EXPECT_THAT(requests[2], AllOf(HasSubstr("limit=2"), HasSubstr("continue=")));
}

// Follows two fields through three managers: alpha applies key and a, beta takes key by force, and
// a plain patch takes a. At each step the previous owner's next apply has to fail.
TEST_P(KubectlTest, ServerSideApplyConflictsBetweenManagersAndForce) {
  std::string mine = Write("mine.json", ConfigMap("shared", {}, {{"key", "one"}, {"a", "x"}}));
  std::string theirs = Write("theirs.json", ConfigMap("shared", {}, {{"key", "two"}}));
  // Returns the result instead of using Ok, since some of the applies are meant to fail.
  auto apply = [&](const std::string& manager, const std::string& file, bool force = false) {
    std::vector<std::string> args = {"apply", "--server-side", "--field-manager=" + manager, "-f",
                                     file};
    if (force) args.push_back("--force-conflicts");
    return Kubectl(args);
  };
  Result created = apply("alpha", mine);
  EXPECT_EQ(created.status, 0) << created;
  EXPECT_EQ(created.out, "configmap/shared serverside-applied\n");
  // Applying the same configuration again must not conflict, because a manager's own Apply entry
  // is passed over.
  Result again = apply("alpha", mine);
  EXPECT_EQ(again.status, 0) << again;

  // beta names only key, with "two" against alpha's "one", so there is exactly one conflict; a is
  // not in its file and plays no part.
  Result conflict = apply("beta", theirs);
  EXPECT_EQ(conflict.status, 1) << conflict;
  EXPECT_THAT(conflict.err,
              HasSubstr(R"(Apply failed with 1 conflict: conflict with "alpha": .data.key)"));
  // The refused apply must not have changed the value.
  EXPECT_EQ(Ok({"get", "cm", "shared", "-o", "jsonpath={.data.key}"}), "one\n");

  Result forced = apply("beta", theirs, /*force=*/true);
  EXPECT_EQ(forced.status, 0) << forced;
  // Before 1.21 kubectl shows managedFields without being asked (and has
  // no flag to ask).
  std::vector<std::string> get = {"get", "cm", "shared"};
  // From 1.21 on kubectl leaves managedFields out of its output unless this flag is given.
  if (minor_ >= 21) get.push_back("--show-managed-fields");
  Json cm = GetJson(get);
  EXPECT_EQ(cm["data"]["key"], "two");
  // beta does not name a and alpha still owns it, so it survives the forced apply.
  EXPECT_EQ(cm["data"]["a"], "x");
  std::map<std::string, Json> owners;
  // Keyed by name alone, which is enough while each manager has a single entry.
  for (const Json& m : cm["metadata"]["managedFields"]) owners[m["manager"]] = m["fieldsV1"];
  EXPECT_EQ(owners["beta"], (Json{{"f:data", {{"f:key", Json::object()}}}}));
  EXPECT_EQ(owners["alpha"], (Json{{"f:data", {{"f:a", Json::object()}}}}))
      << "alpha lost the field it was forced out of";

  // The field beta took is now beta's to defend; an update's owner is named
  // with the version it wrote.
  conflict = apply("alpha", mine);
  EXPECT_EQ(conflict.status, 1) << conflict;
  EXPECT_THAT(conflict.err, HasSubstr(R"(conflict with "beta": .data.key)"));
  // An ordinary patch needs no force: it takes .data.a from alpha and is recorded as an update
  // under kubectl's own manager name.
  Ok({"patch", "cm", "shared", "--type=merge", "-p", R"({"data":{"a":"y"}})"});
  // The file names only a, so there is again one conflict, "x" against the patched "y". Leaving
  // key out does not remove it, since alpha no longer owns that field.
  conflict = apply("alpha", Write("a.json", ConfigMap("shared", {}, {{"a", "x"}})));
  EXPECT_EQ(conflict.status, 1) << conflict;
  EXPECT_THAT(conflict.err, HasSubstr(R"(conflict with "kubectl-patch" using v1: .data.a)"));
}

// Goes through the kinds of write one by one and checks after each whether generation moved, first
// on a built-in kind and then on a custom resource.
TEST_P(KubectlTest, PatchesAndTheStatusSubresourceMoveGenerationOnlyWithTheSpec) {
  // Sets no replicas, so the value read back below can only come from the server's defaults.
  Json deployment = {{"apiVersion", "apps/v1"},
                     {"kind", "Deployment"},
                     {"metadata", {{"name", "web"}}},
                     {"spec",
                      {{"selector", {{"matchLabels", {{"app", "web"}}}}},
                       {"template",
                        {{"metadata", {{"labels", {{"app", "web"}}}}},
                         {"spec", {{"containers", {{{"name", "web"}, {"image", "nginx:1"}}}}}}}}}}};
  Ok({"create", "-f", Write("deploy.json", deployment)});
  // The value comes back with a newline from Joined; a field that is missing gives an empty
  // string.
  auto get = [&](const std::string& path) {
    return Ok({"get", "deployment", "web", "-o", "jsonpath={" + path + "}"});
  };
  EXPECT_EQ(get(".metadata.generation"), "1\n");
  EXPECT_EQ(get(".spec.replicas"), "1\n") << "defaulted";

  // The expected generation is a running total, so the steps depend on their order: a new one in
  // the middle shifts all that follow.
  struct Step {
    std::vector<std::string> args;
    std::string generation;
  };
  // Starting from 1, the three spec patches lead to 2, 3 and 4, the label leaves it at 4, and the
  // annotation makes it 5.
  for (
      const Step& s : std::vector<Step>{
          {{"patch", "deployment", "web", "--type=merge", "-p", R"({"spec":{"replicas":3}})"}, "2"},
          {{"patch", "deployment", "web", "--type=json", "-p",
            R"([{"op":"replace","path":"/spec/template/spec/containers/0/image","value":"nginx:2"}])"},
           "3"},
          // Strategic: containers merge by name.
          {{"patch", "deployment", "web", "-p",
            R"({"spec":{"template":{"spec":{"containers":[{"name":"web","env":[{"name":"A","value":"1"}]}]}}}})"},
           "4"},
          {{"label", "deployment", "web", "tier=front"}, "4"},
          // Annotations are copied to replica sets: they count for a Deployment.
          {{"annotate", "deployment", "web", "note=hi"}, "5"},
      }) {
    Ok(s.args);
    EXPECT_EQ(get(".metadata.generation"), s.generation + "\n")
        << fmt::format("{}", fmt::join(s.args, " "));
  }
  // The strategic patch named the container without an image. One container with its image still
  // at nginx:2 shows that the list was merged by name; a replaced list would have lost the image.
  EXPECT_EQ(get(".spec.template.spec.containers[*].name"), "web\n");
  EXPECT_EQ(get(".spec.template.spec.containers[0].image"), "nginx:2\n");
  EXPECT_EQ(get(".spec.template.spec.containers[0].env[0].value"), "1\n");

  // Status is not written through the main endpoint...
  EXPECT_THAT(
      Ok({"patch", "deployment", "web", "--type=merge", "-p", R"({"status":{"replicas":9}})"}),
      HasSubstr("(no change)"));
  // Empty, since the field does not exist; a written status would print "9\n".
  EXPECT_EQ(get(".status.replicas"), "");
  // ...but through its subresource, which leaves generation alone.
  if (minor_ >= 24) {
    Ok({"patch", "deployment", "web", "--subresource=status", "--type=merge", "-p",
        R"({"status":{"replicas":3,"observedGeneration":5}})"});
  } else {
    std::cout << "kubectl 1." << minor_
              << " has no --subresource (1.24 or later): the status is written with "
                 "kubectl replace --raw\n";
    // A raw replace sends the file as it is, so it has to hold the whole object and not just the
    // status.
    Json object = GetJson({"get", "deployment", "web"});
    object["status"] = {{"replicas", 3}, {"observedGeneration", 5}};
    Ok({"replace", "--raw", "/apis/apps/v1/namespaces/default/deployments/web/status", "-f",
        Write("status.json", object)});
  }
  EXPECT_EQ(get(".status.observedGeneration"), "5\n");
  // Still the 5 reached by the annotation, although the status was written in between.
  EXPECT_EQ(get(".metadata.generation"), "5\n");

  // A custom resource: no strategic merge patches, generation by its spec.
  Json cluster = {{"apiVersion", "postgresql.pg.kvo.io/v1"},
                  {"kind", "Cluster"},
                  {"metadata", {{"name", "pg"}}},
                  {"spec", {{"instances", 1}}}};
  Ok({"create", "-f", Write("cluster.json", cluster)});
  // Without --type kubectl sends a strategic merge patch, which the server refuses for custom
  // resources with the media types it does accept.
  Result strategic = Kubectl(
      {"patch", "clusters.postgresql.pg.kvo.io", "pg", "-p", R"({"spec":{"instances":2}})"});
  EXPECT_EQ(strategic.status, 1) << strategic;
  EXPECT_THAT(strategic.err,
              HasSubstr("the body of the request was in an unknown format - accepted media types "
                        "include: application/json-patch+json, application/merge-patch+json, "
                        "application/apply-patch+yaml"));
  Ok({"patch", "clusters.postgresql.pg.kvo.io", "pg", "--type=merge", "-p",
      R"({"spec":{"instances":3}})"});
  // Changes metadata only, so the generation stays where the merge patch put it.
  Ok({"label", "clusters.postgresql.pg.kvo.io", "pg", "team=db"});
  // Reads both values at once: generation 2 after a single accepted change of the spec, and
  // instances 3 from it. The refused patch counted for nothing.
  EXPECT_EQ(Ok({"get", "clusters.postgresql.pg.kvo.io", "pg", "-o",
                "jsonpath={.metadata.generation} {.spec.instances}"}),
            "2 3\n");
}

// Runs two watches in the background, one by label and one by name, while other kubectl runs
// change the objects, and then compares the events each of them printed.
TEST_P(KubectlTest, WatchSeesAddedModifiedAndDeletedInOrder) {
  Ok({"create", "-f", Write("w0.json", ConfigMap("w0", {{"watch", "me"}}))});
  Process watch(Options(
      {"get", "configmaps", "-l", "watch=me", "-w", "--output-watch-events", "-o", "json"}));
  // The listed object comes first, as ADDED; the watch that follows starts
  // at the list's version, so nothing written from now on can be missed.
  JsonStream listed;
  // Waits for the first complete document, which shows that the list has been answered before w1
  // is created.
  ASSERT_TRUE(watch.WaitForStdout([&](const std::string& l) { return listed.Add(l); }, kTimeout));
  Ok({"create", "-f", Write("w1.json", ConfigMap("w1", {{"watch", "me"}}))});
  // A watch of one name reads the object first: it must exist.
  Process named(Options(
      {"get", "configmap", "w1", "-w", "--watch-only", "--output-watch-events", "-o", "json"}));
  // Both watches have to be open before the patch. Otherwise the second process might read w1 only
  // after the change, and its MODIFIED event would be missing.
  ASSERT_TRUE(fake_.WaitForWatches(2)) << "kubectl opens its watches";
  Ok({"patch", "configmap", "w1", "--type=merge", "-p", R"({"data":{"k":"v"}})"});
  Ok({"delete", "configmap", "w1"});

  // Waits until n documents have been printed, then parses all output from the start. The 4 asked
  // of the first watch therefore include w0, which was already seen above.
  auto events = [](Process& p, size_t n) {
    std::vector<std::pair<std::string, std::string>> out;
    JsonStream stream;
    // The result is not checked: if the time runs out, too few events are returned and the
    // comparison in the caller fails. The count is looked at only when a line completes a
    // document.
    p.WaitForStdout(
        [&](const std::string& l) { return stream.Add(l) && stream.docs().size() == n; }, kTimeout);
    for (const Json& e : JsonStream::Of(p.StdoutLines())) {
      out.emplace_back(e["type"], e["object"]["metadata"]["name"]);
    }
    return out;
  };
  using E = std::pair<std::string, std::string>;
  EXPECT_THAT(events(watch, 4), ElementsAre(E{"ADDED", "w0"}, E{"ADDED", "w1"}, E{"MODIFIED", "w1"},
                                            E{"DELETED", "w1"}));
  // No ADDED here, because --watch-only leaves out the object that was read first.
  EXPECT_THAT(events(named, 2), ElementsAre(E{"MODIFIED", "w1"}, E{"DELETED", "w1"}));
  std::vector<Json> stream = JsonStream::Of(watch.StdoutLines());
  // Guards the access to the third event below.
  ASSERT_EQ(stream.size(), 4u);
  EXPECT_EQ(stream[2]["object"]["data"]["k"], "v");
}

// Deletes an object that has a finalizer, checks what is still allowed while it is going, and then
// releases it while a second delete is waiting.
TEST_P(KubectlTest, AFinalizerHoldsADeletedObjectUntilItIsRemoved) {
  Json cm = ConfigMap("held");
  cm["metadata"]["finalizers"] = {"example.com/hold"};
  Ok({"create", "-f", Write("held.json", cm)});
  // Without --wait=false kubectl would go on waiting for the object to disappear, which the
  // finalizer prevents. It prints "deleted" as soon as the request is accepted, although the
  // object is still there.
  EXPECT_EQ(Ok({"delete", "configmap", "held", "--wait=false"}), "configmap \"held\" deleted\n");
  Json held = GetJson({"get", "configmap", "held"});
  // The default of "" turns a missing timestamp into a failed check instead of an exception.
  EXPECT_FALSE(held["metadata"].value("deletionTimestamp", "").empty());
  EXPECT_EQ(held["metadata"]["finalizers"], Json::array({"example.com/hold"}));

  // The path ending in "/-" appends to the list, so the patch asks for a second finalizer beside
  // the first.
  Result grown =
      Kubectl({"patch", "configmap", "held", "--type=json", "-p",
               R"([{"op":"add","path":"/metadata/finalizers/-","value":"example.com/more"}])"});
  EXPECT_EQ(grown.status, 1) << grown;
  EXPECT_THAT(
      grown.err,
      HasSubstr(
          R"(The ConfigMap "held" is invalid: metadata.finalizers: Forbidden: no new finalizers can be added if the object is being deleted)"));

  // A delete that waits ends when the last finalizer goes.
  Process waiting(Options({"delete", "configmap", "held", "--timeout=60s"}));
  // kubectl prints this line once its delete is accepted and then waits. Seeing it first matters:
  // if the finalizer went earlier, the delete could find no object and fail.
  ASSERT_TRUE(waiting.WaitForStdout(
      [](const std::string& l) { return l == "configmap \"held\" deleted"; }, kTimeout));
  // Removing finalizers stays possible during deletion; taking away the whole list leaves none,
  // which completes the delete.
  Ok({"patch", "configmap", "held", "--type=json", "-p",
      R"([{"op":"remove","path":"/metadata/finalizers"}])"});
  // Wait gives no value when the time runs out, and that does not equal 0 either.
  EXPECT_EQ(waiting.Wait(kTimeout), 0) << Joined(waiting.StderrLines());
  Result after = Kubectl({"get", "configmap", "held"});
  EXPECT_EQ(after.status, 1);
  EXPECT_THAT(after.err, HasSubstr(R"(Error from server (NotFound): configmaps "held" not found)"));
}

// Provokes one error after another and looks for the text kubectl makes of the server's answer.
// The object a is left at k = "1" by the setup, so the last line can tell whether a refused write
// got through.
TEST_P(KubectlTest, PrintsTheServersErrorAnswers) {
  std::string file = Write("a.json", ConfigMap("a", {}, {{"k", "0"}}));
  Ok({"create", "-f", file});
  // Read before the patch, so it keeps the resource version that the patch makes out of date.
  Json stale = GetJson({"get", "configmap", "a"});
  Ok({"patch", "configmap", "a", "--type=merge", "-p", R"({"data":{"k":"1"}})"});
  stale["data"]["k"] = "2";
  std::string stale_file = Write("stale.json", stale);
  // Breaks the name rule twice, with upper case letters and with an underscore.
  Json bad = ConfigMap("Bad_Name");
  std::string bad_file = Write("bad.json", bad);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  };
  // Where kubectl repeats the file name in its message, the expected text is built with the path.
  // The last case can reuse a.json with another namespace because the file itself names none.
  for (
      const Case& c : std::vector<Case>{
          {"a missing object",
           {"get", "configmap", "nope"},
           R"(Error from server (NotFound): configmaps "nope" not found)"},
          {"a missing object of a custom kind",
           {"get", "clusters.postgresql.pg.kvo.io", "nope"},
           R"(Error from server (NotFound): clusters.postgresql.pg.kvo.io "nope" not found)"},
          {"a stale resource version",
           {"replace", "-f", stale_file},
           fmt::format(
               R"(Error from server (Conflict): error when replacing "{}": Operation cannot be fulfilled on configmaps "a": the object has been modified; please apply your changes to the latest version and try again)",
               stale_file)},
          {"an existing name",
           {"create", "-f", file},
           fmt::format(
               R"(Error from server (AlreadyExists): error when creating "{}": configmaps "a" already exists)",
               file)},
          {"an invalid name",
           {"create", "-f", bad_file},
           R"(The ConfigMap "Bad_Name" is invalid: metadata.name: Invalid value: "Bad_Name": a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start and end with an alphanumeric character)"},
          {"a missing namespace",
           {"create", "-n", "nowhere", "-f", file},
           R"(namespaces "nowhere" not found)"},
      }) {
    Result r = Kubectl(c.args);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.what;
  }
  // Neither the stale replace, which carried "2", nor the repeated create, which carried "0", has
  // changed the object.
  EXPECT_EQ(Ok({"get", "configmap", "a", "-o", "jsonpath={.data.k}"}), "1\n");
}

}  // namespace
}  // namespace sentrel::testing
