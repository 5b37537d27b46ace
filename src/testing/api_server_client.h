// For tests: a client of the platform layer that reads from and writes to an
// API server (the fake one) directly, with no cache in between.
#pragma once

#include <memory>
#include <string>

#include "platform/kube/client.h"
#include "platform/kube/discovery.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/rest_client.h"
#include "platform/kube/rest_mapper.h"

namespace sentrel::testing {

struct ApiServerClient {
  // `scheme` must outlive the client.
  ApiServerClient(const std::string& url, const platform::kube::meta::Scheme* scheme)
      : rest(std::make_shared<platform::kube::RestClient>(platform::kube::RestConfig{.host = url})),
        mapper(std::make_shared<platform::kube::RestMapper>(
            std::make_shared<platform::kube::Discovery>(rest))),
        reader(rest, mapper),
        client(reader, rest, mapper, scheme) {}
  ApiServerClient(const ApiServerClient&) = delete;
  ApiServerClient& operator=(const ApiServerClient&) = delete;

  std::shared_ptr<platform::kube::RestClient> rest;
  std::shared_ptr<platform::kube::RestMapper> mapper;
  platform::kube::ApiReader reader;
  platform::kube::DelegatingClient client;
};

}  // namespace sentrel::testing
