/*
 * Runs a webhook server with a test certificate on the loopback address and posts AdmissionReviews
 * to it over HTTPS. The constructor prepares the certificate files and the server, Start begins
 * serving, and Post can be used from then on.
 */
#include "testing/admission_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http/client.h"

namespace sentrel::testing {

using json::Json;

AdmissionServer::AdmissionServer() {
  // Post connects to "localhost", so that name has to be in the certificate.
  TestCert cert = ca_.Issue("webhook", {"localhost"}, {"127.0.0.1"}, {});
  certs_.Write("tls.crt", cert.cert_pem);
  certs_.Write("tls.key", cert.key_pem);
  ca_file_ = certs_.Write("ca.crt", ca_.ca().cert_pem).string();
  // Created after the files are written to its certificate directory. Port 0 lets the system
  // choose a free port, which Post asks for later.
  server_ = std::make_unique<platform::webhook::Server>(
      platform::webhook::Server::Options{.host = "127.0.0.1", .port = 0, .cert_dir = certs_.str()});
}

AdmissionServer::~AdmissionServer() { server_->Shutdown(); }

void AdmissionServer::Start() { server_->Start(Context::Background()); }

Json AdmissionServer::Post(const std::string& path, const std::string& operation,
                           const Json& object, const Json& old, const ReviewedKind& kind) const {
  Json request = {
      {"uid", "req-1"},
      {"kind", {{"group", kind.group}, {"version", kind.version}, {"kind", kind.kind}}},
      {"resource", {{"group", kind.group}, {"version", kind.version}, {"resource", kind.resource}}},
      {"operation", operation},
      {"userInfo", Json::object()}};
  // A null object is left out of the request, not sent as null.
  if (!object.is_null()) request["object"] = object;
  if (!old.is_null()) request["oldObject"] = old;
  Json review = {
      {"apiVersion", "admission.k8s.io/v1"}, {"kind", "AdmissionReview"}, {"request", request}};
  platform::http::Client client(platform::http::Client::Options{.ca_file = ca_file_});
  auto answer = client.Do(Context::Background(),
                          {"POST",
                           fmt::format("https://localhost:{}{}", server_->port(), path),
                           {{"Content-Type", "application/json"}},
                           review.dump()});
  // EXPECT records the failure and goes on, so the body is parsed for other statuses too.
  EXPECT_EQ(answer.status, 200) << answer.body;
  return Json::parse(answer.body)["response"];
}

}  // namespace sentrel::testing
