// The MVK group spec's records: golden fragments decoded and
// re-encoded exactly, the certificate subset (kept out of the shared
// scheme), and the small operations of the node configuration and the group
// settings.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "apis/certmanager/certificate.h"
#include "apis/mvk/backup.h"
#include "apis/mvk/certificate.h"
#include "apis/mvk/connectivity.h"
#include "apis/mvk/group_settings.h"
#include "apis/mvk/node_configuration.h"
#include "apis/shared_scheme.h"
#include "testing/fake_clock.h"

namespace sentrel::apis::mvk {

namespace meta = platform::kube::meta;
namespace {

using json::Json;
using namespace std::chrono_literals;

std::string ReadRecordsTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_MVK_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename T>
std::string Reencode(const std::string& text) {
  return meta::EncodeObject(meta::DecodeObject<T>(Json::parse(text))).dump(2) + "\n";
}

TEST(MvkRecordsTest, FragmentsReencodeToTheirGoldenText) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> reencode;
  } cases[] = {
      {"tqs", Reencode<TqsConfiguration>}, {"witness", Reencode<TqsBaseConfiguration>},
      {"mvk", Reencode<MvkConfiguration>}, {"connectivity", Reencode<ConnectivityConfiguration>},
      {"backup", Reencode<Backup>},        {"restore", Reencode<Restore>},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string golden = ReadRecordsTestdata(std::string(c.name) + ".golden.json");
    EXPECT_EQ(c.reencode(ReadRecordsTestdata(std::string(c.name) + ".json")), golden);
    EXPECT_EQ(c.reencode(golden), golden);
  }
}

TEST(MvkRecordsTest, EmptyRecordsWriteTheirAlwaysKeys) {
  struct Case {
    const char* name;
    std::string encoded;
    const char* want;
  } cases[] = {
      {"connectivity", meta::EncodeObject(ConnectivityConfiguration{}).dump(),
       R"({"dns":{},"tls":{"mode":"","serverCert":{"caCertSecret":"","certManager":{"spec":null,"metadata":{}}},"clientCert":{"caCertSecret":""}}})"},
      {"mvk", meta::EncodeObject(MvkConfiguration{}).dump(),
       R"({"parentGroup":{"name":""},"discoveryJob":{},"nodeGroupSettings":{}})"},
      {"mutation", json::Encode(SQLMutation{}).dump(), R"({"isApplied":null,"exec":null})"},
      {"service template", json::Encode(ServiceTemplate{}).dump(), R"({"metadata":{},"spec":{}})"},
      {"plugin template", json::Encode(DrennPluginConfigTemplate{}).dump(),
       R"({"spec":null,"metadata":{}})"},
      {"backup", meta::EncodeObject(Backup{}).dump(), R"({"configuration":{}})"},
      {"restore", meta::EncodeObject(Restore{}).dump(), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded, c.want);
  }
}

TEST(CertificateSubsetTest, NeverServesTheSharedScheme) {
  // The shared scheme holds the published kinds under the subset's names.
  meta::Scheme shared;
  AddSharedKinds(shared);
  EXPECT_TRUE(shared.ObjectKinds<certmanager::Certificate>().empty());
  EXPECT_TRUE(shared.ObjectKinds<certmanager::CertificateList>().empty());
  EXPECT_TRUE(shared.ObjectKinds<certmanager::CertificateRequest>().empty());
  EXPECT_TRUE(shared.ObjectKinds<certmanager::CertificateRequestList>().empty());
  for (const char* kind :
       {"Certificate", "CertificateList", "CertificateRequest", "CertificateRequestList"}) {
    const auto gvk = certmanager::SchemeGroupVersion().WithKind(kind);
    ASSERT_TRUE(shared.Recognizes(gvk)) << kind;
  }
  const auto gvk = certmanager::SchemeGroupVersion().WithKind("Certificate");
  EXPECT_EQ(shared.New(gvk).As<certmanager::Certificate>(), nullptr);
  EXPECT_NE(shared.New(gvk).As<apis::certmanager::Certificate>(), nullptr);
  EXPECT_THROW(certmanager::AddToScheme(shared), meta::SchemeError);

  // Its own registration, on a scheme of its own.
  meta::Scheme own;
  certmanager::AddToScheme(own);
  for (const char* kind :
       {"Certificate", "CertificateList", "CertificateRequest", "CertificateRequestList"})
    EXPECT_TRUE(own.Recognizes(certmanager::SchemeGroupVersion().WithKind(kind))) << kind;
  Json cert = Json::parse(R"({"apiVersion":"cert-manager.io/v1","kind":"Certificate",
      "spec":{"commonName":"n","secretName":"s","issuerRef":{"name":"ca"},"otherNames":[]},
      "status":{"failedIssuanceAttempts":2,"revision":3}})");
  EXPECT_EQ(
      own.ToJson(own.FromJson(cert)).dump(),
      R"({"kind":"Certificate","apiVersion":"cert-manager.io/v1","metadata":{"creationTimestamp":null},)"
      R"("spec":{"commonName":"n","secretName":"s","issuerRef":{"name":"ca"}},)"
      R"("status":{"revision":3}})");
  // The shared scheme's published record keeps what the subset drops.
  EXPECT_EQ(shared.ToJson(shared.FromJson(cert))["status"],
            Json::parse(R"({"revision":3,"failedIssuanceAttempts":2})"));
}

