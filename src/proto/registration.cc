#include "proto/registration.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>

#include <algorithm>

namespace sentrel::proto {

NotRegisteredError::NotRegisteredError(std::vector<std::string> missing)
    : Error(fmt::format("protocol schema files not registered: {}", fmt::join(missing, ", "))),
      missing_(std::move(missing)) {}

void CheckRegistered(std::span<const std::string_view> files) {
  // The names of the files linked in, from the generated database's index:
  // asking the pool itself would build every file's descriptors, which the
  // agent mostly never needs (some 400 KiB of heap and milliseconds of
  // start-up).
  std::vector<std::string> linked;
  google::protobuf::DescriptorPool::internal_generated_database()->FindAllFileNames(&linked);
  std::sort(linked.begin(), linked.end());
  std::vector<std::string> missing;
  for (std::string_view file : files) {
    if (!std::binary_search(linked.begin(), linked.end(), file)) missing.emplace_back(file);
  }
  if (!missing.empty()) throw NotRegisteredError(std::move(missing));
}

}  // namespace sentrel::proto
