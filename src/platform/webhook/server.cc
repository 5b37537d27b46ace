/*
 * Serves admission reviews over HTTP. A request on a registered path goes through Serve, which
 * checks method, media type and body and sets the deadline, then through AnswerReview, which
 * parses the review, runs the handler and encodes its response. Refusals and handler failures
 * travel inside a review with HTTP status 200, while a 400 or 503 from here carries no verdict.
 * Start stores the context from which the deadline of a call derives.
 */
#include "platform/webhook/server.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/error.h"
#include "base/text.h"
#include "log/log.h"

namespace sentrel::platform::webhook {

namespace {

constexpr char kTextType[] = "text/plain; charset=utf-8";

http::Response BadRequest(const std::string& message) {
  return http::Response{400, kTextType, message + "\n", {}};
}

// The media type of a Content-Type value, without parameters, in lower case.
std::string MediaType(std::string_view content_type) {
  // Without a semicolon, find gives npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" becomes "application/json".
  return AsciiLower(TrimSpace(content_type.substr(0, content_type.find(';'))));
}

http::Server::Options HttpOptions(const Server::Options& o) {
  std::filesystem::path dir(o.cert_dir);
  return http::Server::Options{
      .threads = o.threads,
      .request_timeout = o.request_timeout,
      .write_timeout = o.write_timeout,
      .keep_alive_timeout = o.keep_alive_timeout,
      .keep_alive_max_requests = o.keep_alive_max_requests,
      .max_body_bytes = o.max_body_bytes,
      .max_connections = o.max_connections,
      .max_connections_per_peer = o.max_connections_per_peer,
      .max_body_bytes_in_flight = o.max_review_bytes_in_flight,
      .answer_timeout = o.handler_timeout,
      .tls = http::TlsFiles{(dir / o.cert_name).string(), (dir / o.key_name).string(),
                            o.cert_check_interval},
  };
}

}  // namespace

std::string DefaultCertDir() {
  return (std::filesystem::temp_directory_path() / "k8s-webhook-server" / "serving-certs").string();
}

Server::Server() : Server(Options{}) {}

// `http_` is built from `options_`, not from the moved-from parameter, so `options_` has to be
// declared first in the class.
Server::Server(Options options) : options_(std::move(options)), http_(HttpOptions(options_)) {}

// Shuts `http_` down while the members that its handlers reach through `this` still exist.
Server::~Server() { Shutdown(); }

void Server::Register(const std::string& path, AdmissionHandler handler) {
  if (path.empty() || path.front() != '/') {
    throw Error(fmt::format("webhook path {} does not start with a slash", Quote(path)));
  }
  {
    // The insert doubles as the duplicate check; a second registration throws before Handle, so
    // the first handler keeps the path.
    std::lock_guard lock(mu_);
    if (!paths_.insert(path).second) {
      throw Error(fmt::format("webhook path {} is already registered", Quote(path)));
    }
  }
  http_.Handle(path, [this, path, handler = std::move(handler)](const http::Request& request) {
    return Serve(path, handler, request);
  });
}

int Server::Start(const Context& ctx, std::function<void()> on_crash) {
  // Set before the HTTP server starts, because Serve reads it from the first request on.
  ctx_ = ctx;
  return http_.Start(options_.host, options_.port, std::move(on_crash));
}

void Server::Shutdown() { http_.Shutdown(); }

http::Response Server::Serve(const std::string& path, const AdmissionHandler& handler,
                             const http::Request& request) const {
  if (request.method != "POST") {
    return BadRequest(fmt::format("method {} is not supported, expected POST", request.method));
  }
  std::string content_type = request.Header("content-type");
  if (MediaType(content_type) != "application/json") {
    return BadRequest(
        fmt::format("contentType={}, expected application/json", Quote(content_type)));
  }
  if (request.body.empty()) return BadRequest("request body is empty");
  // The API server's time began before the request's first byte.
  TimePoint started = request.started == TimePoint() ? SteadyClock::now() : request.started;
  // With a handler timeout of 10 s, a request that took 3 s to arrive leaves 7 s for parsing,
  // handling and encoding.
  CancelableContext call = WithDeadline(ctx_, started + options_.handler_timeout);
  ReviewAnswer answer = AnswerReview(call, request.body, handler, path);
  return http::Response{answer.status, std::move(answer.content_type), std::move(answer.body), {}};
}

ReviewAnswer AnswerReview(const Context& ctx, std::string_view body,
                          const AdmissionHandler& handler, const std::string& path) {
  // Past its time a review is a failed call: the API server gives up on it
  // and applies the failure policy, which a refusing review would override.
  auto unanswered = [&](const std::string& uid) {
    log::Warn()
        .Str("path", path)
        .Str("uid", uid)
        .Str("reason", ctx.ErrText())
        .Msg("admission review not answered in time");
    return ReviewAnswer{503, kTextType,
                        fmt::format("admission review not answered: {}\n", ctx.ErrText())};
  };
  if (ctx.Done()) return unanswered("");
  AdmissionRequest admission;
  try {
    admission = ParseAdmissionReview(ctx, body);
  } catch (const CanceledError&) {
    // Running out of time says nothing about the body, so this is a 503, not the 400 of a bad
    // review.
    return unanswered("");
  } catch (const Error& e) {
    return ReviewAnswer{400, kTextType,
                        fmt::format("failed to decode admission review: {}\n", e.what())};
  }

  AdmissionResponse response;
  std::string answer;
  try {
    response = handler(ctx, admission);
    if (ctx.Done()) return unanswered(admission.uid);
    response.uid = admission.uid;
    // dump throws on text that is not valid UTF-8, so such a message from a handler ends in the
    // catch below.
    answer = EncodeAdmissionReview(response).dump();
  } catch (const std::exception& e) {
    // A handler may throw just because its context ended; that counts as a timeout, not as a
    // failure of the handler.
    if (ctx.Done()) return unanswered(admission.uid);
    log::Error().Str("path", path).Str("uid", admission.uid).Err(e).Msg("admission handler failed");
    AdmissionResponse failed = Errored(500, e.what());
    failed.uid = admission.uid;
    // The error text may itself hold invalid UTF-8; replacing the bad bytes keeps this dump, which
    // no try covers, from throwing over them.
    answer = EncodeAdmissionReview(failed).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return ReviewAnswer{200, "application/json", std::move(answer)};
}

}  // namespace sentrel::platform::webhook
