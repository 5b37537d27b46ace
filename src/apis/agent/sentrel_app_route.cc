#include "apis/agent/sentrel_app_route.h"

#include <fmt/format.h>

#include "apis/agent/conditions.h"
#include "apis/agent/register.h"

namespace sentrel::apis::agent {

namespace meta = platform::kube::meta;

std::string RouteFinalizer() { return AgentKey("sentrelapproute-finalizer"); }

std::string SentrelAppRoute::GetRouteServiceName() const {
  return fmt::format("{}-{}-svc", metadata.name, spec.service_name);
}

std::string SentrelAppRoute::GetAppRouteName() const {
  return fmt::format("{}-{}-ar", metadata.name, spec.service_name);
}

void SentrelAppRoute::SetCondition(std::string_view type, std::string_view condition_status,
                                   std::string_view reason, std::string_view message,
                                   const Clock& clock) {
  agent::SetCondition(status.conditions, type, condition_status, reason, message, clock);
}

meta::Condition* SentrelAppRoute::GetCondition(std::string_view type) {
  return agent::GetCondition(status.conditions, type);
}

bool SentrelAppRoute::HasFinalizer() const {
  return meta::ContainsFinalizer(metadata, RouteFinalizer());
}
void SentrelAppRoute::AddFinalizer() { meta::AddFinalizer(metadata, RouteFinalizer()); }
void SentrelAppRoute::RemoveFinalizer() { meta::RemoveFinalizer(metadata, RouteFinalizer()); }

void SentrelAppRoute::SetConnectionInfo(std::string host, int32_t port, std::string url,
                                        std::string protocol) {
  status.connection_info = RouteConnectionInfo{.host = std::move(host),
                                               .port = port,
                                               .url = std::move(url),
                                               .protocol = std::move(protocol)};
}

std::string SentrelAppRoute::GetConnectionString() const {
  if (!status.connection_info) return {};
  const RouteConnectionInfo& info = *status.connection_info;
  if (!info.url.empty()) return info.url;
  if (info.host.empty() || info.port <= 0) return {};
  // "host:port" cannot be split again when the host holds colons itself.
  if (info.host.find(':') != std::string::npos && !info.host.starts_with('['))
    return fmt::format("[{}]:{}", info.host, info.port);
  return fmt::format("{}:{}", info.host, info.port);
}

AppRouteConnectionStatus SentrelAppRoute::ToAppRouteStatus() const {
  return AppRouteConnectionStatus{
      .service_name = spec.service_name,
      .display_name = spec.display_name,
      .state = status.state,
      .connect_role = spec.connect_role,
      .connection_info = status.connection_info,
  };
}

}  // namespace sentrel::apis::agent
