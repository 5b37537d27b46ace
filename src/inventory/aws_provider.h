// The AWS provider ("aws"): the RDS database instances, RDS database
// clusters and S3 buckets of every project with AWS discovery enabled, in the
// project's regions, reported on every poll without callbacks.
//
// Which projects, and with which AWS identity, come from two parts start-up
// picks by mode: in "discover" mode the service database's projects and the
// credentials service's accounts (each poll assumes the project's role with
// its external id, session name "sentrel"); in "constant" mode one
// configured project and the agent's own identity. Without an accounter
// `Start` fails.
//
// `Start` works the active projects out once as a check (its failure fails
// `Start`), then starts the poll task, whose first poll comes one interval
// later. Every poll works projects, accounts, sessions and clients out anew
// and drops them afterwards; clients run service by service, region by
// region, and one client's failure is logged while the others go on. RDS
// listings are followed to their last page; each regional S3 client reports
// only the buckets located in its region (the listing's bucket region, else
// the bucket's location, asked once per poll and project), so a bucket
// arrives once, under its own region.
//
// Threads: one poll task, ended by the Context given to `Start` (or
// `Shutdown`) and joined by `Shutdown` or the destructor; it does all
// listing and sending in sequence.
#pragma once

#include <grpcpp/channel.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "db/servicedb/projects_repository.h"
#include "inventory/contracts.h"
#include "link/grpccall/call_context.h"
#include "platform/aws/rds.h"
#include "platform/aws/session.h"

namespace sentrel::inventory {

inline constexpr std::string_view kAWSSessionName = "sentrel";

class EnabledProjectFetcher {
 public:
  virtual ~EnabledProjectFetcher() = default;
  virtual std::vector<db::servicedb::Project> FindAWSEnabled(const Context& ctx) = 0;
};

// Reads through the projects repository, which must outlive it.
class SentrelDBEnabledProjectFetcher : public EnabledProjectFetcher {
 public:
  explicit SentrelDBEnabledProjectFetcher(db::servicedb::ProjectsRepository& repo) : repo_(repo) {}
  std::vector<db::servicedb::Project> FindAWSEnabled(const Context& ctx) override {
    return repo_.FindAWSEnabled(ctx);
  }

 private:
  db::servicedb::ProjectsRepository& repo_;
};

class ConstantEnabledProjectFetcher : public EnabledProjectFetcher {
 public:
  explicit ConstantEnabledProjectFetcher(std::vector<db::servicedb::Project> projects)
      : projects_(std::move(projects)) {}
  std::vector<db::servicedb::Project> FindAWSEnabled(const Context&) override { return projects_; }

 private:
  std::vector<db::servicedb::Project> projects_;
};

// How one project's session is made from the base session.
class Sessioner {
 public:
  virtual ~Sessioner() = default;
  virtual platform::aws::Session AWSSession(const Context& ctx,
                                            const platform::aws::Session& base) const = 0;
};

using AWSAccounts = std::map<std::string, std::shared_ptr<const Sessioner>>;

class Accounter {
 public:
  virtual ~Accounter() = default;
  virtual AWSAccounts AWSAccountsByProject(const Context& ctx) = 0;
};

// Every collection account of the credentials service; the later account
// of a project wins. A failing call fails the whole operation; each call ends
// `call_timeout` after it starts at the latest.
class CredentialsServiceAWSAccounter : public Accounter {
 public:
  explicit CredentialsServiceAWSAccounter(
      std::shared_ptr<grpc::Channel> channel,
      Duration call_timeout = link::grpccall::kDefaultCallTimeout);
  ~CredentialsServiceAWSAccounter() override;
  AWSAccounts AWSAccountsByProject(const Context& ctx) override;

 private:
  struct Stub;
  std::unique_ptr<Stub> stub_;
  Duration call_timeout_;
};

// The one project, with the base session itself.
class ConstantAWSAccounter : public Accounter {
 public:
  explicit ConstantAWSAccounter(std::string project_id) : project_id_(std::move(project_id)) {}
  AWSAccounts AWSAccountsByProject(const Context& ctx) override;

 private:
  std::string project_id_;
};

// One reported AWS resource.
struct AWSResource {
  std::string id;
  std::string type;  // "rds" or "s3"
  ::sentrel_ingest::v1::Metadata data;
};

class AWSClient {
 public:
  virtual ~AWSClient() = default;
  virtual std::vector<AWSResource> Resources(const Context& ctx) = 0;
  virtual std::string Type() const = 0;
};

// What the clients of one project share within one poll: the regions of
// the buckets already looked up.
struct AWSPollShare {
  std::map<std::string, std::string> bucket_regions;
};

using AWSClientBuilder = std::function<std::unique_ptr<AWSClient>(
    const platform::aws::Session& session, const std::string& region,
    const std::shared_ptr<AWSPollShare>& share)>;

// The service names and their builders: "rds", "s3" and "mock".
const std::map<std::string, AWSClientBuilder>& AWSClientBuilders();
// The client (and error) the "mock" service builds; none unless set.
void SetMockAWSClient(std::function<std::unique_ptr<AWSClient>()> make, std::exception_ptr error);

// "{\n  Address: \"...\",\n  HostedZoneId: \"...\",\n  Port: 5432\n}".
std::string RenderRDSEndpoint(const std::optional<platform::aws::RdsEndpoint>& endpoint);
AWSResource RDSInstanceResource(const platform::aws::DBInstance& instance,
                                const std::string& region);
AWSResource RDSClusterResource(const platform::aws::DBCluster& cluster, const std::string& region);

struct AWSActiveProject {
  std::string project_id;
  std::vector<std::unique_ptr<AWSClient>> clients;
};

class AWSProvider : public Provider {
 public:
  // `fetcher` and `accounter` may be null (a mode start-up does not know).
  AWSProvider(std::unique_ptr<EnabledProjectFetcher> fetcher, std::unique_ptr<Accounter> accounter,
              platform::aws::Session base, Duration poll_interval, Clock& clock = RealClock());
  ~AWSProvider() override;

  std::string ID() const override { return "aws"; }
  std::shared_ptr<workpool::ItemChannel> Start(const Context& ctx) override;
  void Shutdown() override;

  std::vector<AWSActiveProject> ActiveProjects(const Context& ctx);

 private:
  void Run(const Context& ctx, std::shared_ptr<workpool::ItemChannel> channel);
  bool Poll(const Context& ctx, workpool::ItemChannel& channel);

  std::unique_ptr<EnabledProjectFetcher> fetcher_;
  std::unique_ptr<Accounter> accounter_;
  const platform::aws::Session base_;
  const Duration poll_interval_;
  Clock& clock_;
  std::optional<CancelableContext> run_;
  std::jthread task_;
};

}  // namespace sentrel::inventory
