// Configuration of a client from a kubeconfig file.
//
// Supported: the current context (or a named one) with its cluster, user and
// namespace; the cluster's `server`, `certificate-authority` (file) or
// `certificate-authority-data`, and `insecure-skip-tls-verify` (honoured only
// when the file sets it, and logged as a warning); users with `token`,
// `tokenFile` (read again when it changes; wins over `token`), or
// `client-certificate`/`client-key` (files or `-data`). Relative file paths
// are relative to the kubeconfig's directory. Users with credential plugins,
// auth providers or basic authentication are refused.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/kube/rest_config.h"

namespace sentrel::platform::kube {

struct KubeconfigOptions {
  // Empty: DefaultKubeconfigPath().
  std::filesystem::path path;
  // Empty: the file's current-context.
  std::string context;
};

// The first entry of $KUBECONFIG when set, else $HOME/.kube/config.
std::filesystem::path DefaultKubeconfigPath();

// Throws ConfigError naming what is missing or invalid.
RestConfig ConfigFromKubeconfig(const KubeconfigOptions& options = {});

// The same for a kubeconfig's text; relative paths are resolved against
// `base_dir`.
RestConfig ConfigFromKubeconfigText(std::string_view yaml, const std::filesystem::path& base_dir,
                                    std::string_view context = {});

// The connection settings of a process that may run in a pod or beside a
// cluster, in this order: the kubeconfig named by $KUBECONFIG when set, the
// pod's service account (in_cluster_config.h) when its environment is set,
// else $HOME/.kube/config when that file exists. Throws ConfigError when none
// applies or the one chosen is unusable.
RestConfig DefaultRestConfig();

}  // namespace sentrel::platform::kube
