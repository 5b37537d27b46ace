/*
 * Reads a pod's metadata from the files of a mounted directory. Single values pass through
 * ReadValue, which trims them, and maps through ReadMap, which hands the text to
 * ParseProjectedMap; both take the size limit into ReadFile. Nothing is kept between calls, so two
 * calls may see different states of the volume.
 */
#include "platform/kube/podmeta/pod_meta_fetcher.h"

#include <fmt/format.h>

#include <sstream>

#include "base/error.h"
#include "base/file.h"
#include "base/text.h"

namespace sentrel::platform::kube::podmeta {

namespace {

// The volume's files are symbolic links into the kubelet's current data
// directory; what they point at must be a regular file (ReadFileWithin
// follows the links and refuses the rest).
std::string ReadFile(const std::filesystem::path& path, size_t max_bytes) {
  return ReadFileWithin(path.string(), max_bytes);
}

}  // namespace

// A final newline adds no entry, but an empty line between others has no "=" and throws. When a
// key occurs twice, the later line wins.
std::map<std::string, std::string> ParseProjectedMap(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      throw Error(fmt::format("invalid projected volume line: bad split {}", line));
    }
    std::optional<std::string> value = Unquote(std::string_view(line).substr(eq + 1));
    if (!value) throw Error(fmt::format("invalid projected volume line: bad value {}", line));
    out[line.substr(0, eq)] = std::move(*value);
  }
  return out;
}

std::map<std::string, std::string> PodMetaFetcher::ReadMap(const char* file) const {
  return ParseProjectedMap(ReadFile(dir_ / file, max_file_bytes_));
}

std::string PodMetaFetcher::ReadValue(const char* file) const {
  // The copy is made within this expression, while the text returned by ReadFile still exists.
  return std::string(TrimSpace(ReadFile(dir_ / file, max_file_bytes_)));
}

std::map<std::string, std::string> PodMetaFetcher::Annotations() const {
  return ReadMap("annotations");
}
std::map<std::string, std::string> PodMetaFetcher::Labels() const { return ReadMap("labels"); }
std::string PodMetaFetcher::Name() const { return ReadValue("name"); }
std::string PodMetaFetcher::Namespace() const { return ReadValue("namespace"); }
std::string PodMetaFetcher::UID() const { return ReadValue("uid"); }

}  // namespace sentrel::platform::kube::podmeta
