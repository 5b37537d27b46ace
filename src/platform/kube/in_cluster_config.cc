/*
 * Builds the client configuration of a pod from its environment and its mounted service-account
 * files. Address, token and CA are required and their absence throws, while the namespace file may
 * be missing.
 */
#include "platform/kube/in_cluster_config.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/file.h"

namespace sentrel::platform::kube {
namespace {

// A variable set to the empty string counts as unset.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The CA bundle and the namespace name of the service-account volume.
constexpr size_t kMaxFileBytes = 1 << 20;

}  // namespace

RestConfig InClusterConfig(const InClusterOptions& options) {
  // An option that is set wins even when empty: host "" is not replaced from the environment and
  // ends in the exception below.
  std::optional<std::string> host = options.host ? options.host : Env("KUBERNETES_SERVICE_HOST");
  std::optional<std::string> port = options.port ? options.port : Env("KUBERNETES_SERVICE_PORT");
  if (!host || !port || host->empty() || port->empty()) {
    throw NotInClusterError(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  RestConfig config;
  // An IPv6 service address needs brackets in a URL.
  bool ipv6 = host->find(':') != std::string::npos;
  config.host = fmt::format("https://{}{}{}:{}", ipv6 ? "[" : "", *host, ipv6 ? "]" : "", *port);

  auto token = std::make_shared<TokenFile>(options.token_path);
  token->Token();  // fails now, not on the first request
  config.token = std::move(token);

  try {
    config.ca_pem = ReadFileWithin(options.ca_path.string(), kMaxFileBytes);
  } catch (const Error& e) {
    throw ConfigError(fmt::format("failed to read the cluster CA certificate: {}", e.what()));
  }
  // An empty bundle is refused here, where the message can still name the file.
  if (config.ca_pem.empty()) {
    throw ConfigError(fmt::format("failed to read the cluster CA certificate: {} is empty",
                                  options.ca_path.string()));
  }

  // Without the file the client has no default namespace.
  std::string ns;
  // Only a failure to open is tolerated, so that handler has to stand before the general one,
  // which reports any other read error.
  try {
    ns = ReadFileWithin(options.namespace_path.string(), kMaxFileBytes);
  } catch (const FileOpenError&) {
  } catch (const Error& e) {
    throw ConfigError(fmt::format("failed to read the namespace file: {}", e.what()));
  }
  while (!ns.empty() && std::isspace(static_cast<unsigned char>(ns.back()))) ns.pop_back();
  // Trailing whitespace is gone by now, so a file holding "default\n" gives "default".
  config.default_namespace = std::move(ns);
  return config;
}

}  // namespace sentrel::platform::kube
