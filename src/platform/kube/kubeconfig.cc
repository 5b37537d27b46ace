#include "platform/kube/kubeconfig.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/file.h"
#include "base/text.h"
#include "base/yaml.h"
#include "log/log.h"
#include "platform/kube/in_cluster_config.h"

namespace sentrel::platform::kube {
namespace {

using json::Json;

// Plain YAML scalars may resolve to numbers or booleans (a token of digits);
// every kubeconfig value read here is text.
std::string Text(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_primitive()) return it->dump();
  throw ConfigError(fmt::format("kubeconfig key {} is not a text", key));
}

bool Flag(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return it->get<std::string>() == "true";
  throw ConfigError(fmt::format("kubeconfig key {} is not a boolean", key));
}

// The `field` member of the entry named `name` in the list `list`.
const Json& Named(const Json& root, const char* list, const char* field, const std::string& name) {
  static const Json kNull;
  auto it = root.find(list);
  if (it != root.end() && it->is_array()) {
    for (const Json& entry : *it) {
      if (entry.is_object() && Text(entry, "name") == name) {
        auto f = entry.find(field);
        return f == entry.end() ? kNull : *f;
      }
    }
  }
  throw ConfigError(fmt::format("kubeconfig has no {} named {}", field, Quote(name)));
}

std::string DecodeBase64(std::string_view text, const char* key) {
  auto data = sentrel::DecodeBase64(text);
  if (!data) throw ConfigError(fmt::format("kubeconfig key {} is not valid base64", key));
  return *data;
}

std::filesystem::path Resolve(const std::filesystem::path& base_dir, const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative() && !base_dir.empty()) p = base_dir / p;
  return p;
}

// The YAML reader takes no more than this of the kubeconfig; certificate
// and key files are a few kilobytes.
constexpr size_t kMaxKubeconfigBytes = kYamlMaxInputBytes;
constexpr size_t kMaxMaterialBytes = 1 << 20;

std::string ReadFile(const std::filesystem::path& path, const char* what, size_t max_bytes) {
  try {
    return ReadFileWithin(path.string(), max_bytes);
  } catch (const Error& e) {
    throw ConfigError(fmt::format("failed to read {}: {}", what, e.what()));
  }
}

// The `-data` form or the file form of one item.
std::string Material(const Json& object, const char* file_key, const char* data_key,
                     const std::filesystem::path& base_dir, const char* what) {
  std::string data = Text(object, data_key);
  if (!data.empty()) return DecodeBase64(data, data_key);
  std::string file = Text(object, file_key);
  if (!file.empty()) return ReadFile(Resolve(base_dir, file), what, kMaxMaterialBytes);
  return "";
}

}  // namespace

std::filesystem::path DefaultKubeconfigPath() {
  if (const char* env = std::getenv("KUBECONFIG"); env != nullptr && *env != '\0') {
    std::string_view list(env);
    return std::filesystem::path(std::string(list.substr(0, list.find(':'))));
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / ".kube" / "config";
}

RestConfig DefaultRestConfig() {
  if (const char* env = std::getenv("KUBECONFIG"); env != nullptr && *env != '\0') {
    return ConfigFromKubeconfig();
  }
  try {
    return InClusterConfig();
  } catch (const NotInClusterError&) {
    std::filesystem::path path = DefaultKubeconfigPath();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      throw ConfigError(
          "unable to find Kubernetes connection settings: not in a cluster, $KUBECONFIG unset and "
          "no " +
          path.string());
    }
    return ConfigFromKubeconfig({.path = path});
  }
}

RestConfig ConfigFromKubeconfig(const KubeconfigOptions& options) {
  std::filesystem::path path = options.path.empty() ? DefaultKubeconfigPath() : options.path;
  std::string text = ReadFile(path, "kubeconfig", kMaxKubeconfigBytes);
  try {
    return ConfigFromKubeconfigText(text, path.parent_path(), options.context);
  } catch (const ConfigError& e) {
    throw ConfigError(fmt::format("invalid kubeconfig {}: {}", path.string(), e.what()));
  }
}

RestConfig ConfigFromKubeconfigText(std::string_view yaml, const std::filesystem::path& base_dir,
                                    std::string_view context_name) {
  Json root;
  try {
    root = YamlToJson(yaml);
  } catch (const std::exception& e) {
    throw ConfigError(fmt::format("failed to parse kubeconfig: {}", e.what()));
  }
  if (!root.is_object()) throw ConfigError("kubeconfig is not a mapping");

  std::string name(context_name);
  if (name.empty()) name = Text(root, "current-context");
  if (name.empty()) throw ConfigError("kubeconfig has no current-context");
  const Json& context = Named(root, "contexts", "context", name);
  std::string cluster_name = Text(context, "cluster");
  std::string user_name = Text(context, "user");
  if (cluster_name.empty()) {
    throw ConfigError(fmt::format("context {} names no cluster", Quote(name)));
  }
  const Json& cluster = Named(root, "clusters", "cluster", cluster_name);

  RestConfig config;
  config.default_namespace = Text(context, "namespace");
  config.host = Text(cluster, "server");
  if (config.host.empty()) {
    throw ConfigError(fmt::format("cluster {} has no server", Quote(cluster_name)));
  }
  while (config.host.size() > 1 && config.host.back() == '/') config.host.pop_back();
  config.ca_pem = Material(cluster, "certificate-authority", "certificate-authority-data", base_dir,
                           "certificate authority");
  config.insecure_skip_tls_verify = Flag(cluster, "insecure-skip-tls-verify");
  if (config.insecure_skip_tls_verify) {
    if (!config.ca_pem.empty()) {
      throw ConfigError(
          fmt::format("cluster {}: a certificate authority and insecure-skip-tls-verify exclude "
                      "each other",
                      Quote(cluster_name)));
    }
    log::Warn()
        .Str("cluster", cluster_name)
        .Str("server", config.host)
        .Msg("kubeconfig disables verification of the API server's certificate");
  }

  if (!user_name.empty()) {
    const Json& user = Named(root, "users", "user", user_name);
    if (user.is_object()) {
      for (const char* unsupported : {"exec", "auth-provider", "username", "password"}) {
        if (user.contains(unsupported)) {
          throw ConfigError(fmt::format("user {} uses {}, which is not supported", Quote(user_name),
                                        unsupported));
        }
      }
    }
    std::string token_file = Text(user, "tokenFile");
    std::string token = Text(user, "token");
    if (!token_file.empty()) {
      auto source = std::make_shared<TokenFile>(Resolve(base_dir, token_file));
      source->Token();
      config.token = std::move(source);
    } else if (!token.empty()) {
      config.token = StaticToken(std::move(token));
    }
    config.client_cert_pem = Material(user, "client-certificate", "client-certificate-data",
                                      base_dir, "client certificate");
    config.client_key_pem = Material(user, "client-key", "client-key-data", base_dir, "client key");
    if (config.client_cert_pem.empty() != config.client_key_pem.empty()) {
      throw ConfigError(fmt::format("user {} needs both a client certificate and a client key",
                                    Quote(user_name)));
    }
  }
  return config;
}

}  // namespace sentrel::platform::kube
