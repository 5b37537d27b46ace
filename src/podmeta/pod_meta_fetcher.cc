/*
 * Reads pod metadata from small files in the directory dir_, afresh on each call. Map files go
 * through ReadFile and ParseProjectedMap, which wants a key, an equals sign and a value Unquote
 * accepts on each line; single-value files are only trimmed. A file that can't be opened, or a
 * line that can't be split or unquoted, raises Error.
 */
#include "podmeta/pod_meta_fetcher.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "base/text.h"

namespace sentrel::podmeta {

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets failbit on text alone, so it returns an empty string.
  if (in.bad()) throw Error(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  return text.str();
}

}  // namespace

std::map<std::string, std::string> ParseProjectedMap(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The first '=' splits, so values may contain more; an empty line throws.
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      throw Error(fmt::format("invalid projected volume line: bad split {}", line));
    }
    std::optional<std::string> value = Unquote(std::string_view(line).substr(eq + 1));
    if (!value) throw Error(fmt::format("invalid projected volume line: bad value {}", line));
    // A repeated key keeps its last value.
    out[line.substr(0, eq)] = std::move(*value);
  }
  return out;
}

std::map<std::string, std::string> PodMetaFetcher::ReadMap(const char* file) const {
  return ParseProjectedMap(ReadFile(dir_ / file));
}

std::string PodMetaFetcher::ReadValue(const char* file) const {
  return std::string(TrimSpace(ReadFile(dir_ / file)));
}

std::map<std::string, std::string> PodMetaFetcher::Annotations() const {
  return ReadMap("annotations");
}
std::map<std::string, std::string> PodMetaFetcher::Labels() const { return ReadMap("labels"); }
std::string PodMetaFetcher::Name() const { return ReadValue("name"); }
std::string PodMetaFetcher::Namespace() const { return ReadValue("namespace"); }
std::string PodMetaFetcher::UID() const { return ReadValue("uid"); }

}  // namespace sentrel::podmeta
