// What the image set needs of a container registry: one tag's details and
// its OCI image index.
//
// The registry client itself belongs to image discovery; this is the narrow
// contract that building images from tags uses, so that it can be tested
// against an in-process registry (testing/fake_image_registry).
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sentrel::images::imageset {

struct TagDetails {
  std::string tag_name;
  std::string content_digest;
  std::string repository_name;
};

// The platform of one manifest of an OCI image index.
struct Platform {
  std::string architecture;
  std::string os;
  std::string variant;
};

// One manifest descriptor of an OCI image index.
struct Descriptor {
  std::string media_type;
  std::string digest;
  int64_t size = 0;
  std::optional<Platform> platform;
  std::map<std::string, std::string> annotations;
};

struct ImageIndex {
  int schema_version = 2;
  std::string media_type;
  std::vector<Descriptor> manifests;
  std::map<std::string, std::string> annotations;
};

struct Tag {
  TagDetails details;
  ImageIndex index;
};

// A registry answer with an unexpected HTTP status.
class RegistryHTTPError : public Error {
 public:
  RegistryHTTPError(int status_code, std::string request_url, std::string message);
  int status_code() const { return status_code_; }
  const std::string& request_url() const { return request_url_; }

 private:
  int status_code_;
  std::string request_url_;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // The tag's details and image index. Throws RegistryHTTPError for an
  // unexpected status (404 for a missing repository or tag), another Error
  // when the registry cannot be reached, CanceledError when `ctx` ends.
  virtual Tag GetTag(const Context& ctx, std::string_view repository, std::string_view tag) = 0;
  // The registry URL that prefixes image URLs ("registry.example:5000").
  virtual std::string RegistryURL() const = 0;
};

}  // namespace sentrel::images::imageset
