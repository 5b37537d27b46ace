// The per-project AWS settings kept in the service's own database
// (`sentrel.projects`, one row per project), for the AWS provider's
// enabled-project fetcher.
//
// Reads are one query over the table, narrowed to a list of projects when
// one is given and to projects whose region and service lists both hold an
// element for `FindAWSEnabled`. `FindByProjectID` with an empty list answers
// without a statement. Each statement runs in a transaction of its own.
//
// Thread-safety: the repository keeps only its pool; any task may call it.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "db/pgx.h"

namespace sentrel::db::servicedb {

struct AWSSettings {
  std::vector<std::string> regions;
  std::vector<std::string> services;
  bool operator==(const AWSSettings&) const = default;
};

struct Project {
  std::string project_id;
  AWSSettings aws;
  bool operator==(const Project&) const = default;
};

class ProjectsRepository {
 public:
  virtual ~ProjectsRepository() = default;
  virtual std::vector<Project> Find(const Context& ctx) = 0;
  virtual std::vector<Project> FindAWSEnabled(const Context& ctx) = 0;
  virtual std::vector<Project> FindByProjectID(const Context& ctx,
                                               const std::vector<std::string>& project_ids) = 0;
  // Writes both lists of the project, creating its row when there is none.
  virtual void UpdateAWSSettings(const Context& ctx, const std::string& project_id,
                                 const AWSSettings& settings) = 0;
  std::vector<std::string> WriteColumns() const {
    return {"project_id", "aws_regions", "aws_services"};
  }
};

class PgProjectsRepository : public ProjectsRepository {
 public:
  // `pool` (the service database) must outlive the repository.
  explicit PgProjectsRepository(db::Pgx& pool) : pool_(pool) {}

  std::vector<Project> Find(const Context& ctx) override;
  std::vector<Project> FindAWSEnabled(const Context& ctx) override;
  std::vector<Project> FindByProjectID(const Context& ctx,
                                       const std::vector<std::string>& project_ids) override;
  void UpdateAWSSettings(const Context& ctx, const std::string& project_id,
                         const AWSSettings& settings) override;

 private:
  std::vector<Project> Query(const Context& ctx, const std::vector<std::string>& project_ids,
                             bool aws_enabled);

  db::Pgx& pool_;
};

}  // namespace sentrel::db::servicedb
