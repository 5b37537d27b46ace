// The outside services the server-side usage modules read, as narrow
// contracts holding only the calls the modules make: the public account
// service (users and roles of the organisation), the private account service
// (projects) and the AI pipeline repository. The process that runs the
// modules hands in implementations; nothing in the agent implements them
// (tests use fakes). The managed storage-location repository is
// db::servicedb::StorageLocationRepository.
//
// Each call takes the caller's Context and throws on failure; the modules
// call them from the task that runs `Collect`, one call at a time.
#pragma once

#include <vector>

#include "base/context.h"
#include "carried/ai/pipeline/pipeline_info.h"
#include "sentr/private/account.pb.h"
#include "sentr/public/v1/account.pb.h"
#include "sentr/public/v1/mnex_pipeline.pb.h"

namespace sentrel::usage::modules {

// The client of the public account service (`Account` of sentr.api.v1).
class PublicAccountClient {
 public:
  virtual ~PublicAccountClient() = default;
  virtual ::sentr::api::v1::ListOrganizationUsersResponse ListOrganizationUsers(
      const Context& ctx, const ::sentr::api::v1::ListOrganizationUsersRequest& request) = 0;
  virtual ::sentr::api::v1::ListOrganizationRolesResponse ListOrganizationRoles(
      const Context& ctx, const ::sentr::api::v1::ListOrganizationRolesRequest& request) = 0;
};

// The client of the private account service (`Account` of sentr.api.private).
class PrivateAccountClient {
 public:
  virtual ~PrivateAccountClient() = default;
  virtual ::sentr::api::private_::ListProjectsResponse ListProjects(
      const Context& ctx, const ::sentr::api::private_::ListProjectsRequest& request) = 0;
};

// The AI pipeline repository, as far as the modules read it.
class PipelineRepository {
 public:
  virtual ~PipelineRepository() = default;
  virtual std::vector<ai::pipeline::PipelineInfo> List(
      const Context& ctx, const ::sentr::api::v1::ListPipelinesRequest& request) = 0;
};

}  // namespace sentrel::usage::modules
