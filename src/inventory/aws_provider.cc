#include "inventory/aws_provider.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "base/error.h"
#include "base/text.h"
#include "base/ticker.h"
#include "credentials/v1/credentials.grpc.pb.h"
#include "link/grpccall/call_context.h"
#include "log/log.h"
#include "platform/aws/s3.h"
#include "platform/aws/sts.h"

namespace sentrel::inventory {

namespace pb = ::sentrel_ingest::v1;
namespace {

namespace awsplat = ::sentrel::platform::aws;
namespace credpb = ::credentials::v1;

class DefaultAWSSessioner : public Sessioner {
 public:
  awsplat::Session AWSSession(const Context&, const awsplat::Session& base) const override {
    return base;
  }
};

class AWSAccountSessioner : public Sessioner {
 public:
  AWSAccountSessioner(std::string org_id, std::string project_id, std::string role_arn,
                      std::string external_id)
      : org_id_(std::move(org_id)),
        project_id_(std::move(project_id)),
        role_arn_(std::move(role_arn)),
        external_id_(std::move(external_id)) {}
  awsplat::Session AWSSession(const Context& ctx, const awsplat::Session& base) const override {
    return awsplat::AssumeRoleSession(ctx, base, role_arn_, external_id_);
  }

 private:
  std::string org_id_;
  std::string project_id_;
  std::string role_arn_;
  std::string external_id_;  // never logged
};

std::string StatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", static_cast<int>(status.error_code()),
                     status.error_message());
}

void AddRDSTags(const std::vector<awsplat::RdsTag>& tags, pb::RDSMetadata& out) {
  for (const auto& tag : tags) {
    if (tag.key && tag.value) out.add_tags(fmt::format("{}={}", *tag.key, *tag.value));
  }
}

class RDSClient : public AWSClient {
 public:
  RDSClient(const awsplat::Session& session, std::string region)
      : rds_(session.WithRegion(region)), region_(std::move(region)) {}

  std::vector<AWSResource> Resources(const Context& ctx) override {
    log::Debug().Str("region", region_).Msg("starting rds ingestion");
    std::vector<AWSResource> out;
    std::vector<awsplat::DBInstance> instances;
    try {
      instances = rds_.DescribeDBInstances(ctx);
    } catch (const std::exception&) {
      throw Wrap("error listing rds instances");
    }
    std::vector<awsplat::DBCluster> clusters;
    try {
      clusters = rds_.DescribeDBClusters(ctx);
    } catch (const std::exception&) {
      throw Wrap("error listing rds clusters");
    }
    for (const auto& i : instances) out.push_back(RDSInstanceResource(i, region_));
    for (const auto& c : clusters) out.push_back(RDSClusterResource(c, region_));
    return out;
  }
  std::string Type() const override { return "rds"; }

 private:
  awsplat::RdsClient rds_;
  std::string region_;
};

class S3BucketClient : public AWSClient {
 public:
  S3BucketClient(const awsplat::Session& session, std::string region,
                 std::shared_ptr<AWSPollShare> share)
      : s3_(session.WithRegion(region)), region_(std::move(region)), share_(std::move(share)) {}

  std::vector<AWSResource> Resources(const Context& ctx) override {
    log::Debug().Msg("starting s3 ingestion");
    log::Debug().Msg(fmt::format("fetching objects for region {}", region_));
    awsplat::S3BucketListing listing;
    try {
      listing = s3_.ListBuckets(ctx);
    } catch (const std::exception&) {
      throw Wrap("error listing buckets");
    }
    std::vector<AWSResource> out;
    for (const auto& bucket : listing.buckets) {
      std::optional<std::string> region = BucketRegion(ctx, bucket);
      if (!region || *region != region_) continue;
      AWSResource r;
      r.id = fmt::format("arn::s3:{}:{}:{}", region_, listing.owner_id, bucket.name);
      r.type = "s3";
      auto* meta = r.data.mutable_s3_metadata();
      meta->set_name(bucket.name);
      meta->set_region(region_);
      out.push_back(std::move(r));
    }
    return out;
  }
  std::string Type() const override { return "s3"; }

