#include "usage/submitter/submitters.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/html_safe_json.h"
#include "log/log.h"

namespace sentrel::usage::submitter {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(10);

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw sentrel::Error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

// Accepts https, and http only to a loopback host; throws a final Error
// otherwise. The text names the URL without user information.
void CheckURL(const std::string& url) {
  std::string shown = platform::http::RedactURL(url);
  auto scheme_end = url.find("://");
  std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
  std::string rest = scheme_end == std::string::npos ? "" : url.substr(scheme_end + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos) {
    throw Error(fmt::format("invalid usage endpoint URL {:?}", shown), false);
  }
  if (scheme == "https") return;
  in_addr v4{};
  bool loopback = host == "localhost" || host == "[::1]" ||
                  (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
  if (scheme == "http" && loopback) return;
  throw Error(
      fmt::format("refusing usage endpoint URL {:?}: only https, or http to a loopback host",
                  shown),
      false);
}

std::string StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return fmt::format("unexpected status code: {}", status);
  }
}

}  // namespace

Body EncodeBody(const Usager& usage) {
  Body body;
  body.bytes = DumpHTMLSafeJSON(usage.Usage()) + "\n";
  body.sha256 = Sha256Hex(body.bytes);
  return body;
}

std::map<std::string, std::string> Headers(const Body& body, const std::string& company_code,
                                           const std::string& user_agent) {
  return {{"Content-Type", "application/json"},
          {"X-VTL-Company-Code", company_code},
          {"User-Agent", user_agent},
          {"X-Amz-Content-Sha256", body.sha256}};
}

std::string MaskCompanyCode(std::string_view code) {
  if (code.size() < 6) return "****";
  return std::string(code.substr(0, 2)) + "****";
}

HTTPClient::HTTPClient(std::string url, std::string company_code, std::string version,
                       const std::vector<HTTPClientOption>& options)
    : url_(std::move(url)),
      company_code_(std::move(company_code)),
      user_agent_("sentrel/" + version),
      client_([&] {
        platform::http::Client::Options o;
        o.timeout = kRequestTimeout;
        o.max_body_bytes = 64 << 10;  // the body is not read
        for (const auto& option : options) option(o);
        return o;
      }()) {}

void HTTPClient::Submit(const Context& ctx, const Usager& usage) {
  CheckURL(url_);
  Body body = EncodeBody(usage);
  platform::http::ClientRequest request;
  request.method = "POST";
  request.url = url_;
  for (auto& [k, v] : Headers(body, company_code_, user_agent_)) request.headers.emplace_back(k, v);
  request.body = std::move(body.bytes);
  platform::http::ClientResponse response;
  try {
    response = client_.Do(ctx, request);
  } catch (const std::exception& e) {
    throw Error(e.what(), true);
  }
  if (response.status != 204) throw Error(StatusText(response.status), false);
  log::Info()
      .Str("endpoint", platform::http::RedactURL(url_))
      .Msg("successfully submitted usage to endpoint");
}

FileClient::FileClient(std::string path, std::string company_code, std::string version)
    : path_(std::move(path)),
      company_code_(std::move(company_code)),
      user_agent_("sentrel/" + version) {}

void FileClient::Submit(const Context&, const Usager& usage) {
  std::string line;
  try {
    Body body = EncodeBody(usage);
    json::Json headers = json::Json::object();
    for (const auto& [k, v] : Headers(body, company_code_, user_agent_)) headers[k] = v;  // sorted
    json::Json local = json::Json::object();
    local["headers"] = std::move(headers);
    local["usages"] = usage.Usage();
    line = DumpHTMLSafeJSON(local) + "\n";
  } catch (const std::exception& e) {
    throw Error(e.what(), false);
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(fmt::format("open {}: {}", path_, std::strerror(errno)), false);
  struct stat st;
  if (!warned_mode_ && ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
    warned_mode_ = true;
    log::Warn()
        .Str("file", path_)
        .Str("mode", fmt::format("{:04o}", st.st_mode & 07777))
        .Msg("usage file is open to other users; it holds the company code");
  }
  ssize_t n = ::write(fd, line.data(), line.size());
  int write_errno = errno;
  int closed = ::close(fd);
  int close_errno = errno;
  if (n < 0) throw Error(fmt::format("write {}: {}", path_, std::strerror(write_errno)), false);
  if (static_cast<size_t>(n) != line.size()) {
    throw Error(fmt::format("write {}: short write", path_), false);
  }
  if (closed != 0)
    throw Error(fmt::format("close {}: {}", path_, std::strerror(close_errno)), false);
  log::Info().Str("file", path_).Msg("successfully wrote usage to file");
}

void TeeSubmitter::Submit(const Context& ctx, const Usager& usage) {
  std::string message;
  bool any = false, all_retryable = true;
  for (auto& s : submitters_) {
    try {
      s->Submit(ctx, usage);
    } catch (const std::exception& e) {
      if (any) message += "\n";
      message += e.what();
      any = true;
      all_retryable = all_retryable && IsRetryable(e);
    }
  }
  if (any) throw Error(std::move(message), all_retryable);
}

}  // namespace sentrel::usage::submitter
