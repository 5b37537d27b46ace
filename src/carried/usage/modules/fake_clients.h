// The account services and the AI pipeline repository as a test sets them:
// fixed entries, an optional failure, and the requests received.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "carried/usage/modules/clients.h"

namespace sentrel::usage::modules {

// Answers with default-constructed entries, so only their number carries meaning. That number is
// given twice, as the length of the data list and as total_items; with users = 5 both are 5.
struct FakePublicAccountClient : PublicAccountClient {
  int users = 0;
  int roles = 0;
  std::optional<std::string> fail_users, fail_roles;
  int user_calls = 0, role_calls = 0;

  ::sentr::api::v1::ListOrganizationUsersResponse ListOrganizationUsers(
      const Context&, const ::sentr::api::v1::ListOrganizationUsersRequest& request) override {
    // Counted before the checks, so calls that end in a throw are included.
    ++user_calls;
    // A serialized size of zero means that no field is set; a request carrying a filter or paging
    // value is refused.
    if (request.ByteSizeLong() != 0) throw Error("unexpected users request");
    if (fail_users) throw Error(*fail_users);
    ::sentr::api::v1::ListOrganizationUsersResponse out;
    for (int i = 0; i < users; ++i) out.add_data();
    out.set_total_items(users);
    return out;
  }
  ::sentr::api::v1::ListOrganizationRolesResponse ListOrganizationRoles(
      const Context&, const ::sentr::api::v1::ListOrganizationRolesRequest& request) override {
    ++role_calls;
    if (request.ByteSizeLong() != 0) throw Error("unexpected roles request");
    if (fail_roles) throw Error(*fail_roles);
    ::sentr::api::v1::ListOrganizationRolesResponse out;
    for (int i = 0; i < roles; ++i) out.add_data();
    out.set_total_items(roles);
    return out;
  }
};

// Projects have no separate total here: the count is the number of entries returned.
struct FakePrivateAccountClient : PrivateAccountClient {
  int projects = 0;
  std::optional<std::string> fail;

  ::sentr::api::private_::ListProjectsResponse ListProjects(
      const Context&, const ::sentr::api::private_::ListProjectsRequest& request) override {
    if (request.ByteSizeLong() != 0) throw Error("unexpected projects request");
    if (fail) throw Error(*fail);
    ::sentr::api::private_::ListProjectsResponse out;
    for (int i = 0; i < projects; ++i) out.add_projects();
    return out;
  }
};

// Pipelines per resource id; a request must name the project, one resource
// and one cluster, as the postgresql module sends it.
struct FakePipelineRepository : PipelineRepository {
  std::map<std::string, int> per_resource;
  // Looked up before per_resource, so a failure wins over a count set for the same id.
  std::map<std::string, std::string> fail_for;  // resource id to the failure text
  std::vector<::sentr::api::v1::ListPipelinesRequest> requests;

  std::vector<ai::pipeline::PipelineInfo> List(
      const Context&, const ::sentr::api::v1::ListPipelinesRequest& request) override {
    // Recorded ahead of the check, so a test can inspect refused requests as well.
    requests.push_back(request);
    // Also guards the read of element 0 below.
    if (request.resource_ids_filter_size() != 1) throw Error("one resource expected");
    const std::string& id = request.resource_ids_filter(0);
    if (auto it = fail_for.find(id); it != fail_for.end()) throw Error(it->second);
    auto it = per_resource.find(id);
    // An unknown id gives an empty list rather than an error; a count of 3 gives three default
    // entries.
    return std::vector<ai::pipeline::PipelineInfo>(it == per_resource.end() ? 0 : it->second);
  }
};

}  // namespace sentrel::usage::modules
