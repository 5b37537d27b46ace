/*
 * Sends requests to the API server and turns each outcome into JSON, a stream of lines or a typed
 * exception. Both request methods run the same loop: build the request, send it through the
 * transport, return on a 2xx status, and otherwise either wait for another round or throw the
 * error. The constructor checks the URL before any request can be made. The configuration is const
 * and the state of a call lives in local variables, so concurrent calls share just the transport
 * and the token source and clock that the configuration names.
 */
#include "platform/kube/rest_client.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <optional>

#include "base/json_parse.h"
#include "base/text.h"
#include "platform/kube/errors.h"

namespace sentrel::platform::kube {
namespace {

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  return host.starts_with("127.");
}

// The host part of "scheme://host[:port][/path]".
std::string_view UrlHost(std::string_view url) {
  // Needs a URL that contains "://"; the constructor calls this after its scheme check.
  url.remove_prefix(url.find("://") + 3);
  url = url.substr(0, url.find('/'));
  if (url.starts_with("[")) return url.substr(0, url.find(']') + 1);
  return url.substr(0, url.find(':'));
}

// No value means the server did not ask for a retry, which is different from a zero wait: "0"
// still permits one. "120" gives two minutes; a negative number or one too large for an int gives
// one second.
std::optional<Duration> RetryAfter(const HttpResponse& response) {
  auto it = response.headers.find("retry-after");
  if (it == response.headers.end()) return std::nullopt;
  int seconds = 0;
  const std::string& v = it->second;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  // A date instead of seconds is rare from an API server: wait one second.
  if (ec != std::errc() || seconds < 0) seconds = 1;
  return std::chrono::seconds(seconds);
}

[[noreturn]] void ThrowFor(const HttpResponse& response) {
  std::rethrow_exception(ErrorFromResponse(response.status, response.body, RetryAfter(response)));
}

}  // namespace

std::string EscapeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The unsigned type keeps bytes above 127 valid as arguments of isalnum and as indexes into the
  // digit table. A multi-byte character is escaped byte by byte: "é" in UTF-8 (C3 A9) becomes
  // "%C3%A9".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The transport is built from `config_`, not from the moved-from parameter; this relies on
// `config_` being declared before `transport_`.
RestClient::RestClient(RestConfig config)
    : config_(std::move(config)),
      transport_(TransportOptions{config_.ca_pem, config_.client_cert_pem, config_.client_key_pem,
                                  config_.insecure_skip_tls_verify, config_.connect_timeout}) {
  std::string_view host = config_.host;
  bool https = host.starts_with("https://");
  if (!https && !host.starts_with("http://")) {
    throw ConfigError(fmt::format("API server URL {} is not http or https", Quote(config_.host)));
  }
  // A client certificate counts as a credential just as a token does; an anonymous configuration
  // may use plain HTTP to any host.
  bool credentials = config_.token != nullptr || !config_.client_cert_pem.empty();
  if (!https && credentials && !IsLoopbackHost(UrlHost(host))) {
    throw ConfigError(
        fmt::format("refusing to send credentials to {} over plain HTTP; use https", config_.host));
  }
}

// The path is appended as it is, so callers must have escaped its segments; names and values of
// the query are escaped here. Path "/pods" with the parameter labelSelector set to "a=b" ends in
// "/pods?labelSelector=a%3Db".
std::string RestClient::Url(const RestRequest& request) const {
  std::string url = config_.host + request.path;
  char sep = '?';
  for (const auto& [name, value] : request.query) {
    url += sep;
    url += EscapeQueryValue(name);
    url += '=';
    url += EscapeQueryValue(value);
    sep = '&';
  }
  return url;
}

HttpRequest RestClient::Build(const RestRequest& request, bool stream) const {
  HttpRequest http;
  http.method = request.method;
  http.url = Url(request);
  http.body = request.body;
  // `request_timeout` would cut off a watch that is meant to stay open, so it is not applied to
  // streams.
  http.timeout = stream ? Duration(0) : config_.request_timeout;
  http.headers.emplace_back("Accept", "application/json");
  http.headers.emplace_back("User-Agent", config_.user_agent);
  if (!request.content_type.empty())
    http.headers.emplace_back("Content-Type", request.content_type);
  if (config_.token) http.headers.emplace_back("Authorization", "Bearer " + config_.token->Token());
  return http;
}

bool RestClient::WaitForRetry(const Context& ctx, const HttpResponse& response, int attempt) {
  if (response.status != 429 && response.status < 500) return false;
  std::optional<Duration> wait = RetryAfter(response);
  // Attempts count from 0: with `max_retries` at 10, attempts 0 to 9 may wait and attempt 10 gives
  // up, which makes 11 sends at most.
  if (!wait || attempt >= config_.max_retries) return false;
  Clock& clock = config_.clock != nullptr ? *config_.clock : RealClock();
  // A sleep that was cut short throws here when the context is done, so no further request is sent
  // for it.
  if (!clock.SleepFor(ctx, *wait)) ctx.ThrowIfDone();
  return true;
}

json::Json RestClient::Do(const Context& ctx, const RestRequest& request) {
  for (int attempt = 0;; ++attempt) {
    // The request is built again for each attempt, so a retry after a long wait carries a token
    // asked for at that moment.
    HttpResponse response = transport_.Do(ctx, Build(request, /*stream=*/false));
    if (response.status >= 200 && response.status < 300) {
      if (response.body.empty()) return nullptr;
      try {
        return json::Parse(response.body);
      } catch (const std::exception& e) {
        throw Error(fmt::format("failed to decode the answer to {} {}: {}", request.method,
                                request.path, e.what()));
      }
    }
    if (!WaitForRetry(ctx, response, attempt)) ThrowFor(response);
  }
}

void RestClient::StreamLines(const Context& ctx, const RestRequest& request,
                             const std::function<bool(std::string_view)>& on_line) {
  for (int attempt = 0;; ++attempt) {
    // Declared inside the loop so that a retry starts without leftovers of the previous answer.
    std::string pending;
    bool stopped = false;
    auto on_data = [&](std::string_view data) {
      pending.append(data);
      size_t start = 0;
      // Chunks need not end at line ends: "a\nb" followed by "c\n" hands over "a", keeps "b" and
      // then hands over "bc". The view given to `on_line` points into `pending` and is valid only
      // during that call.
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (!on_line(line)) {
          stopped = true;
          return false;
        }
      }
      pending.erase(0, start);
      return true;
    };
    HttpResponse response = transport_.Stream(ctx, Build(request, /*stream=*/true), on_data);
    if (response.status >= 200 && response.status < 300) {
      // The last line may lack its newline. After a stop, `pending` still holds lines already
      // handed over, so it must not be used.
      if (!stopped && !pending.empty()) on_line(pending);
      return;
    }
    if (!WaitForRetry(ctx, response, attempt)) ThrowFor(response);
  }
}

}  // namespace sentrel::platform::kube
