// The YAML form of image sets. The records go through the field-table codec
// (this file holds its instantiation for Image); YAML is read and written
// here rather than with the configuration's helpers because image fields
// keep their declared order and plain scalars must stay texts ("16.10" is a
// version, not a number).
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/text.h"
#include "imageset/gzip.h"
#include "imageset/image_set.h"
#include "log/log.h"

namespace sentrel::imageset {
namespace {

using json::Json;
using ImageMap = std::map<ImageType, std::vector<Image>>;

// ---- reading ------------------------------------------------------------------------------

// Bounds of reading a set. Image sets nest five levels (type, list, image,
// list, text); aliases may repeat a node, so the expanded document is
// bounded too, which keeps a small text (a node that aliases itself, or
// aliases of aliases) from expanding without end.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxNodes = size_t{1} << 20;

[[noreturn]] void Refuse(const YAML::Node& node, const std::string& problem) {
  throw Error(fmt::format("yaml: line {}: {}", node.Mark().line + 1, problem));
}

const std::string& Text(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  if (!IsValidUTF8(s)) Refuse(node, "invalid UTF-8");
  return s;
}

// Plain scalars stay texts (the codec's lenient mode turns them into the
// numbers and booleans the records declare); only the YAML null forms are
// null. Keys are texts.
Json FromYaml(const YAML::Node& node, int depth, size_t& nodes) {
  if (depth > kMaxDepth) Refuse(node, fmt::format("nested deeper than {} levels", kMaxDepth));
  if (++nodes > kMaxNodes) Refuse(node, fmt::format("more than {} nodes", kMaxNodes));
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& s = Text(node);
      if (node.Tag() != "!" && (s == "~" || s == "null" || s == "Null" || s == "NULL")) {
        return nullptr;
      }
      return s;
    }
    case YAML::NodeType::Sequence: {
      Json a = Json::array();
      for (const auto& e : node) a.push_back(FromYaml(e, depth + 1, nodes));
      return a;
    }
    case YAML::NodeType::Map: {
      Json o = Json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) Refuse(kv.first, "a key that is not a text");
        o[Text(kv.first)] = FromYaml(kv.second, depth + 1, nodes);
      }
      return o;
    }
  }
  return nullptr;
}

ImageMap DecodeYaml(const std::string& text) {
  YAML::Node node;
  try {
    node = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  size_t nodes = 0;
  Json tree = FromYaml(node, 0, nodes);
  ImageMap out;
  if (tree.is_null()) return out;
  json::DecodeOptions options;
  options.weak_types = true;
  json::DecodeInto(tree, out, options);
  return out;
}

// ---- writing ------------------------------------------------------------------------------

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "2006-01-02T15:04:05[.fraction](Z|+07:00)" by its shape alone.
bool LooksLikeTime(std::string_view s) {
  auto digits = [&](size_t pos, size_t n) {
    if (pos + n > s.size()) return false;
    for (size_t k = 0; k < n; ++k) {
      if (!IsDigit(s[pos + k])) return false;
    }
    return true;
  };
  auto at = [&](size_t pos, char c) { return pos < s.size() && s[pos] == c; };
  if (!(digits(0, 4) && at(4, '-') && digits(5, 2) && at(7, '-') && digits(8, 2) && at(10, 'T') &&
        digits(11, 2) && at(13, ':') && digits(14, 2) && at(16, ':') && digits(17, 2))) {
    return false;
  }
  size_t i = 19;
  if (at(i, '.')) {
    size_t start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  std::string_view zone = s.substr(i);
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                         digits(i + 1, 2) && zone[3] == ':' && digits(i + 4, 2));
}

// A letter or "_", then letters, digits and "_./@+-".
bool IsPlainWord(std::string_view s) {
  if (s.empty() || !(IsLetter(s[0]) || s[0] == '_')) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return IsLetter(c) || IsDigit(c) ||
           std::string_view("_./@+-").find(c) != std::string_view::npos;
  });
}

// Texts that a YAML reader would take for something else are quoted; RFC
// 3339 times stay plain so that readers see timestamps. Checked by hand:
// the texts may be long, and a regular expression would recurse per
// character.
bool PlainSafe(const std::string& s) {
  static const std::set<std::string_view> kSpecial = {
      "y",    "Y",    "yes",   "Yes",   "YES",   "n",    "N",    "no",   "No",  "NO",  "true",
      "True", "TRUE", "false", "False", "FALSE", "on",   "On",   "ON",   "off", "Off", "OFF",
      "null", "Null", "NULL",  ".inf",  ".Inf",  ".INF", ".nan", ".NaN", ".NAN"};
  if (LooksLikeTime(s)) return true;
  return IsPlainWord(s) && !kSpecial.contains(s);
}

