// The resource builders: template variables, metadata layers, ports,
// ownership, certificates and plugin configurations from their templates,
// templates that cannot be converted, and a built Service through the API
// server.
#include "carried/apis/mvk/resource_builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "apis/mvk/group.h"
#include "carried/apis/mvk/group_accessors.h"
#include "config/domains.h"
#include "platform/kube/dynamic_client.h"
#include "platform/kube/rest_client.h"
#include "testing/fake_kube/fake_kube_server.h"

namespace sentrel::apis::mvk {

namespace meta = platform::kube::meta;
namespace {

using json::Json;

// Each row is run alone through PopulateTemplate. In the left-to-right row, "aaa-aa" with aa to b
// takes the first two letters, leaves the third and then takes the last pair, giving "ba-b". In
// the key-order row, {a} goes first and turns "{a}{b}" into "{b}{b}", which {b} then turns into
// "xx"; the reverse order would end in "{b}x". An empty key has to be skipped because an empty
// search text matches at every position.
TEST(MvkResourceBuildersTest, TemplateVariables) {
  struct Case {
    const char* name;
    TemplateVariables variables;
    StringMap values;
    StringMap want;
  };
  const Case cases[] = {
      {"a variable in a value", {{"NAME", "g1"}}, {{"svc", "svc-NAME"}}, {{"svc", "svc-g1"}}},
      {"no variables", {}, {{"svc", "svc-NAME"}}, {{"svc", "svc-NAME"}}},
      {"keys are never rewritten", {{"NAME", "g1"}}, {{"NAME", "NAME-NAME"}}, {{"NAME", "g1-g1"}}},
      {"every occurrence, left to right", {{"aa", "b"}}, {{"k", "aaa-aa"}}, {{"k", "ba-b"}}},
      {"ascending key order", {{"{b}", "x"}, {"{a}", "{b}"}}, {{"k", "{a}{b}"}}, {{"k", "xx"}}},
      {"an empty key is skipped", {{"", "zz"}, {"N", "1"}}, {{"k", "aNb"}}, {{"k", "a1b"}}},
      {"a replacement may be empty", {{"{node_svc}", ""}}, {{"k", "x{node_svc}y"}}, {{"k", "xy"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PopulateTemplate(c.variables, c.values), c.want);
  }
}

ServiceTemplate BuildersNodeTemplate() {
  ServiceTemplate t;
  // The key NAME equals a variable name used by the tests, so a builder that rewrote keys as well
  // as values would lose this label.
  t.metadata.labels = {{"app", "a"}, {"svc", "svc-NAME"}, {"NAME", "fixed"}};
  t.metadata.annotations = {{"lb-name", "{node_svc}"}, {"team", "db"}};
  t.spec.type = "LoadBalancer";
  t.spec.selector = {{"role", "primary"}};
  core::ServicePort port;
  port.name = "postgres";
  port.port = 5432;
  t.spec.ports = {port};
  return t;
}

// The inherited layer is built to collide with the node template: its app label competes with the
// template's "a", and the owner label holds the bare text NAME to show whether this layer is
// rendered too.
MVKGroup BuildersGroup() {
  MVKGroup g;
  g.type_meta = {"MVKGroup", std::string(config::kDistributedOperatorGroup) + "/v1beta1"};
  g.metadata.name = "demo";
  g.metadata.namespace_ = "db";
  g.metadata.uid = "1f7e6a52-0000-4000-8000-000000000001";
  g.spec.inherited_metadata =
      InheritedMetadata{{{"app", "b"}, {"owner", "NAME"}}, {{"cost", "c1"}}};
  return g;
}

TEST(MvkResourceBuildersTest, ServicesFromTemplates) {
  // An absent template: empty maps, nothing else.
  EXPECT_EQ(ToServiceBuilder(nullptr).Build(), core::Service{});
  // A null template and a template with an empty update_strategy both give "patch", so callers
  // need no null check before asking.
  EXPECT_EQ(GetUpdateStrategy(nullptr), "patch");

  ServiceTemplate t = BuildersNodeTemplate();
  EXPECT_EQ(GetUpdateStrategy(&t), "patch");
  t.update_strategy = "replace";
  EXPECT_EQ(GetUpdateStrategy(&t), "replace");

  // Without variables the values are copied as they stand, so the svc label is still "svc-NAME"
  // here.
  core::Service plain = ToServiceBuilder(&t).Build();
  EXPECT_EQ(plain.spec, t.spec);
  EXPECT_EQ(plain.metadata.labels, t.metadata.labels);
  EXPECT_EQ(plain.metadata.annotations, t.metadata.annotations);

  // Both variables are given, so the label value "svc-NAME" becomes "svc-g1" and the annotation
  // "{node_svc}" becomes "alpha-node". The label whose key is NAME keeps both its key and its
  // value.
  core::Service templated =
      ToServiceBuilderWithTemplatedMetadata(&t, {{"NAME", "g1"}, {"{node_svc}", "alpha-node"}})
          .Build();
  EXPECT_EQ(templated.metadata.labels,
            (StringMap{{"app", "a"}, {"svc", "svc-g1"}, {"NAME", "fixed"}}));
  EXPECT_EQ(templated.metadata.annotations, (StringMap{{"lb-name", "alpha-node"}, {"team", "db"}}));

  // The group's layers come after the template's, unrendered, and the
  // group is the one owner.
  MVKGroup g = BuildersGroup();
  // Only NAME is passed, so the annotation keeps the literal {node_svc}. On the shared key app the
  // group's "b" replaces the template's "a", and the group's owner label stays "NAME" although
  // that variable is set.
  core::Service inherited = ToServiceBuilderInheritingMVKGroup(&t, g, {{"NAME", "g1"}}).Build();
  EXPECT_EQ(inherited.metadata.labels,
            (StringMap{{"app", "b"}, {"svc", "svc-g1"}, {"NAME", "fixed"}, {"owner", "NAME"}}));
  EXPECT_EQ(inherited.metadata.annotations,
            (StringMap{{"lb-name", "{node_svc}"}, {"team", "db"}, {"cost", "c1"}}));
  // ASSERT stops the test here on a wrong size; with EXPECT the next check would index past the
  // end of an empty list.
  ASSERT_EQ(inherited.metadata.owner_references.size(), 1u);
  EXPECT_EQ(inherited.metadata.owner_references[0],
            (meta::OwnerReference{g.type_meta.api_version, "MVKGroup", "demo", g.metadata.uid, true,
                                  std::nullopt}));

  // A group object without type metadata gives an owner with empty texts.
  MVKGroup untyped = g;
  untyped.type_meta = {};
  // A null template is accepted here too: the Service then has no spec of its own but still gets
  // the owner reference, with the name taken from the group's metadata.
  core::Service owned = ToServiceBuilderInheritingMVKGroup(nullptr, untyped, {}).Build();
  ASSERT_EQ(owned.metadata.owner_references.size(), 1u);
  EXPECT_EQ(owned.metadata.owner_references[0].api_version, "");
  EXPECT_EQ(owned.metadata.owner_references[0].kind, "");
  EXPECT_EQ(owned.metadata.owner_references[0].name, "demo");
}

// Covers how repeated or overlapping builder input is settled, with the values chosen so that each
// collision has a visible winner.
TEST(MvkResourceBuildersTest, PortsSelectorsAndMetadata) {
  core::ServicePort y;
  y.name = "y";
  y.port = 5432;
  y.protocol = "TCP";
  core::ServicePort x;
  x.name = "x";
  x.port = 5432;
  core::ServicePort metrics;
  metrics.name = "metrics";
  metrics.port = 9187;
  core::ServiceSpec spec;
  // The starting port y has the same number, 5432, as x but another name and a protocol. The
  // result must equal x in full, so nothing of y may survive, not even its TCP protocol.
  spec.ports = {y};
  ServiceBuilder b = NewServiceBuilderFromSpec(spec);
  // The return value of the chain is dropped and b is built afterwards, so the calls, including
  // those made on the metadata builder, must change b itself. Of several maps the later one wins:
  // selector b goes from "1" to "2" and label k from "1" to "2". The templated call with one empty
  // map adds nothing, and the second ownership replaces the first instead of joining it.
  b.WithPorts({x, metrics})
      .WithSelectors({{{"a", "1"}, {"b", "1"}}, {{"b", "2"}}})
      .BeginMetadata()
      .WithNamespacedName("demo-node", "db")
      .WithLabels({{{"k", "1"}}, {{"k", "2"}, {"l", "3"}}})
      .WithTemplatedLabels({{"V", "v"}}, {{}})
      .WithHash("abc123")
      .WithOwnership({"Kind1", "v1"}, meta::ObjectMeta{.name = "first", .uid = "u1"})
      .WithOwnership({"Kind2", "v2"}, meta::ObjectMeta{.name = "second", .uid = "u2"})
      .EndMetadata();
  const core::Service s = b.Build();
  ASSERT_EQ(s.spec.ports.size(), 2u);
  EXPECT_EQ(s.spec.ports[0], x);
  EXPECT_EQ(s.spec.ports[1], metrics);
  EXPECT_EQ(s.spec.selector, (StringMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(s.metadata.name, "demo-node");
  EXPECT_EQ(s.metadata.namespace_, "db");
  EXPECT_EQ(s.metadata.labels, (StringMap{{"k", "2"}, {"l", "3"}}));
  // The hash is stored as an annotation, not a label, so it takes no part in label selection.
  EXPECT_EQ(s.metadata.annotations, (StringMap{{"mvk.kvo.io/hash", "abc123"}}));
  ASSERT_EQ(s.metadata.owner_references.size(), 1u);
  EXPECT_EQ(s.metadata.owner_references[0].name, "second");
  EXPECT_EQ(s.metadata.owner_references[0].block_owner_deletion, std::nullopt);

  // One empty map still leaves a (empty) label map and nothing else.
  core::Service empty =
      NewServiceBuilderFromSpec({}).BeginMetadata().WithLabels({{}}).EndMetadata().Build();
  EXPECT_TRUE(empty.metadata.labels.empty());
  // Comparing with a default Service also covers the name, annotations, owners and ports, which
  // opening and closing the metadata builder must leave alone.
  EXPECT_EQ(empty, core::Service{});
}

// Both templates keep their spec in an optional, and both builders refuse a template without one
// before any other value is read.
TEST(MvkResourceBuildersTest, CertificatesAndPluginConfigurations) {
  CertManagerTemplate cert;
  // The inner try block looks at the message and then rethrows. Without the rethrow EXPECT_THROW
  // would see no exception and report a failure.
  EXPECT_THROW(
      {
        try {
          ToCertificateBuilder(cert);
        } catch (const TemplateError& e) {
          EXPECT_STREQ(e.what(), "certificate template has no spec");
          throw;
        }
      },
      TemplateError);
  cert.spec = certmanager::CertificateSpec{};
  cert.spec->issuer_ref = {"ca-issuer", "Issuer", "cert-manager.io"};
  cert.spec->dns_names = {"a"};
  cert.spec->usages = {"server auth"};
  cert.metadata = {{{"team", "db"}}, {{"note", "n"}}};
  // The names and usages passed here are appended to the template's, while the common name and
  // secret name are set. Naming the object afterwards must not clear the labels and annotations
  // that came from the template.
  certmanager::Certificate c = ToCertificateBuilder(cert)
                                   .WithCommonName("alpha-node")
                                   .WithSubjectAltNames({"a", "b"})
                                   .WithUsage({"client auth"})
                                   .WithSecretName("alpha-server")
                                   .BeginMetadata()
                                   .WithNamespacedName("alpha-server", "db")
                                   .EndMetadata()
                                   .Build();
  EXPECT_EQ(c.spec.issuer_ref.name, "ca-issuer");
  EXPECT_EQ(c.spec.common_name, "alpha-node");
  // The template's "a" is followed by the given "a" and "b" with no removal of duplicates, so the
  // order shows which entries came from where.
  EXPECT_EQ(c.spec.dns_names, (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_EQ(c.spec.usages, (std::vector<std::string>{"server auth", "client auth"}));
  EXPECT_EQ(c.spec.secret_name, "alpha-server");
  EXPECT_EQ(c.metadata.labels, (StringMap{{"team", "db"}}));
  EXPECT_EQ(c.metadata.annotations, (StringMap{{"note", "n"}}));
  EXPECT_EQ(c.metadata.name, "alpha-server");
  // The template itself is untouched.
  EXPECT_EQ(cert.spec->dns_names, std::vector<std::string>{"a"});

  DrennPluginConfigTemplate plugin;
  // This result is checked by type alone; an absent plugin spec raises the same TemplateError as
  // an absent certificate spec.
  EXPECT_THROW(ToPluginConfigBuilder(plugin), TemplateError);
  plugin.spec = PluginConfigurationSpec{};
  plugin.spec->server_address = "drenn.db.svc:9090";
  plugin.spec->server_secret_name = "drenn-server";
  plugin.spec->pprof = true;
  plugin.spec->mode = "standalone";
  // tier1 is present but holds only defaults, which shows that presence is carried over even when
  // there is no value inside to copy.
  plugin.spec->tier1 = drenn::Tier1PluginConfiguration{};
  plugin.spec->tier2 = drenn::Tier2PluginConfiguration{.enable_backup = true};
  plugin.spec->containers = {Json{{"name", "sidecar"}}};
  plugin.metadata = {{{"team", "db"}}, {}};
  drenn::PluginConfiguration p =
      ToPluginConfigBuilder(plugin).WithSecretName("demo-1-client").Build();
  // The expected spec is put together by hand, with the client secret as the one value that comes
  // from the builder call and not from the template. Whole-struct equality also catches a field
  // that the builder fills without being asked.
  drenn::PluginConfigurationSpec want;
  want.server_address = "drenn.db.svc:9090";
  want.server_secret_name = "drenn-server";
  want.client_secret_name = "demo-1-client";
  want.pprof = true;
  want.mode = "standalone";
  want.tier1 = plugin.spec->tier1;
  want.tier2 = plugin.spec->tier2;
  want.containers = plugin.spec->containers;
  EXPECT_EQ(p.spec, want);
  EXPECT_EQ(p.metadata.labels, (StringMap{{"team", "db"}}));
}

TEST(MvkResourceBuildersTest, BuiltServiceThroughTheApiServer) {
  // The server is declared before the clients that use its URL, so it is destroyed after them.
  sentrel::testing::FakeKubeServer fake;
  platform::kube::RestConfig config;
  config.host = fake.url();
  auto rest = std::make_shared<platform::kube::RestClient>(config);
  platform::kube::DynamicClient dynamic(rest);
  const Context ctx = Context::Background();
  // The namespace comes first because a Kubernetes API server rejects a namespaced object whose
  // namespace does not exist.
  dynamic.Resource({"", "v1", "namespaces"})
      .Create(ctx,
              Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "db"}}}});

  MVKGroup g = BuildersGroup();
  g.spec.connectivity.dns.dns.host_suffix = "-x";
  ServiceTemplate t = BuildersNodeTemplate();
  // With the suffix "-x" the node "alpha" gives "alpha-node-x". The same text is used as the
  // Service name and as the template variable, so both must agree after the round trip.
  const std::string name = GetNodeServiceName(g, "alpha");
  // Only {node_svc} is passed, so the svc label goes to the server as the literal "svc-NAME". The
  // metadata builder is opened after the group's layers are in place, and adds the name and hash
  // to them.
  core::Service svc = ToServiceBuilderInheritingMVKGroup(&t, g, {{"{node_svc}", name}})
                          .BeginMetadata()
                          .WithNamespacedName(name, g.metadata.namespace_)
                          .WithHash("h4sh")
                          .EndMetadata()
                          .Build();
  // Kind and apiVersion are part of a Kubernetes request body, so they are set before the object
  // is encoded.
  svc.type_meta = {"Service", "v1"};
  auto services = dynamic.Resource({"", "v1", "services"}).Namespace("db");
  services.Create(ctx, json::Encode(svc));

  core::Service back = json::Decode<core::Service>(services.Get(ctx, name));
  EXPECT_EQ(back.metadata.name, "alpha-node-x");
  EXPECT_EQ(back.metadata.labels, svc.metadata.labels);
  EXPECT_EQ(back.metadata.annotations.at("lb-name"), "alpha-node-x");
  EXPECT_EQ(back.metadata.annotations.at("mvk.kvo.io/hash"), "h4sh");
  // Comparing the whole map after the two single keys shows that no annotation was lost or added
  // on the way.
  EXPECT_EQ(back.metadata.annotations, svc.metadata.annotations);
  // Covers the unset optional in the owner reference as well: it must still be unset after
  // encoding and decoding.
  EXPECT_EQ(back.metadata.owner_references, svc.metadata.owner_references);
  EXPECT_EQ(back.spec.selector, t.spec.selector);
  ASSERT_EQ(back.spec.ports.size(), 1u);
  EXPECT_EQ(back.spec.ports[0].port, 5432);
}

}  // namespace
}  // namespace sentrel::apis::mvk
