// The definition files compiled into the program (embed/*.yaml of this
// directory, generated into a source file by the build).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace sentrel::metrics::pgexporter {

struct EmbeddedFile {
  std::string_view path;  // "embed/exporter_config.yaml"
  const unsigned char* bytes;
  size_t size;
  std::string_view data() const { return {reinterpret_cast<const char*>(bytes), size}; }
};

// Every embedded file, in a fixed order; read-only.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace sentrel::metrics::pgexporter
