// The three submitters of usage records:
//   - `HTTPClient` POSTs the record to the usage-collection endpoint;
//   - `FileClient` appends it, with the headers the endpoint would get, as
//     one JSON line to a local file;
//   - `TeeSubmitter` hands it to several submitters and merges their errors.
//
// The body is the record's JSON with <, >, & and U+2028/9 escaped, followed
// by one newline; `X-Amz-Content-Sha256` is the SHA-256 of exactly those
// bytes. Only transport failures of the HTTP submitter are retryable; every
// status but 204 and every file-system failure is final for the cycle.
//
// The company code authenticates the agent to the endpoint: it goes only into
// the `X-VTL-Company-Code` header and the usage file, never into a log line
// or an error text (`MaskCompanyCode` for logs).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "usage/submitter/submitter.h"

namespace sentrel::usage::submitter {

// The request body of `usage` and its digest (64 lower-case hex digits).
struct Body {
  std::string bytes;
  std::string sha256;
};
Body EncodeBody(const Usager& usage);

// The four headers, by their names as written in the usage file.
std::map<std::string, std::string> Headers(const Body& body, const std::string& company_code,
                                           const std::string& user_agent);

// The first two characters of a code of six or more, then "****"; only
// "****" for a shorter one.
std::string MaskCompanyCode(std::string_view code);

// Adjusts the HTTP client's options (the agent passes none; tests trust
// their own CA).
using HTTPClientOption = std::function<void(platform::http::Client::Options&)>;

class HTTPClient : public Submitter {
 public:
  // Requests time out after 10 s.
  HTTPClient(std::string url, std::string company_code, std::string version,
             const std::vector<HTTPClientOption>& options = {});

  // Throws Error: retryable for transport failures (refused, name lookup,
  // TLS, time-out, cancellation); final for a refused URL (not https, or
  // http to a host other than loopback) and for every status but 204.
  void Submit(const Context& ctx, const Usager& usage) override;

  const std::string& url() const { return url_; }

 private:
  std::string url_;
  std::string company_code_;
  std::string user_agent_;
  platform::http::Client client_;
};

class FileClient : public Submitter {
 public:
  FileClient(std::string path, std::string company_code, std::string version);

  // Appends one line with a single write; creates the file 0600. An existing
  // file that others may read or write keeps its mode and gets one warning
  // per FileClient. Throws Error (final) on every failure.
  void Submit(const Context& ctx, const Usager& usage) override;

 private:
  std::string path_;
  std::string company_code_;
  std::string user_agent_;
  bool warned_mode_ = false;
};

class TeeSubmitter : public Submitter {
 public:
  explicit TeeSubmitter(std::vector<std::unique_ptr<Submitter>> submitters)
      : submitters_(std::move(submitters)) {}

  // Calls every submitter in order. On failures throws Error with their texts
  // on separate lines, retryable only when every failure is.
  void Submit(const Context& ctx, const Usager& usage) override;

 private:
  std::vector<std::unique_ptr<Submitter>> submitters_;
};

}  // namespace sentrel::usage::submitter
