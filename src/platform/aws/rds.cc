#include "platform/aws/rds.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <set>

#include "base/error.h"
#include "platform/aws/xml.h"

namespace sentrel::platform::aws {
namespace {

constexpr char kRdsVersion[] = "2014-10-31";

std::optional<std::string> RdsOptText(const XmlNode& node, std::string_view name) {
  const XmlNode* c = node.Child(name);
  if (c == nullptr) return std::nullopt;
  return c->text;
}

int64_t RdsInt(const XmlNode& node, std::string_view name) {
  const XmlNode* c = node.Child(name);
  if (c == nullptr) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(c->text.data(), c->text.data() + c->text.size(), v);
  if (ec != std::errc() || end != c->text.data() + c->text.size()) {
    throw Error(fmt::format("rds answer has an invalid {}", name));
  }
  return v;
}

std::vector<RdsTag> RdsTags(const XmlNode& node) {
  std::vector<RdsTag> out;
  if (const XmlNode* list = node.Child("TagList")) {
    for (const XmlNode* tag : list->Children("Tag")) {
      out.push_back({RdsOptText(*tag, "Key"), RdsOptText(*tag, "Value")});
    }
  }
  return out;
}

DBInstance InstanceFrom(const XmlNode& n) {
  DBInstance out;
  out.identifier = n.ChildText("DBInstanceIdentifier");
  out.arn = n.ChildText("DBInstanceArn");
  out.status = n.ChildText("DBInstanceStatus");
  out.allocated_storage = RdsInt(n, "AllocatedStorage");
  out.engine = n.ChildText("Engine");
  out.engine_version = n.ChildText("EngineVersion");
  if (const XmlNode* e = n.Child("Endpoint")) {
    RdsEndpoint ep;
    ep.address = RdsOptText(*e, "Address");
    ep.hosted_zone_id = RdsOptText(*e, "HostedZoneId");
    if (e->Child("Port") != nullptr) ep.port = RdsInt(*e, "Port");
    out.endpoint = ep;
  }
  out.availability_zone = RdsOptText(n, "AvailabilityZone");
  out.secondary_availability_zone = RdsOptText(n, "SecondaryAvailabilityZone");
  out.instance_class = n.ChildText("DBInstanceClass");
  out.db_name = n.ChildText("DBName");
  out.master_username = n.ChildText("MasterUsername");
  out.tags = RdsTags(n);
  return out;
}

DBCluster ClusterFrom(const XmlNode& n) {
  DBCluster out;
  out.identifier = n.ChildText("DBClusterIdentifier");
  out.arn = n.ChildText("DBClusterArn");
  out.status = n.ChildText("Status");
  out.allocated_storage = RdsInt(n, "AllocatedStorage");
  out.engine = n.ChildText("Engine");
  out.engine_version = n.ChildText("EngineVersion");
  out.endpoint = n.ChildText("Endpoint");
  if (const XmlNode* zones = n.Child("AvailabilityZones")) {
    for (const XmlNode* z : zones->Children("AvailabilityZone"))
      out.availability_zones.push_back(z->text);
  }
  out.instance_class = n.ChildText("DBClusterInstanceClass");
  out.tags = RdsTags(n);
  return out;
}

// Calls `action` page by page, handing each page's result element to
// `visit`, until the answer carries no marker.
void RdsPages(const Context& ctx, const Session& session, int max_pages, const char* action,
              const std::function<void(const XmlNode&)>& visit) {
  std::string marker;
  std::set<std::string> seen;
  for (int page = 0;; ++page) {
    if (page >= max_pages) {
      throw Error(fmt::format("{} did not end after {} pages", action, max_pages));
    }
    std::vector<std::pair<std::string, std::string>> params = {{"Action", action},
                                                               {"Version", kRdsVersion}};
    if (!marker.empty()) params.emplace_back("Marker", marker);
    http::ClientRequest request;
    request.method = "POST";
    request.url = session.Endpoint("rds") + "/";
    request.headers.emplace_back("Content-Type",
                                 "application/x-www-form-urlencoded; charset=utf-8");
    request.body = FormEncode(params);
    XmlNode root = ParseXml(session.Send(ctx, "rds", std::move(request)).body);
    const XmlNode* result = root.Child(std::string(action) + "Result");
    if (result == nullptr) throw Error(fmt::format("{} answer has no result", action));
    visit(*result);
    marker = result->ChildText("Marker");
    if (marker.empty()) return;
    if (!seen.insert(marker).second) {
      throw Error(fmt::format("{} returned a marker it had returned before", action));
    }
  }
}

}  // namespace

std::vector<DBInstance> RdsClient::DescribeDBInstances(const Context& ctx) const {
  std::vector<DBInstance> out;
  RdsPages(ctx, session_, max_pages_, "DescribeDBInstances", [&](const XmlNode& result) {
    if (const XmlNode* list = result.Child("DBInstances")) {
      for (const XmlNode* n : list->Children("DBInstance")) out.push_back(InstanceFrom(*n));
    }
  });
  return out;
}

std::vector<DBCluster> RdsClient::DescribeDBClusters(const Context& ctx) const {
  std::vector<DBCluster> out;
  RdsPages(ctx, session_, max_pages_, "DescribeDBClusters", [&](const XmlNode& result) {
    if (const XmlNode* list = result.Child("DBClusters")) {
      for (const XmlNode* n : list->Children("DBCluster")) out.push_back(ClusterFrom(*n));
    }
  });
  return out;
}

}  // namespace sentrel::platform::aws
