// A webhook server on a free loopback port with a certificate of a test CA,
// and the posting of AdmissionReviews to it as the API server sends them.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/json_codec.h"
#include "platform/webhook/server.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace sentrel::testing {

// The kind and resource a review names (the components read the object's own).
struct ReviewedKind {
  std::string group = "x";
  std::string version = "v1";
  std::string kind = "x";
  std::string resource = "x";
};

class AdmissionServer {
 public:
  AdmissionServer();
  ~AdmissionServer();

  // Register the components here, then Start.
  platform::webhook::Server& server() { return *server_; }
  void Start();

  // The response of the review of `object` (and the stored `old`) posted to
  // `path`; a transport failure or a status other than 200 fails the test.
  json::Json Post(const std::string& path, const std::string& operation, const json::Json& object,
                  const json::Json& old = nullptr, const ReviewedKind& kind = {}) const;

 private:
  TestCA ca_;
  TempDir certs_{"admission-certs"};
  std::string ca_file_;
  std::unique_ptr<platform::webhook::Server> server_;
};

}  // namespace sentrel::testing
