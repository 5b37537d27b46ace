/*
 * Finds a service's endpoint, sends one request and turns a failing answer into an ApiError.
 * Roundtrip looks for the error code in the body first, then in a header, and finally makes one
 * from the status, so the error it throws has a code even when the answer explains nothing.
 * ClientOf supplies the connection pool that callers pass to Roundtrip, and FormEncode builds the
 * bodies for the query protocol.
 */
#include "platform/aws/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_parse.h"
#include "platform/aws/sigv4.h"
#include "platform/aws/xml.h"

namespace sentrel::platform::aws {
namespace {

constexpr size_t kMaxAwsErrorText = 512;

// Bounds how much of the service's text reaches the error: 512 bytes are kept, and a longer text
// becomes 515 with the dots.
std::string ClipAwsText(std::string text) {
  if (text.size() > kMaxAwsErrorText) text = text.substr(0, kMaxAwsErrorText) + "...";
  return text;
}

std::string ApiErrorText(int status, const std::string& code, const std::string& message) {
  if (message.empty()) return fmt::format("api error {} (status {})", code, status);
  return fmt::format("api error {}: {} (status {})", code, message, status);
}

}  // namespace

// The base is initialized first and reads the strings by reference, so they may be moved into the
// members only after it.
ApiError::ApiError(int status, std::string code, std::string message)
    : Error(ApiErrorText(status, code, message)),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)) {}

std::string ServiceEndpoint(const AwsEnvironment& env, std::string_view service,
                            std::string_view region) {
  // Hyphens cannot stand in the usual environment variable names, so "resource-groups" is looked
  // up as RESOURCE_GROUPS.
  std::string upper(service);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) {
    return c == '-' ? '_' : static_cast<char>(std::toupper(c));
  });
  std::string url = env.Get("AWS_ENDPOINT_URL_" + upper);
  if (url.empty()) url = env.Get("AWS_ENDPOINT_URL");
  if (!url.empty()) {
    while (url.ends_with('/')) url.pop_back();
    return url;
  }
  if (region.empty()) return fmt::format("https://{}.amazonaws.com", service);
  return fmt::format("https://{}.{}.amazonaws.com", service, region);
}

http::ClientResponse Roundtrip(const Context& ctx, const http::Client& client,
                               const http::ClientRequest& request) {
  http::ClientResponse response = client.Do(ctx, request);
  if (response.status < 300) return response;
  std::string code, message;
  std::string_view body = response.body;
  if (!body.empty() && body.find('<') != std::string_view::npos) {
    // A body that does not parse must not hide the failed status, so the exception is dropped and
    // the fallbacks below fill in the code.
    try {
      XmlNode root = ParseXml(body);
      // S3 answers with Error as the root, while the query protocol wraps it in an outer element.
      const XmlNode* error = root.name == "Error" ? &root : root.Child("Error");
      if (error != nullptr) {
        code = error->ChildText("Code");
        message = error->ChildText("Message");
      }
    } catch (const std::exception&) {
    }
  } else if (!body.empty()) {
    nlohmann::json doc;
    try {
      doc = json::Parse(body, 16);
    } catch (const std::exception&) {
    }
    if (doc.is_object()) {
      if (auto it = doc.find("__type"); it != doc.end() && it->is_string()) {
        code = it->get<std::string>();
        // Keeps the part after the namespace: "com.example#ThrottlingException" becomes
        // "ThrottlingException".
        if (size_t hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
      }
      for (const char* key : {"message", "Message"}) {
        if (auto it = doc.find(key); it != doc.end() && it->is_string()) {
          message = it->get<std::string>();
        }
      }
    }
  }
  if (code.empty()) code = response.Header("x-amzn-errortype");
  // The code may be followed by a colon and more detail, which is cut off.
  if (size_t colon = code.find(':'); colon != std::string::npos) code.erase(colon);
  // A 503 with an empty body and no header yields "HTTP503".
  if (code.empty()) code = fmt::format("HTTP{}", response.status);
  throw ApiError(response.status, ClipAwsText(code), ClipAwsText(message));
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += UriEncode(k, false) + "=" + UriEncode(v, false);
  }
  return out;
}

std::shared_ptr<const http::Client> ClientOf(const AwsEnvironment& env) {
  if (env.http) return env.http;
  // Built on the first call without a client in `env`, then shared for the life of the process.
  // Initialization of a local static is thread-safe.
  static const auto shared = [] {
    http::Client::Options options;
    options.max_body_bytes = 16u << 20;
    options.keep_connections = true;
    return std::make_shared<const http::Client>(options);
  }();
  return shared;
}

}  // namespace sentrel::platform::aws