 private:
  std::optional<std::string> BucketRegion(const Context& ctx,
                                          const awsplat::S3BucketEntry& bucket) {
    if (bucket.region) return bucket.region;
    auto& known = share_->bucket_regions;
    if (auto it = known.find(bucket.name); it != known.end()) return it->second;
    try {
      std::string region = s3_.GetBucketLocation(ctx, bucket.name);
      known[bucket.name] = region;
      return region;
    } catch (const std::exception& e) {
      if (ctx.Done()) throw;
      // Remembered as unknown for this poll: the other regions do not ask again.
      known[bucket.name] = "";
      log::Warn().Str("bucket", bucket.name).Err(e).Msg("failed to get bucket location");
      return std::nullopt;
    }
  }

  awsplat::S3Client s3_;
  std::string region_;
  std::shared_ptr<AWSPollShare> share_;
};

std::mutex mock_mu;  // guards the two below
std::function<std::unique_ptr<AWSClient>()> mock_client;
std::exception_ptr mock_error;

}  // namespace

void SetMockAWSClient(std::function<std::unique_ptr<AWSClient>()> make, std::exception_ptr error) {
  std::lock_guard lock(mock_mu);
  mock_client = std::move(make);
  mock_error = std::move(error);
}

const std::map<std::string, AWSClientBuilder>& AWSClientBuilders() {
  static const std::map<std::string, AWSClientBuilder> builders = {
      {"rds",
       [](const awsplat::Session& s, const std::string& region,
          const std::shared_ptr<AWSPollShare>&) -> std::unique_ptr<AWSClient> {
         return std::make_unique<RDSClient>(s, region);
       }},
      {"s3",
       [](const awsplat::Session& s, const std::string& region,
          const std::shared_ptr<AWSPollShare>& share) -> std::unique_ptr<AWSClient> {
         return std::make_unique<S3BucketClient>(s, region, share);
       }},
      {"mock",
       [](const awsplat::Session&, const std::string&,
          const std::shared_ptr<AWSPollShare>&) -> std::unique_ptr<AWSClient> {
         std::lock_guard lock(mock_mu);
         if (mock_error) std::rethrow_exception(mock_error);
         return mock_client ? mock_client() : nullptr;
       }},
  };
  return builders;
}

std::string RenderRDSEndpoint(const std::optional<awsplat::RdsEndpoint>& endpoint) {
  if (!endpoint) return "";
  std::vector<std::string> members;
  if (endpoint->address) members.push_back("  Address: " + Quote(*endpoint->address));
  if (endpoint->hosted_zone_id) {
    members.push_back("  HostedZoneId: " + Quote(*endpoint->hosted_zone_id));
  }
  if (endpoint->port) members.push_back(fmt::format("  Port: {}", *endpoint->port));
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ",\n";
    out += members[i];
  }
  return out + "\n}";
}

AWSResource RDSInstanceResource(const awsplat::DBInstance& i, const std::string& region) {
  AWSResource r;
  r.id = i.arn;
  r.type = "rds";
  auto* m = r.data.mutable_rds_metadata();
  m->set_name(i.identifier);
  m->set_arn(i.arn);
  m->set_status(i.status);
  m->set_allocated_storage(i.allocated_storage);
  m->set_engine(i.engine);
  m->set_engine_version(i.engine_version);
  m->set_endpoint(RenderRDSEndpoint(i.endpoint));
  m->set_region(region);
  m->set_instance_class(i.instance_class);
  if (i.availability_zone) m->add_availability_zones(*i.availability_zone);
  if (i.secondary_availability_zone) m->add_availability_zones(*i.secondary_availability_zone);
  AddRDSTags(i.tags, *m);
  return r;
}