TEST(CertificateSubsetTest, IsReady) {
  auto cond = [](const char* type, const char* status) {
    meta::Condition c;
    c.type = type;
    c.status = status;
    return c;
  };
  struct Case {
    const char* name;
    std::vector<meta::Condition> conditions;
    bool want;
  } cases[] = {
      {"no conditions", {}, false},
      {"ready", {cond("Issuing", "False"), cond("Ready", "True")}, true},
      {"the first Ready decides", {cond("Ready", "False"), cond("Ready", "True")}, false},
      {"status compared exactly", {cond("Ready", "true")}, false},
      {"type compared exactly", {cond("ready", "True")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    certmanager::Certificate cert;
    cert.status.conditions = c.conditions;
    EXPECT_EQ(certmanager::IsReady(cert), c.want);
  }
}

TEST(NodeConfigurationTest, DelaysFallBackWhenNotAboveZero) {
  struct Case {
    int32_t configured;
    int32_t start;
    int32_t stop;
  } cases[] = {{-5, 3600, 180}, {0, 3600, 180}, {1, 1, 1}, {7200, 7200, 7200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    TqsBaseConfiguration t;
    t.start_delay = c.configured;
    t.stop_delay = c.configured;
    EXPECT_EQ(GetMaxStartDelay(t), c.start);
    EXPECT_EQ(GetMaxStopDelay(t), c.stop);
  }
}

TEST(NodeConfigurationTest, SmartShutdownFallsBackOnlyWhenAbsent) {
  struct Case {
    std::optional<int32_t> configured;
    int32_t want;
  } cases[] = {{std::nullopt, 15}, {0, 0}, {-5, -5}, {30, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or(999));
    TqsBaseConfiguration t;
    t.smart_shutdown_timeout = c.configured;
    EXPECT_EQ(GetDefaultSmartShutDown(t), c.want);
    EXPECT_EQ(t.smart_shutdown_timeout, c.configured);
  }
}

TEST(NodeConfigurationTest, ClusterMaxStartDelayExpiredOnAManualClock) {
  struct Case {
    int32_t delay;
    Duration elapsed;
    bool want;
  } cases[] = {
      {0, 0s, false},    // no time has passed yet
      {0, 1ms, true},    // a delay of 0 is expired at once, no fallback
      {-5, 0s, true},    // a negative delay is expired even at creation
      {60, 60s, false},  // strictly greater
      {60, 61s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay);
    testing::FakeClock clock;
    // A creation time on a whole second, with the clock moved onto it.
    meta::Time created(std::chrono::ceil<std::chrono::seconds>(clock.SystemNow()));
    clock.Advance(std::chrono::duration_cast<Duration>(created.ToTimePoint() - clock.SystemNow()));
    clock.Advance(c.elapsed);
    postgres::Cluster cluster;
    cluster.metadata.creation_timestamp = created;
    TqsBaseConfiguration t;
    t.cluster_max_start_delay = c.delay;
    EXPECT_EQ(IsClusterMaxStartDelayExpired(t, cluster, clock), c.want);
  }
}

TEST(GroupSettingsTest, BuildArguments) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(BuildArguments({}), (Args{"--timeout", "0", "--retries", "0", "--delay", "0"}));
  EXPECT_EQ(BuildArguments({.delay = 5, .retries = 3, .timeout = 30}),
            (Args{"--timeout", "30", "--retries", "3", "--delay", "5"}));
}

TEST(GroupSettingsTest, FilterByType) {
  auto m = [](const char* type, const char* exec) {
    SQLMutation s;
    s.type = type;
    s.exec = std::vector<std::string>{exec};
    return s;
  };
  const SQLMutations all = {m("always", "a1"), m("", "none1"), m("writeLeader", "w"),
                            m("always", "a2"), m("", "none2")};
  auto execs = [](const SQLMutations& ms) {
    std::vector<std::string> out;
    for (const auto& s : ms) out.push_back(s.exec->front());
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    const char* type;
    V want;
  } cases[] = {
      {"always", {"a1", "a2"}},
      {"", {"none1", "none2"}},
      {"writeLeader", {"w"}},
      {"WriteLeader", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(execs(FilterByType(all, c.type)), c.want);
  }
}

}  // namespace
}  // namespace sentrel::apis::mvk
