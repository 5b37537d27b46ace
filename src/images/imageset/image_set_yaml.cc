// The YAML form of image sets. The records go through the field-table codec
// (this file holds its instantiation for Image). YAML is read with base's
// bounded reader, plain scalars kept as texts ("16.10" is a version, not a
// number), and written here rather than with the configuration's writer
// because image fields keep their declared order.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "base/text.h"
#include "base/yaml.h"
#include "images/imageset/gzip.h"
#include "images/imageset/image_set.h"

namespace sentrel::images::imageset {
namespace {

using json::Json;
using ImageMap = std::map<ImageType, std::vector<Image>>;

// ---- reading ------------------------------------------------------------------------------

// Stored sets may hold tens of thousands of images (some 30 nodes each), so
// the limits are wider than those of configuration files; a tree of a
// million nodes takes about 75 MB while it is built. Plain scalars stay
// texts (the codec's lenient mode turns them into the numbers and booleans
// the records declare) and only the YAML null forms are null.
constexpr YamlLimits kImageSetYamlLimits{
    .max_input_bytes = kMaxDecompressedSize,
    .max_depth = kYamlMaxDepth,
    .max_nodes = 1'000'000,
    .max_text_bytes = kMaxDecompressedSize,
};

ImageMap DecodeYaml(const std::string& text) {
  Json tree = YamlToJson(text, {.scalars = YamlScalars::kTexts, .limits = kImageSetYamlLimits});
  ImageMap out;
  if (tree.is_null()) return out;
  json::DecodeOptions options;
  options.weak_types = true;
  json::DecodeInto(tree, out, options);
  return out;
}

// ---- writing ------------------------------------------------------------------------------

bool IsWordStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsWordChar(char c) {
  return IsWordStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '/' || c == '@' || c == '+' ||
         c == '-';
}

// Words that YAML readers resolve to booleans, null or special numbers.
constexpr std::string_view kSpecialWords[] = {
    "y",    "Y",    "yes",   "Yes",   "YES",   "n",    "N",    "no",   "No",   "NO",  "true",
    "True", "TRUE", "false", "False", "FALSE", "on",   "On",   "ON",   "off",  "Off", "OFF",
    "null", "Null", "NULL",  ".inf",  ".Inf",  ".INF", ".nan", ".NaN", ".NAN",
};

// Texts that a YAML reader would take for something else are quoted; RFC
// 3339 times stay plain so that readers see timestamps. Linear in the
// length: these texts come from registries and the server.
bool PlainSafe(const std::string& s) {
  if (ParseRFC3339Time(s)) return true;
  if (s.empty() || !IsWordStart(s[0])) return false;
  for (char c : s) {
    if (!IsWordChar(c)) return false;
  }
  for (std::string_view special : kSpecialWords) {
    if (s == special) return false;
  }
  return true;
}

std::string Scalar(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return PlainSafe(s) ? s
                        : JsonQuotedToYaml(v.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  if (v.is_null()) return "null";
  return v.dump();
}

bool Inline(const Json& v) { return !(v.is_structured() && !v.empty()); }

std::string InlineText(const Json& v) {
  return v.is_object() ? "{}" : v.is_array() ? "[]" : Scalar(v);
}

void WriteValue(std::string& out, const Json& v, int indent);

std::string Key(const std::string& k) {
  return PlainSafe(k) ? k : JsonQuotedToYaml(Json(k).dump());
}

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
  // One byte past the limit is enough to refuse, so a larger (or endless)
  // source costs no more than the limit.
  constexpr size_t kLimit = kImageSetYamlLimits.max_input_bytes;
  constexpr size_t kChunk = 1 << 16;
  std::string text;
  while (text.size() <= kLimit) {
    const size_t have = text.size();
    const size_t want = std::min(kChunk, kLimit + 1 - have);
    text.resize(have + want);
    reader.read(text.data() + have, static_cast<std::streamsize>(want));
    text.resize(have + static_cast<size_t>(reader.gcount()));
    if (text.size() < have + want) break;
  }
  if (reader.bad()) throw Error("failed to read imageset");
  if (text.size() > kLimit) {
    throw Error(fmt::format("imageset is larger than the limit of {} bytes", kLimit));
  }
  ImageSet set;
  set.images = DecodeYaml(text);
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
  // Read as every file named from outside is: a FIFO or a device there is
  // refused instead of holding the caller or filling the memory.
  std::string text = ReadFileWithin(resolved.string(), kImageSetYamlLimits.max_input_bytes);
  ImageSet set;
  set.images = DecodeYaml(text);
  return set;
}

}  // namespace sentrel::images::imageset
