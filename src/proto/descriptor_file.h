// The descriptor bytes of a registered schema file, and where a type sits in
// them.
//
// The public API schemas hand out each file's descriptor as the serialized
// google.protobuf.FileDescriptorProto with every field's JSON name filled in,
// and a gzip copy of it made once, on the first request. A C++ build embeds
// the descriptor without the default JSON names, so these helpers rebuild the
// bytes from the registered descriptor.
//
// Thread safety: every function may be called from any thread. The gzip copy
// of a file is made under a once-guard: callers that arrive during the first
// compression wait for it, and all callers get the same buffer, which lives
// as long as the process (as the descriptor pool does).
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

namespace sentrel::proto {

// The file's serialized FileDescriptorProto, every field's json_name filled
// (the lower-camel-case form of its name where the schema declares none).
std::string SerializedFile(const google::protobuf::FileDescriptor& file);

// A gzip (RFC 1952) copy of SerializedFile(file), made on the first call for
// the file; every later call returns the same buffer.
const std::string& CompressedFile(const google::protobuf::FileDescriptor& file);

// The position of a type in its file's descriptor: a top-level type's index
// among the file's top-level messages or enumerations, a nested type's path
// of its enclosing message followed by its index among that message's nested
// messages or enumerations. Indexes count from 0 in declaration order.
std::vector<int> IndexPath(const google::protobuf::Descriptor& message);
std::vector<int> IndexPath(const google::protobuf::EnumDescriptor& enumeration);

}  // namespace sentrel::proto
