// The agent's own pod: name, namespace, UID, labels and annotations, read
// from the projected (Downward API) volume that the pod-injection webhook
// mounts into the injected container.
//
// Every call reads its file anew, so changes to labels and annotations are
// seen at once. The files are "name", "namespace", "uid" (one value each,
// surrounding white space removed) and "labels", "annotations": one entry a
// line, `key="value"`, split at the first "=", the value unquoted with the
// usual backslash escapes. A file that cannot be read, is not a regular file
// (a directory would otherwise read as empty), is longer than the limit or
// has a malformed line is an error; a failed map read returns no entries at
// all.
//
// Thread-safety: a fetcher holds only its directory; any thread may use it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

namespace sentrel::platform::kube::podmeta {

// The longest file read: the API server keeps a pod's annotations under
// 256 KiB, and the projected form at most quadruples them by escaping.
inline constexpr size_t kMaxPodMetaFileBytes = 2 << 20;

class PodMetaFetcher {
 public:
  explicit PodMetaFetcher(std::filesystem::path dir, size_t max_file_bytes = kMaxPodMetaFileBytes)
      : dir_(std::move(dir)), max_file_bytes_(max_file_bytes) {}

  // Each throws sentrel::Error when its file cannot be read or parsed.
  std::map<std::string, std::string> Annotations() const;
  std::map<std::string, std::string> Labels() const;
  std::string Name() const;
  std::string Namespace() const;
  std::string UID() const;

 private:
  std::map<std::string, std::string> ReadMap(const char* file) const;
  std::string ReadValue(const char* file) const;

  std::filesystem::path dir_;
  size_t max_file_bytes_;
};

// Parses the `key="value"` lines of a projected map file.
std::map<std::string, std::string> ParseProjectedMap(const std::string& text);

}  // namespace sentrel::platform::kube::podmeta
