/*
 * Performs HTTP requests with libcurl, each on the calling thread through a multi handle so that a
 * Context can interrupt the wait. Do borrows an idle multi handle or makes one, sets up a fresh
 * easy handle, drives it until it finishes or the Context is done, and returns the multi handle to
 * the pool after success. Callbacks fill a Transfer on Do's stack with headers and body. Failures
 * of the transfer become Errors whose text carries the URL without credentials; an HTTP error
 * status is an ordinary response.
 */
#include "platform/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/file.h"
#include "base/text.h"

namespace sentrel::platform::http {

namespace {

// The system bundle is about 200 KiB.
constexpr size_t kMaxCABundleBytes = 16 << 20;

void GlobalInit() {
  // Clients may be constructed on several threads at once, and the global setup must run once,
  // before other curl calls.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  ClientResponse response;
  size_t max_body = 0;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // A limit of 0 means none. With a limit of 10 and 8 bytes held, a chunk of 3 is refused, while
  // one of 2 fills the body exactly and passes.
  if (t->max_body > 0 && t->response.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, len);
  return len;
}

// Called once per header line, status line included. It must return the full length even for lines
// it ignores, such as the blank one at the end, or curl aborts the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (after 100 Continue)
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  // Names are stored in lower case, which is what Header looks up.
  t->response.headers.emplace(AsciiLower(line.substr(0, colon)), std::string(value));
  return len;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Never returns less than 1, because curl reads a timeout of 0 as "not set": 0.4 ms left becomes 1
// ms, not unlimited.
long Millis(Duration d) {
  return static_cast<long>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Where the system's certificate authorities are kept (Debian's bundle).
constexpr const char* kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";
// Handles beyond this many are destroyed after use, together with their cached connections.
constexpr size_t kMaxIdleTransfers = 16;

}  // namespace

// Idle multi handles: libcurl keeps a transfer's connection in the cache of
// the multi handle it ran on, so handing the handle to the next call reuses
// the connection.
struct Client::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<CURLM, MultiDeleter>> idle;  // guarded by mu
};

std::string ClientResponse::Header(std::string_view name) const {
  auto it = headers.find(AsciiLower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string RedactURL(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t authority = scheme_end + 3;
  size_t end = url.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = url.size();
  auto at = url.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

Client::Client() : Client(Options{}) {}

Client::Client(Options options) : options_(std::move(options)) {
  GlobalInit();
  if (!options_.extra_ca_pem.empty()) {
    const std::string base = options_.ca_file.empty() ? kSystemCABundle : options_.ca_file;
    std::string pem;
    try {
      pem = ReadFileWithin(base, kMaxCABundleBytes);
    } catch (const Error&) {
      // No system bundle: trust the given authorities alone.
    }
    // The newlines keep the last line of one PEM text from running into the first line of the
    // next.
    ca_bundle_ = pem + "\n" + options_.extra_ca_pem + "\n";
  }
  if (options_.keep_connections) pool_ = std::make_shared<Pool>();
}

ClientResponse Client::Do(const Context& ctx, const ClientRequest& request) const {
  ctx.ThrowIfDone();
  const std::string what = fmt::format("{} {}", request.method, RedactURL(request.url));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi;
  if (pool_) {
    // Taking the handle out of the list under the lock gives this call sole use of it; a multi
    // handle must not be driven by two threads at once.
    std::lock_guard lock(pool_->mu);
    if (!pool_->idle.empty()) {
      multi = std::move(pool_->idle.back());
      pool_->idle.pop_back();
    }
  }
  if (!multi) multi.reset(curl_multi_init());
  if (!easy || !multi) throw Error(fmt::format("{}: cannot create an HTTP transfer", what));

  Transfer transfer;
  transfer.max_body = options_.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [k, v] : request.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends an empty value
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }

  Duration timeout = options_.timeout;
  bool deadline_bound = false;  // the Context's deadline comes first
  // The shorter of the two limits applies. Which one it was is remembered so that a timeout can be
  // reported as the Context's deadline or as a plain error.
  if (auto left = ctx.Remaining(); left && *left < timeout) {
    timeout = *left;
    deadline_bound = true;
  }

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, Millis(timeout));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.connect_timeout));
  // Redirects are not followed: the caller gets the 3xx response itself.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!options_.proxy_from_environment) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options_.verify_tls ? 1L : 0L);
  // The value 2 requires the certificate to match the host name.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options_.verify_tls ? 2L : 0L);
  curl_blob ca_blob{};
  // Declared outside the branch because the blob is not copied: the text must stay alive until the
  // transfer ends.
  std::string ca_file_pem;
  if (!ca_bundle_.empty()) {
    ca_blob.data = const_cast<char*>(ca_bundle_.data());
    ca_blob.len = ca_bundle_.size();
    // Curl reads straight from the member, which outlives the call.
    ca_blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca_blob);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  } else if (!options_.ca_file.empty()) {
    // Read here, as curl would read it for each transfer, but without
    // blocking on what is not a regular file or reading without end.
    try {
      ca_file_pem = ReadFileWithin(options_.ca_file, kMaxCABundleBytes);
    } catch (const Error& err) {
      throw Error(fmt::format("{}: failed to read CA file: {}", what, err.what()));
    }
    ca_blob.data = ca_file_pem.data();
    ca_blob.len = ca_file_pem.size();
    ca_blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca_blob);
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "PATCH") {
    // Curl keeps the pointer without copying, so the request's body must stay unchanged until the
    // transfer is over. The explicit size lets a body contain zero bytes, and an empty POST still
    // goes out with a length of 0.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  curl_multi_add_handle(multi.get(), e);
  CURLcode result = CURLE_OK;
  {
    CURLM* m = multi.get();
    // Wakes the poll below from the cancelling thread. The registration ends with this block,
    // before the handle can pass to another call through the pool.
    auto wake = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        throw Error(fmt::format("{}: {}", what, curl_multi_strerror(mc)));
      }
      if (running == 0 || ctx.Done()) break;
      // Returns early on socket activity, a curl timer or a wakeup; otherwise after a second at
      // most, when the loop looks at the Context again.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    // The loop was left with the transfer unfinished, so the Context is done and supplies the
    // error. The easy handle is detached first, as it must be before either handle is cleaned up.
    if (running != 0) {
      curl_multi_remove_handle(m, e);
      ctx.ThrowIfDone();
    }
    int queued = 0;
    // The transfer's own outcome arrives as a message here; curl_multi_perform reports only
    // trouble with the multi handle itself.
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
    curl_multi_remove_handle(m, e);
  }
  // After a failed transfer the handle is not pooled but destroyed with its connections, so a
  // later call does not inherit a broken one.
  if (pool_ && result == CURLE_OK) {
    std::lock_guard lock(pool_->mu);
    if (pool_->idle.size() < kMaxIdleTransfers) pool_->idle.push_back(std::move(multi));
  }

  // Comes before the general check: the refused chunk also makes curl report a write error, which
  // would hide the real reason.
  if (transfer.too_large) {
    throw Error(fmt::format("{}: response body exceeds {} bytes", what, options_.max_body_bytes));
  }
  if (result != CURLE_OK) {
    // A cancelled or expired Context takes precedence over whatever curl reported.
    if (ctx.Done()) ctx.ThrowIfDone();
    if (result == CURLE_OPERATION_TIMEDOUT && deadline_bound) throw DeadlineExceededError();
    // The error buffer holds the more specific text, but curl does not fill it for every failure.
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    throw Error(fmt::format("{}: {}", what, reason));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace sentrel::platform::http
