// The object-store operations of a Postgres resource.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "apis/agent/cluster_wrapper.h"
#include "log/log.h"

namespace sentrel::apis::agent {

namespace meta = platform::kube::meta;

namespace {

// Azure's public blob-service domain, after the storage account's name.
constexpr std::string_view kAzureBlobDomain = "blob.core.windows.net";

// Half the request in whole CPUs (a fraction counts as one more), 1 to 32.
int32_t HalfWholeCPUsBounded(const meta::Quantity& cpu_request) {
  const int64_t half = cpu_request.Value() / 2;
  return static_cast<int32_t>(std::clamp<int64_t>(half, 1, 32));
}

// Azure's rule for storage account names: 3 to 24 lower-case letters and
// digits. Anything else could turn the host into another one.
bool IsAzureStorageAccount(std::string_view account) {
  if (account.size() < 3 || account.size() > 24) return false;
  return std::all_of(account.begin(), account.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// A container or prefix that stays below the account's host: no "?" or "#"
// (which would end the path) and no "." or ".." segment (which would climb
// out of the container once the path is cleaned).
bool IsSafeBlobPath(std::string_view path) {
  if (path.find_first_of("?#") != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// The non-empty slash-separated elements of `parts`, joined with single
// slashes.
std::string JoinBlobPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    size_t start = 0;
    while (start <= part.size()) {
      size_t end = part.find('/', start);
      if (end == std::string_view::npos) end = part.size();
      if (end > start) {
        if (!out.empty()) out += '/';
        out.append(part.substr(start, end - start));
      }
      start = end + 1;
    }
  }
  return out;
}

// The bucket and prefix of an S3 or GCS destination: the prefix is a path
// inside the bucket, so it starts with "/" (a prefix written without one
// would otherwise extend the bucket's name).
std::string BucketPath(std::string_view scheme, const ClusterWorkload& w) {
  std::string path = fmt::format("{}://{}", scheme, w.bucket_name);
  if (!w.prefix.empty() && w.prefix.front() != '/') path += '/';
  path += w.prefix;
  return path;
}

void AppendOnce(std::vector<std::string>& args, const std::string& arg) {
  if (std::find(args.begin(), args.end(), arg) == args.end()) args.push_back(arg);
}

}  // namespace

InstanceSidecarConfiguration DefaultInstanceSidecarConfiguration() {
  InstanceSidecarConfiguration c;
  c.retention_policy_interval_seconds = 1800;
  c.log_level = "info";
  return c;
}

postgres::ObjectStoreConfiguration ClusterWorkload::QuillanObjectStoreConfig(
    const meta::Quantity& cpu_request) const {
  postgres::ObjectStoreConfiguration config;
  switch (storage_provider) {
    case kStorageProviderS3:
      config.destination_path = BucketPath("s3", *this);
      config.credentials.aws.emplace().inherit_from_iam_role = true;
      break;
    case kStorageProviderGCS:
      config.destination_path = BucketPath("gs", *this);
      config.credentials.google.emplace().gke_environment = true;
      break;
    case kStorageProviderAzureBlob: {
      const size_t slash = bucket_name.find('/');
      if (slash == std::string::npos || bucket_name.find('/', slash + 1) != std::string::npos)
        return config;
      const std::string_view bucket(bucket_name);
      const std::string_view account = bucket.substr(0, slash);
      const std::string_view container = bucket.substr(slash + 1);
      if (!IsAzureStorageAccount(account) || !IsSafeBlobPath(container) ||
          !IsSafeBlobPath(prefix)) {
        log::Warn()
            .Str("bucket", bucket_name)
            .Str("prefix", prefix)
            .Msg("ignoring Azure Blob storage with an invalid account, container or prefix");
        return config;
      }
      const std::string host = fmt::format("{}.{}", account, kAzureBlobDomain);
      config.destination_path = "https://" + JoinBlobPath({host, container, prefix});
      config.credentials.azure.emplace().use_default_azure_credentials = true;
      break;
    }
    default:
      break;
  }
  if (cpu_request.IsZero()) return config;
  config.wal.emplace().max_parallel = HalfWholeCPUsBounded(cpu_request);
  return config;
}

void ApplyQuillanReadTimeout(postgres::ObjectStoreConfiguration* config,
                             const std::optional<int64_t>& read_timeout) {
  if (config == nullptr || !read_timeout) return;
  const std::string arg = fmt::format("--read-timeout={}", *read_timeout);
  if (!config->data) config->data.emplace();
  AppendOnce(config->data->additional_command_args, arg);
  if (!config->wal) config->wal.emplace();
  AppendOnce(config->wal->archive_additional_command_args, arg);
  AppendOnce(config->wal->restore_additional_command_args, arg);
}

std::optional<ObjectStoreSpec> PGResource::ObjectStore() const {
  if (!msl_info) return std::nullopt;
  meta::Quantity cpu;
  if (hardware && !hardware->cpu.empty()) {
    try {
      cpu = meta::Quantity::Parse(hardware->cpu);
    } catch (const Error&) {
      throw CPUParseError(fmt::format("unable to parse CPU value {}", hardware->cpu),
                          std::current_exception());
    }
  }
  ObjectStoreSpec spec;
  spec.configuration = msl_info->QuillanObjectStoreConfig(cpu);
  spec.instance_sidecar_configuration = DefaultInstanceSidecarConfiguration();
  if (quillan) {
    spec.retention_policy = quillan->retention_policy;
    ApplyQuillanReadTimeout(&spec.configuration, quillan->read_timeout);
    if (!quillan->wal_compression.empty()) {
      if (!spec.configuration.wal) spec.configuration.wal.emplace();
      spec.configuration.wal->compression = quillan->wal_compression;
    }
    if (!quillan->data_compression.empty()) {
      if (!spec.configuration.data) spec.configuration.data.emplace();
      spec.configuration.data->compression = quillan->data_compression;
      spec.configuration.data->jobs = HalfWholeCPUsBounded(cpu);
    }
  }
  if (immediate_checkpoint) {
    if (!spec.configuration.data) spec.configuration.data.emplace();
    spec.configuration.data->immediate_checkpoint = *immediate_checkpoint;
  }
  return spec;
}

std::optional<ObjectStoreSpec> PGResource::RestoreObjectStore() const {
  if (!restore_msl_info) return std::nullopt;
  ObjectStoreSpec spec;
  spec.configuration = restore_msl_info->QuillanObjectStoreConfig(meta::Quantity());
  spec.instance_sidecar_configuration = DefaultInstanceSidecarConfiguration();
  return spec;
}

void PGResource::EnsureQuillanReadTimeoutDefault() {
  if (IsWitnessGroup()) return;
  if (!quillan) quillan.emplace();
  if (!quillan->read_timeout) quillan->read_timeout = kDefaultQuillanReadTimeout;
}

}  // namespace sentrel::apis::agent