AWSResource RDSClusterResource(const awsplat::DBCluster& c, const std::string& region) {
  AWSResource r;
  r.id = c.arn;
  r.type = "rds";
  auto* m = r.data.mutable_rds_metadata();
  m->set_name(c.identifier);
  m->set_arn(c.arn);
  m->set_status(c.status);
  m->set_allocated_storage(c.allocated_storage);
  m->set_engine(c.engine);
  m->set_engine_version(c.engine_version);
  m->set_endpoint(c.endpoint);
  m->set_region(region);
  m->set_instance_class(c.instance_class);
  for (const auto& z : c.availability_zones) m->add_availability_zones(z);
  AddRDSTags(c.tags, *m);
  return r;
}

struct CredentialsServiceAWSAccounter::Stub {
  std::unique_ptr<credpb::Credentials::Stub> stub;
};

CredentialsServiceAWSAccounter::CredentialsServiceAWSAccounter(
    std::shared_ptr<grpc::Channel> channel, Duration call_timeout)
    : stub_(std::make_unique<Stub>(Stub{credpb::Credentials::NewStub(std::move(channel))})),
      call_timeout_(call_timeout) {}

CredentialsServiceAWSAccounter::~CredentialsServiceAWSAccounter() = default;

AWSAccounts CredentialsServiceAWSAccounter::AWSAccountsByProject(const Context& ctx) {
  credpb::ListAccountsRequest list_request;
  list_request.set_usage(credpb::SENTREL_COLLECTION);
  list_request.set_type(credpb::AWS);
  credpb::ListAccountsResponse listed;
  {
    link::grpccall::CallContext call(ctx, call_timeout_);
    grpc::Status status = stub_->stub->ListAccounts(call.get(), list_request, &listed);
    if (!status.ok()) throw Error(StatusText(status));
  }
  AWSAccounts out;
  for (const auto& snippet : listed.accounts()) {
    credpb::GetAccountRequest get_request;
    get_request.set_organization_id(snippet.organization_id());
    get_request.set_project_id(snippet.project_id());
    get_request.set_id(snippet.id());
    get_request.set_usage(credpb::SENTREL_COLLECTION);
    credpb::GetAccountResponse account;
    link::grpccall::CallContext call(ctx, call_timeout_);
    grpc::Status status = stub_->stub->GetAccount(call.get(), get_request, &account);
    if (!status.ok()) throw Error(StatusText(status));
    if (account.details_case() != credpb::GetAccountResponse::kAws) continue;
    out[snippet.project_id()] = std::make_shared<AWSAccountSessioner>(
        snippet.organization_id(), snippet.project_id(), account.aws().role_arn(),
        account.aws().external_id());
  }
  return out;
}

AWSAccounts ConstantAWSAccounter::AWSAccountsByProject(const Context&) {
  return {{project_id_, std::make_shared<DefaultAWSSessioner>()}};
}

AWSProvider::AWSProvider(std::unique_ptr<EnabledProjectFetcher> fetcher,
                         std::unique_ptr<Accounter> accounter, awsplat::Session base,
                         Duration poll_interval, Clock& clock)
    : fetcher_(std::move(fetcher)),
      accounter_(std::move(accounter)),
      base_(std::move(base)),
      poll_interval_(poll_interval),
      clock_(clock) {}

AWSProvider::~AWSProvider() { Shutdown(); }

