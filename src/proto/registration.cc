#include "proto/registration.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

namespace sentrel::proto {

NotRegisteredError::NotRegisteredError(std::vector<std::string> missing)
    : Error(fmt::format("protocol schema files not registered: {}", fmt::join(missing, ", "))),
      missing_(std::move(missing)) {}

void CheckRegistered(std::span<const std::string_view> files) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::vector<std::string> missing;
  for (std::string_view file : files) {
    if (pool->FindFileByName(std::string(file)) == nullptr) missing.emplace_back(file);
  }
  if (!missing.empty()) throw NotRegisteredError(std::move(missing));
}

}  // namespace sentrel::proto
