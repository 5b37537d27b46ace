// Start-up check that the protocol schema files are registered.
//
// Every generated .pb.cc registers its schema file in the protobuf descriptor
// pool from a static initializer. A static-library member that no code
// references is left out by the linker, and its file's registration with it:
// the messages still work, but everything that finds a descriptor by name
// (canonical JSON of google.protobuf.Any, the gRPC reflection service, the
// descriptor tests) fails later and far from the cause. The proto libraries
// are linked whole to prevent that; this check makes a wrong link fail at
// start instead.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sentrel::proto {

class NotRegisteredError : public Error {
 public:
  explicit NotRegisteredError(std::vector<std::string> missing);
  // Import paths of the files the pool lacks, in the order they were asked for.
  const std::vector<std::string>& missing() const { return missing_; }

 private:
  std::vector<std::string> missing_;
};

// Throws NotRegisteredError when the generated descriptor pool lacks any of
// `files` (import paths such as "kvo-api-sentrel-stream/stream.proto"); pass
// a list like kCoreProtoFiles from "proto/core_proto_files.h".
void CheckRegistered(std::span<const std::string_view> files);

}  // namespace sentrel::proto
