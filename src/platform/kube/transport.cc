/*
 * Runs each HTTP exchange on the calling thread, driving one libcurl easy handle through a multi
 * handle borrowed from a locked idle list. Perform sets up the easy handle, then repeats perform,
 * message read and poll until the transfer finishes or the Context ends. During that loop libcurl
 * calls OnHeader and OnBody, which fill the Exchange on Perform's stack and pass streamed data to
 * the caller's function. Afterwards the multi handle returns to the list with its connections, and
 * the recorded outcome becomes a response or an exception.
 */
#include "platform/kube/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <csignal>

#include "base/text.h"
#include "platform/kube/errors.h"

namespace sentrel::platform::kube {
namespace {

// A ninth idle handle is destroyed on release, which closes its connections. Exchanges running at
// the same time are not limited by this.
constexpr size_t kMaxIdleMultis = 8;
// A poll wakes at least this often; cancellation wakes it at once.
constexpr int kPollMillis = 1000;

// Runs from the Transport constructor, ahead of the other libcurl calls here. Ignoring SIGPIPE
// takes effect for the whole process.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL (required with threads) libcurl leaves SIGPIPE
    // alone; a server closing a TLS connection must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Per-exchange state seen by the callbacks.
struct Exchange {
  HttpResponse response;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  bool stopped_by_caller = false;
  std::exception_ptr callback_error;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer): start over.
    x->response.headers.clear();
    // "HTTP/1.1 200 OK" has its first space at index 8, so the three characters from index 9 give
    // 200. Without a space the status is 0, which OnBody treats as not 2xx.
    size_t sp = line.find(' ');
    x->response.status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped. A repeated header keeps its
  // last value.
  if (colon != std::string_view::npos) {
    std::string name = AsciiLower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    x->response.headers[name] = std::string(value);
  }
  // libcurl aborts the transfer unless the full count comes back, so the stripped line ending is
  // included.
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  bool ok = x->response.status >= 200 && x->response.status < 300;
  if (x->on_data != nullptr && ok) {
    try {
      if (!(*x->on_data)(std::string_view(data, len))) {
        x->stopped_by_caller = true;
        return 0;  // CURLE_WRITE_ERROR ends the transfer
      }
    } catch (...) {
      // An exception must not unwind through libcurl's C frames, so it is parked here and Perform
      // rethrows it once the handles are put away.
      x->callback_error = std::current_exception();
      return 0;
    }
    return len;
  }
  x->response.body.append(data, len);
  return len;
}

}  // namespace

// The connection cache belongs to the multi handle, not to the easy handle, so keeping this object
// is what lets a later exchange reuse a connection.
struct Transport::Multi {
  CURLM* handle;
  Multi() : handle(curl_multi_init()) {}
  ~Multi() { curl_multi_cleanup(handle); }
};

Transport::Transport(TransportOptions options) : options_(std::move(options)) { GlobalInit(); }

Transport::~Transport() = default;

std::unique_ptr<Transport::Multi> Transport::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // The handle released last is taken first, as its connections are the least likely to have
      // gone stale.
      auto m = std::move(idle_.back());
      idle_.pop_back();
      return m;
    }
  }
  auto m = std::make_unique<Multi>();
  if (m->handle == nullptr) throw TransportError("failed to create an HTTP client handle");
  return m;
}

void Transport::Release(std::unique_ptr<Multi> multi) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleMultis) idle_.push_back(std::move(multi));
}

HttpResponse Transport::Do(const Context& ctx, const HttpRequest& request) {
  return Perform(ctx, request, nullptr);
}

HttpResponse Transport::Stream(const Context& ctx, const HttpRequest& request,
                               const std::function<bool(std::string_view)>& on_data) {
  return Perform(ctx, request, &on_data);
}

HttpResponse Transport::Perform(const Context& ctx, const HttpRequest& request,
                                const std::function<bool(std::string_view)>* on_data) {
  ctx.ThrowIfDone();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw TransportError("failed to create an HTTP request handle");
  CURL* e = easy.get();
  Exchange x;
  x.on_data = on_data;
  // Starts empty, so that an error for which libcurl writes no text falls back to
  // curl_easy_strerror below.
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(options_.connect_timeout).count()));
  if (request.timeout.count() > 0) {
    curl_easy_setopt(
        e, CURLOPT_TIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count()));
  }
  // Keep-alive probes notice a server that vanished under a long watch.
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 10L);

  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_blob ca{}, cert{}, key{};
  if (!options_.ca_pem.empty()) {
    // NOCOPY makes libcurl read the PEM text in place. This is sound because options_ is const and
    // lives as long as the Transport.
    ca = {const_cast<char*>(options_.ca_pem.data()), options_.ca_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
  }
  if (!options_.client_cert_pem.empty()) {
    cert = {const_cast<char*>(options_.client_cert_pem.data()), options_.client_cert_pem.size(),
            CURL_BLOB_NOCOPY};
    key = {const_cast<char*>(options_.client_key_pem.data()), options_.client_key_pem.size(),
           CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (options_.insecure_skip_tls_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  if (request.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "PATCH") {
    // libcurl keeps only this pointer, so the request must stay unchanged until the transfer ends.
    // The explicit size lets the body contain NUL bytes, and lets an empty POST, PUT or PATCH go
    // out with a zero length.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // A failed append returns null and leaves the old list owned by `headers`. A successful one
    // usually returns the same head pointer, so ownership is released before the reset; resetting
    // directly would free the list just extended.
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l == nullptr) throw TransportError("failed to build request headers");
    (void)headers.release();
    headers.reset(l);
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  add_header("Expect:");  // no 100-continue round trip for large bodies
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  // The API server compresses large answers with gzip only.
  if (on_data == nullptr) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);

  // Taken after the setup that can throw, so a failure there costs no pooled handle. The throw
  // below destroys this one instead of returning it.
  std::unique_ptr<Multi> multi = Acquire();
  CURLM* m = multi->handle;
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    throw TransportError(
        fmt::format("{} {}: failed to start the request", request.method, request.url));
  }
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    // The enclosing block ends the life of `wake` before the multi handle goes back to the idle
    // list, where another exchange may pick it up.
    auto wake = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || mc != CURLM_OK) {
        if (mc != CURLM_OK && !finished) {
          result = CURLE_FAILED_INIT;
          finished = true;
        }
        break;
      }
      // A cancel landing between this check and the poll is not lost: a wakeup sent before
      // curl_multi_poll makes that next poll return at once.
      if (ctx.Done()) break;
      curl_multi_poll(m, nullptr, 0, kPollMillis, nullptr);
    }
  }
  long os_errno = 0;
  // The order matters from here: the error number needs a live easy handle, which must be detached
  // before it is destroyed, and the multi handle is released with no transfer attached.
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  curl_multi_remove_handle(m, e);
  easy.reset();
  Release(std::move(multi));

  // An unfinished transfer means the loop stopped because the Context was done, so this throws. A
  // callback's exception comes next, since libcurl reports that case only as a write error.
  if (!finished) ctx.ThrowIfDone();
  if (x.callback_error) std::rethrow_exception(x.callback_error);
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && x.stopped_by_caller)) {
    // An error that coincides with the end of the Context is reported as the cancellation or
    // deadline, not as a transport failure.
    ctx.ThrowIfDone();
    throw TransportError(
        fmt::format("{} {}: {}", request.method, request.url,
                    error_text[0] != '\0' ? error_text : curl_easy_strerror(result)),
        static_cast<int>(os_errno));
  }
  return std::move(x.response);
}

}  // namespace sentrel::platform::kube
