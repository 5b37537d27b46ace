// The host, cluster, PostgreSQL and Oracle data sources (see datasource.h
// for the contract they share).
//
// - HostSource ("onprem/host"): the host's facts and, when the agent runs in
//   a cloud, the instance's; read at the first successful Data and kept.
// - ClusterSource ("onprem/cluster"): the configured cluster as it stands;
//   it never lists nodes (they are database sources of their own).
// - DBSource ("onprem/postgres-db"): size, recovery state and version of one
//   PostgreSQL database, read in a transaction of its own on every poll over
//   a pool made at Init without connecting.
// - OracleSource ("onprem/oracle"): version and size of one Oracle database.
//   Init checks the DSN only; the handle is opened (and pinged) by the first
//   Data and again after a poll that failed on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "db/pgx.h"
#include "inventory/cloud/attestation.h"
#include "inventory/onprem/datasource.h"
#include "platform/sql/sql_handle.h"

namespace sentrel::inventory::onprem {

// What the host source reports of the machine.
struct HostFacts {
  std::string hostname;
  std::string operating_system;  // "linux"
  std::string platform;          // "debian"
  std::string platform_family;   // "debian"
  std::string platform_version;  // "12"
  int32_t cpus = 0;              // logical CPUs
};

// Reads the facts of this machine; throws sentrel::Error naming what could
// not be read.
HostFacts ReadHostFacts();

using HostFactsReader = std::function<HostFacts()>;
using AttestorsFactory = std::function<std::vector<std::shared_ptr<cloud::Attestor>>()>;

class HostSource final : public OnPremDataSource {
 public:
  // An empty `id` becomes the host name at Init.
  HostSource(std::string id, std::vector<std::string> tags, HostFactsReader facts = ReadHostFacts,
             AttestorsFactory attestors = nullptr);

  void Close() override {}
  ::sentrel_ingest::v1::Metadata Data(const Context& ctx) override;
  std::string EstateID() const override { return id_; }
  void Init(const Context& ctx) override;
  std::string Type() const override { return kHostType; }

 private:
  std::string id_;
  std::vector<std::string> tags_;
  HostFactsReader facts_;
  AttestorsFactory attestors_;
  std::optional<::sentrel_ingest::v1::OnPremHostMetadata> cached_;
};

class ClusterSource final : public OnPremDataSource {
 public:
  // `cluster` may be null (Init then fails); it must outlive the source.
  explicit ClusterSource(const config::ClusterConfig* cluster) : cluster_(cluster) {}

  void Close() override {}
  ::sentrel_ingest::v1::Metadata Data(const Context& ctx) override;
  std::string EstateID() const override { return cluster_ ? cluster_->resource_id : ""; }
  void Init(const Context& ctx) override;
  std::string Type() const override { return kClusterType; }

 private:
  const config::ClusterConfig* cluster_;
};

// The enumerator of a manager text: "" gives MGR_UNDEFINED, otherwise
// "MGR_" + the text in upper case when it names one, else MGR_OTHER.
::sentrel_ingest::v1::ClusterManager ParseManagerType(const std::string& manager);

class DBSource;
using DBSourceOption = std::function<void(DBSource&)>;
DBSourceOption WithClusterID(std::string id);
DBSourceOption WithLocationID(std::string id);

class DBSource final : public OnPremDataSource {
 public:
  // `parent` may be null; it must outlive the source.
  DBSource(const OnPremDataSource* parent, const std::vector<DBSourceOption>& options,
           config::DBConfig db);
  ~DBSource() override;

  void Close() override;
  ::sentrel_ingest::v1::Metadata Data(const Context& ctx) override;
  std::string EstateID() const override { return db_.resource_id; }
  // Parses the DSN and makes the pool, without connecting; throws the
  // parse or pool error.
  void Init(const Context& ctx) override;
  std::string Type() const override { return kPostgresType; }

  const std::string& cluster_id() const { return cluster_id_; }
  const std::string& location_id() const { return location_id_; }

 private:
  friend DBSourceOption WithClusterID(std::string id);
  friend DBSourceOption WithLocationID(std::string id);

  config::DBConfig db_;
  const OnPremDataSource* parent_;
  std::string cluster_id_;
  std::string location_id_;
  std::unique_ptr<db::Pgx> pool_;
  std::string host_, user_, database_;
  int32_t port_ = 0;
};

// Opens a pinged handle onto an Oracle DSN (by default through the
// process-wide SafeOracleDriver with the configured ODBC driver).
using OracleOpener =
    std::function<std::unique_ptr<platform::sql::SqlHandle>(const Context&, const std::string&)>;
OracleOpener SafeDriverOpener(std::string odbc_driver);

class OracleSource final : public OnPremDataSource {
 public:
  OracleSource(std::string id, std::vector<std::string> tags, std::string dsn,
               const OnPremDataSource* parent, OracleOpener opener);
  ~OracleSource() override;

  void Close() override;
  ::sentrel_ingest::v1::Metadata Data(const Context& ctx) override;
  std::string EstateID() const override { return id_; }
  // Reads user, service, host and port from the DSN; an explicit numeric
  // port is required. Opens nothing.
  void Init(const Context& ctx) override;
  std::string Type() const override { return kOracleType; }

 private:
  std::string id_;
  std::vector<std::string> tags_;
  std::string dsn_;
  const OnPremDataSource* parent_;
  OracleOpener opener_;
  bool initialized_ = false;
  std::unique_ptr<platform::sql::SqlHandle> handle_;
  std::string user_, service_, host_;
  int32_t port_ = 0;
};

}  // namespace sentrel::inventory::onprem