std::string Scalar(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return PlainSafe(s) ? s : v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  if (v.is_null()) return "null";
  return v.dump();
}

bool Inline(const Json& v) { return !(v.is_structured() && !v.empty()); }

std::string InlineText(const Json& v) {
  return v.is_object() ? "{}" : v.is_array() ? "[]" : Scalar(v);
}

void WriteValue(std::string& out, const Json& v, int indent);

std::string Key(const std::string& k) { return PlainSafe(k) ? k : Json(k).dump(); }

// YAML readers take implicit keys of at most 1024 characters; longer ones
// are written as explicit keys ("? key" and ": value" on the next line).
constexpr size_t kMaxImplicitKey = 1024;

void WriteObject(std::string& out, const Json& v, int indent, bool first_on_dash_line) {
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!(first && first_on_dash_line)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    std::string key = Key(it.key());
    if (key.size() > kMaxImplicitKey) {
      out += "? " + key + "\n";
      out.append(static_cast<size_t>(indent), ' ');
    } else {
      out += key;
    }
    if (Inline(it.value())) {
      out += ": " + InlineText(it.value()) + "\n";
    } else {
      out += ":\n";
      WriteValue(out, it.value(), indent + 4);
    }
  }
}

void WriteValue(std::string& out, const Json& v, int indent) {
  if (v.is_object()) {
    WriteObject(out, v, indent, false);
    return;
  }
  for (const auto& e : v) {
    out.append(static_cast<size_t>(indent), ' ');
    out += "-";
    if (Inline(e)) {
      out += " " + InlineText(e) + "\n";
    } else if (e.is_object()) {
      out += " ";
      WriteObject(out, e, indent + 2, true);
    } else {
      out += "\n";
      WriteValue(out, e, indent + 2);
    }
  }
}

std::string ToYaml(const ImageMap& images) {
  Json tree = json::Encode(images);  // types sorted, fields in declared order
  if (Inline(tree)) return InlineText(tree) + "\n";
  std::string out;
  WriteValue(out, tree, 0);
  return out;
}

}  // namespace

std::string ImageSet::Marshal() const {
  std::string yaml;
  try {
    yaml = ToYaml(images);
  } catch (const std::exception&) {
    throw Wrap("failed to marshal imageset");
  }
  std::string compressed;
  try {
    compressed = Compress(yaml);
  } catch (const std::exception&) {
    throw Wrap("failed to compress yaml");
  }
  return EncodeBase64(compressed);
}

void UnmarshalImageSet(std::string_view data, ImageSet* set) {
  if (set == nullptr) throw Error("cannot unmarshal into nil imageset");
  if (data.empty()) return;
  auto compressed = DecodeBase64(data);
  if (!compressed) throw Error("failed to decode base64: illegal base64 data");
  std::string yaml;
  try {
    yaml = Decompress(*compressed);
  } catch (const std::exception&) {
    throw Wrap("failed to decompress yaml");
  }
  for (auto& [type, list] : DecodeYaml(yaml)) set->images[type] = std::move(list);
}

ImageSet ParseImageset(std::istream& reader) {
  std::stringstream buffer;
  buffer << reader.rdbuf();
  if (reader.bad()) throw Error("failed to read imageset");
  ImageSet set;
  set.images = DecodeYaml(buffer.str());
  return set;
}

ImageSet ParseImagesetFromFile(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      throw Error(fmt::format("imageset does not exist at expected path {}", path));
    }
    throw Error(fmt::format("lstat {}: {}", path, ec.message()));
  }
  if (fs::is_directory(resolved, ec)) throw Error(fmt::format("read {}: is a directory", path));
  std::ifstream file(resolved, std::ios::binary);
  if (!file) throw Error(fmt::format("open {}: {}", resolved.string(), std::strerror(errno)));
  // On a failure the stream closes as it goes out of scope.
  ImageSet set = ParseImageset(file);
  file.clear();
  file.close();
  if (file.fail()) log::Warn().Err("close failed").Msg("failed to close imageset file");
  return set;
}

}  // namespace sentrel::imageset
