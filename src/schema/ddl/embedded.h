// The SQL*Plus scripts compiled into the program (embed/*.sql of this
// directory, generated into a source file by the build).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace sentrel::schema::ddl {

struct EmbeddedFile {
  std::string_view path;  // "embed/vtl_ddl_extractor.sql"
  const unsigned char* bytes;
  size_t size;
  std::string_view data() const { return {reinterpret_cast<const char*>(bytes), size}; }
};

// Every embedded file, in a fixed order; read-only.
std::span<const EmbeddedFile> EmbeddedFiles();

// The DDL extraction script and the permission-check script.
std::string_view ExtractionScript();
std::string_view PermissionCheckScript();

}  // namespace sentrel::schema::ddl