std::vector<AWSActiveProject> AWSProvider::ActiveProjects(const Context& ctx) {
  std::vector<db::servicedb::Project> projects = fetcher_->FindAWSEnabled(ctx);
  AWSAccounts accounts = accounter_->AWSAccountsByProject(ctx);
  std::vector<AWSActiveProject> out;
  for (const auto& project : projects) {
    const std::string& id = project.project_id;
    if (project.aws.regions.empty()) {
      log::Debug().Str("project_id", id).Msg("no AWS regions configured for project");
      continue;
    }
    if (project.aws.services.empty()) {
      log::Debug().Str("project_id", id).Msg("no AWS services configured for project");
      continue;
    }
    auto account = accounts.find(id);
    if (account == accounts.end()) {
      log::Debug().Str("project_id", id).Msg("AWS credentials not found for project");
      continue;
    }
    std::optional<awsplat::Session> session;
    try {
      session = account->second->AWSSession(ctx, base_);
    } catch (const std::exception& e) {
      if (ctx.Done()) throw;
      log::Error().Str("project_id", id).Err(e).Msg("failed to get aws session");
      continue;
    }
    AWSActiveProject active{id, {}};
    auto share = std::make_shared<AWSPollShare>();
    const auto& builders = AWSClientBuilders();
    for (const std::string& service : project.aws.services) {
      for (const std::string& region : project.aws.regions) {
        auto builder = builders.find(service);
        if (builder == builders.end()) {
          log::Error().Str("client service", service).Msg("the AWS service is not supported");
          continue;
        }
        try {
          auto client = builder->second(*session, region, share);
          if (!client) {
            log::Error().Str("client service", service).Msg("failed to create client");
            continue;
          }
          active.clients.push_back(std::move(client));
        } catch (const std::exception& e) {
          log::Error().Str("client service", service).Err(e).Msg("failed to create client");
        }
      }
    }
    out.push_back(std::move(active));
  }
  return out;
}

std::shared_ptr<workpool::ItemChannel> AWSProvider::Start(const Context& ctx) {
  log::Debug().Msg("starting aws provider");
  if (!accounter_ || !fetcher_) throw Error("aws provider requires a configured accounter");
  if (run_) throw Error("aws provider already started");
  if (poll_interval_ <= Duration::zero())
    throw Error("aws provider needs a positive poll interval");
  auto channel = std::make_shared<workpool::ItemChannel>(0);
  size_t active = 0;
  try {
    active = ActiveProjects(ctx).size();
  } catch (const std::exception&) {
    throw Wrap("error discovering active projects");
  }
  log::Info()
      .Int("active_projects", static_cast<int64_t>(active))
      .Msg("discovered active projects");
  run_ = WithCancel(ctx);
  task_ = std::jthread([this, run = *run_, channel] { Run(run, channel); });
  return channel;
}

void AWSProvider::Shutdown() {
  if (run_) run_->Cancel();
  if (task_.joinable()) task_.join();
}

void AWSProvider::Run(const Context& ctx, std::shared_ptr<workpool::ItemChannel> channel) {
  Ticker ticker(poll_interval_, clock_);
  while (ticker.Wait(ctx)) {
    if (!Poll(ctx, *channel)) return;
  }
}

bool AWSProvider::Poll(const Context& ctx, workpool::ItemChannel& channel) {
  log::Debug().Msg("fetching active projects for aws provider");
  std::vector<AWSActiveProject> projects;
  try {
    projects = ActiveProjects(ctx);
  } catch (const std::exception& e) {
    if (ctx.Done()) return false;
    log::Error().Err(e).Msg("failed to set active projects");
    return true;
  }
  log::Debug()
      .Int("active_project_count", static_cast<int64_t>(projects.size()))
      .Msg("determined active projects");
  for (auto& project : projects) {
    for (auto& client : project.clients) {
      std::vector<AWSResource> resources;
      try {
        resources = client->Resources(ctx);
      } catch (const std::exception& e) {
        if (ctx.Done()) return false;
        log::Error()
            .Str("project_id", project.project_id)
            .Str("client", client->Type())
            .Err(e)
            .Msg("failed to get resources for client");
        continue;
      }
      for (auto& resource : resources) {
        ProjectScopedIngestion item;
        item.project_id = project.project_id;
        auto ingestion = std::make_shared<pb::Ingestion>();
        ingestion->set_version(std::string(kIngestionVersion));
        ingestion->set_type(fmt::format("aws/{}", resource.type));
        ingestion->set_id(resource.id);
        *ingestion->mutable_metadata() = std::move(resource.data);
        item.ingestion = std::move(ingestion);
        if (!channel.Send(ctx, std::move(item))) return false;
      }
    }
  }
  return true;
}

}  // namespace sentrel::inventory
