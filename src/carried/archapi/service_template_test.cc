/*
 * Runs EnrichServiceTemplate on templates held in memory and checks the annotations, service type,
 * other definition fields and update strategy it leaves in them. Two helpers build the inputs, a
 * location's capability and a connection configuration. Each test wraps its template in a resource
 * object that only points at it, so results are read from the template itself. The table-driven
 * tests use a fresh template per row, while the update strategy test reuses one service and
 * depends on the order of its calls.
 */
#include "carried/archapi/service_template.h"

#include <gtest/gtest.h>

#include "apis/agent/register.h"
#include "base/error.h"
#include "kvo-api-sentrel-stream/stream.pb.h"

namespace sentrel::archapi::pgspec {
namespace {

using Annotations = std::map<std::string, std::string>;

// Which exposures TemplateCapability turns on. `kNodePort` turns on load balancers too, so a row
// using it shows which of the two wins, while `kNone` leaves both unset.
enum class Exposure { kNodePort, kLoadBalancer, kNone };

::sentrel_stream::v1::NetworkingCapability TemplateCapability(
    Exposure exposure, ::sentrel_stream::v1::LoadBalancerProvider p, bool openshift = false,
    bool custom = false) {
  ::sentrel_stream::v1::NetworkingCapability c;
  if (exposure == Exposure::kNodePort) c.mutable_node_port()->set_enabled(true);
  if (exposure != Exposure::kNone) {
    auto* lb = c.mutable_load_balancer();
    lb->set_private_enabled(true);
    lb->set_public_enabled(true);
    // Off unless asked for: access "custom" may use the connection's own annotations only when
    // this is set, and the two custom rows of the table differ in nothing else.
    lb->set_custom_annotations_enabled(custom);
    lb->set_provider(p);
    // Matters to the GCP rows: with it set, a public load balancer must come out without the
    // `cloud.google.com/l4-rbs` annotation.
    lb->set_openshift(openshift);
  }
  return c;
}

apis::agent::ConnectionConfiguration TemplateConnection(const std::string& access,
                                                        std::vector<std::string> ranges = {}) {
  apis::agent::ConnectionConfiguration c;
  c.network_access = access;
  for (std::string& r : ranges)
    c.allowed_ips.push_back(apis::agent::AllowedIPRange{.cidr_block = r});
  // Set for every access, not just "custom", so a row can prove that these annotations stay out
  // when the capability does not allow them.
  c.load_balancer_svc_annotations = {{"custom/lb", "yes"}};
  return c;
}

// Each row is one combination of capability and connection, run on a new service so that rows
// cannot influence one another. All of them go through the operator family's resource, whose
// service name is what the AWS name and `azure-pls-name` annotations must carry.
TEST(EnrichServiceTemplateTest, ExposureByCapabilityProviderAndAccess) {
  const std::string access_key = apis::agent::AgentKey("network-access-type");
  const std::string aws = "service.beta.kubernetes.io/aws-load-balancer-";
  struct Case {
    const char* name;
    ::sentrel_stream::v1::NetworkingCapability capability;
    apis::agent::ConnectionConfiguration connection;
    const char* type;
    // Annotations that must be there (beside the access key), and keys
    // that must not.
    Annotations has;
    // Also shows which branch was not taken: the "custom" rows list the AWS type key because
    // provider annotations must not be mixed in for that access.
    std::vector<std::string> lacks;
    json::Json extra;  // expected definition extras; null: not checked
  } cases[] = {
      {"node ports win over load balancers",
       TemplateCapability(Exposure::kNodePort, ::sentrel_stream::v1::LoadBalancerProviderAWS),
       TemplateConnection("public"),
       "NodePort",
       {},
       {aws + "type"},
       json::Json::object()},
      {"neither sets the definition's type",
       TemplateCapability(Exposure::kNone, ::sentrel_stream::v1::LoadBalancerProviderAWS),
       TemplateConnection("public"),
       "",
       {},
       {aws + "type"},
       nullptr},
      {"AWS public",
       TemplateCapability(Exposure::kLoadBalancer, ::sentrel_stream::v1::LoadBalancerProviderAWS),
       TemplateConnection("public", {"1.2.3.0/24"}),
       "LoadBalancer",
       {{aws + "scheme", "internet-facing"},
        {aws + "name", "pg-1-rw-external"},
        {aws + "type", "external"},
        {aws + "nlb-target-type", "instance"}},
       {},
       {{"sessionAffinity", "ClientIP"},
        {"externalTrafficPolicy", "Local"},
        {"loadBalancerSourceRanges", {"1.2.3.0/24"}}}},
      {"AWS private",
       TemplateCapability(Exposure::kLoadBalancer, ::sentrel_stream::v1::LoadBalancerProviderAWS),
       TemplateConnection("private"),
       "LoadBalancer",
       {{aws + "scheme", "internal"}},
       {},
       nullptr},
      {"GCP public with regional backends",
       TemplateCapability(Exposure::kLoadBalancer, ::sentrel_stream::v1::LoadBalancerProviderGCP),
       TemplateConnection("public"),
       "LoadBalancer",
       {{"networking.gke.io/load-balancer-type", "External"},
        {"cloud.google.com/l4-rbs", "enabled"}},
       {},
       {{"sessionAffinity", "ClientIP"},
        {"externalTrafficPolicy", "Local"},
        {"allocateLoadBalancerNodePorts", true}}},
      {"GCP public on openshift",
       TemplateCapability(Exposure::kLoadBalancer, ::sentrel_stream::v1::LoadBalancerProviderGCP,
                          true),
       TemplateConnection("public"),
       "LoadBalancer",
       {{"networking.gke.io/load-balancer-type", "External"}},
       {"cloud.google.com/l4-rbs"},
       nullptr},
      {"GCP private",
       TemplateCapability(Exposure::kLoadBalancer, ::sentrel_stream::v1::LoadBalancerProviderGCP),
       TemplateConnection("private"),
       "LoadBalancer",
       {{"networking.gke.io/load-balancer-type", "Internal"}},
       {},
       nullptr},
      {"Azure private with ranges",
       TemplateCapability(Exposure::kLoadBalancer, ::sentrel_stream::v1::LoadBalancerProviderAzure),
       TemplateConnection("private", {"10.0.0.0/8"}),
       "LoadBalancer",
       {{"service.beta.kubernetes.io/azure-deny-all-except-load-balancer-source-ranges", "true"},
        {"service.beta.kubernetes.io/azure-load-balancer-internal", "true"},
        {"service.beta.kubernetes.io/azure-pls-create", "true"},
        {"service.beta.kubernetes.io/azure-pls-name", "pg-1-rw-external"}},
       {},
       nullptr},
      {"Azure public without ranges",
       TemplateCapability(Exposure::kLoadBalancer, ::sentrel_stream::v1::LoadBalancerProviderAzure),
       TemplateConnection("public"),
       "LoadBalancer",
       {{"service.beta.kubernetes.io/azure-load-balancer-internal", "false"}},
       {"service.beta.kubernetes.io/azure-deny-all-except-load-balancer-source-ranges",
        "service.beta.kubernetes.io/azure-pls-name"},
       nullptr},
      {"custom with custom annotations enabled",
       TemplateCapability(Exposure::kLoadBalancer, ::sentrel_stream::v1::LoadBalancerProviderAWS,
                          false, true),
       TemplateConnection("custom"),
       "LoadBalancer",
       {{"custom/lb", "yes"}},
       {aws + "type"},
       nullptr},
      {"custom without custom annotations",
       TemplateCapability(Exposure::kLoadBalancer, ::sentrel_stream::v1::LoadBalancerProviderAWS),
       TemplateConnection("custom"),
       "LoadBalancer",
       {},
       {"custom/lb", aws + "type"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apis::postgres::ManagedService service;
    service.service_template.metadata.name = "pg-1-rw-external";
    // An annotation no row expects, to show that old ones do not survive the call.
    service.service_template.metadata.annotations = {{"stale", "x"}};
    // A definition field the template already has. The AWS and GCP public rows expect it next to
    // `externalTrafficPolicy`, so enrichment has to add to the definition and not start it afresh.
    service.service_template.spec.extra = {{"sessionAffinity", "ClientIP"}};
    TqsServiceTemplateResource resource(&service);
    EnrichServiceTemplate(c.capability, c.connection, resource);
    const Annotations& got = service.service_template.metadata.annotations;
    EXPECT_EQ(got.at(access_key), c.connection.network_access);
    EXPECT_FALSE(got.contains("stale"));
    for (const auto& [key, value] : c.has) {
      // Must be the fatal form, as `at` on the next line would throw for a missing key. It leaves
      // the whole test, so later rows do not run.
      ASSERT_TRUE(got.contains(key)) << key;
      EXPECT_EQ(got.at(key), value) << key;
    }
    for (const std::string& key : c.lacks) EXPECT_FALSE(got.contains(key)) << key;
    EXPECT_EQ(service.service_template.spec.type, c.type);
    if (!c.extra.is_null() && !c.extra.empty()) {
      EXPECT_EQ(service.service_template.spec.extra, c.extra);
    }
  }
}

// Names in these templates are placeholders, so the AWS name annotation must hold the variable for
// the kind and not a real service name. The traffic policy depends on the kind as well: with the
// same private connection the proxy gets "Local", node and group services "Cluster".
TEST(EnrichServiceTemplateTest, MVKTemplatesNameTheirServiceByTemplateVariable) {
  struct Case {
    std::string_view kind;
    const char* name;
    const char* policy;
  } cases[] = {{kServiceTemplateMVKProxy, "{proxy_svc}", "Local"},
               {kServiceTemplateMVKNode, "{node_svc}", "Cluster"},
               {kServiceTemplateMVKGroup, "{group_svc}", "Cluster"}};
  for (const Case& c : cases) {
    apis::mvk::ServiceTemplate t;
    MvkServiceTemplateResource resource(c.kind, &t);
    EnrichServiceTemplate(
        TemplateCapability(Exposure::kLoadBalancer, ::sentrel_stream::v1::LoadBalancerProviderAWS),
        TemplateConnection("private"), resource);
    EXPECT_EQ(t.metadata.annotations.at("service.beta.kubernetes.io/aws-load-balancer-name"),
              c.name);
    EXPECT_EQ(t.spec.extra.at("externalTrafficPolicy"), c.policy);
    // First sight of the template: a change, but not of access.
    EXPECT_EQ(t.update_strategy, "patch");
  }
}

// The calls build on one another: each compares the request with the access and annotations the
// previous call left in `service`. Reordering them, or using a new service per step, would change
// what they prove.
TEST(EnrichServiceTemplateTest, UpdateStrategyFollowsWhatChanged) {
  const auto capability =
      TemplateCapability(Exposure::kLoadBalancer, ::sentrel_stream::v1::LoadBalancerProviderAWS);
  const std::string access_key = apis::agent::AgentKey("network-access-type");
  apis::postgres::ManagedService service;
  service.service_template.metadata.name = "svc";
  TqsServiceTemplateResource resource(&service);
  EnrichServiceTemplate(capability, TemplateConnection("private"), resource);
  EXPECT_EQ(service.update_strategy, "patch");

  // The same inputs again: nothing changes, the strategy stays as it was.
  service.update_strategy = "";
  // The whole service is compared, so the strategy must stay "" and the second pass must rebuild
  // exactly the annotations and definition of the first.
  apis::postgres::ManagedService before = service;
  EnrichServiceTemplate(capability, TemplateConnection("private"), resource);
  EXPECT_EQ(service, before);

  // The same access but a dropped annotation: patch.
  service.service_template.metadata.annotations["extra"] = "1";
  // The added key does not survive the call, since annotations are cut down to the access key and
  // rebuilt; that difference alone triggers the patch.
  EnrichServiceTemplate(capability, TemplateConnection("private"), resource);
  EXPECT_EQ(service.update_strategy, "patch");

  // Another access: replace.
  service.update_strategy = "";
  EnrichServiceTemplate(capability, TemplateConnection("public"), resource);
  EXPECT_EQ(service.update_strategy, "replace");
  EXPECT_EQ(service.service_template.metadata.annotations.at(access_key), "public");

  // Custom: always replace, even unchanged.
  EnrichServiceTemplate(capability, TemplateConnection("custom"), resource);
  // The call above went from "public" to "custom", which gives "replace" for the changed access
  // anyway. Clearing the strategy and repeating the request leaves "custom" itself as the sole
  // reason.
  service.update_strategy = "";
  EnrichServiceTemplate(capability, TemplateConnection("custom"), resource);
  EXPECT_EQ(service.update_strategy, "replace");
}

// Pins down how far the template gets before the throw: type and source ranges are already set
// when the provider is rejected, while the update strategy still holds its old value.
TEST(EnrichServiceTemplateTest, UnknownProviderFailsWithItsEnumName) {
  apis::postgres::ManagedService service;
  service.update_strategy = "keep";
  TqsServiceTemplateResource resource(&service);
  try {
    EnrichServiceTemplate(TemplateCapability(Exposure::kLoadBalancer,
                                             ::sentrel_stream::v1::LoadBalancerProviderUnknown),
                          TemplateConnection("public", {"1.1.1.1/32"}), resource);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unknown load balancer provider: LoadBalancerProviderUnknown");
  }
  EXPECT_EQ(service.service_template.spec.type, "LoadBalancer");
  EXPECT_EQ(service.service_template.spec.extra.at("loadBalancerSourceRanges"),
            json::Json({"1.1.1.1/32"}));
  EXPECT_EQ(service.update_strategy, "keep");
}

}  // namespace
}  // namespace sentrel::archapi::pgspec
