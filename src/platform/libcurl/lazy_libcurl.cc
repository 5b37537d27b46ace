// The libcurl functions the agent calls, forwarding to libcurl.so.4 loaded on
// first use (see base/lazy_library.h), so that an agent that makes no HTTP
// client call (no cloud metadata, no Kubernetes API) never maps libcurl and
// the libraries under it.
//
// Each forwarder is defined against the declaration in <curl/curl.h>: C
// functions cannot be overloaded, so a signature that differs from libcurl's
// does not compile, and the real function's type is taken from that same
// declaration. A function the code starts to call that is missing here fails
// at link time, naming it; add its forwarder below.
//
// The real function is resolved on the forwarder's first call and kept in a
// function-local static. A library that cannot be loaded throws
// sentrel::Error ("cannot load libcurl.so.4: ...") out of that first call.
//
// curl_global_init is forwarded like the rest: the callers run it once,
// before any other call, as they would with libcurl linked (see
// platform/http/client.cc and platform/kube/transport.cc); that call is
// what loads the library.
#include <curl/curl.h>

#include <cstdarg>
#include <cstdint>

#include "base/lazy_library.h"

namespace {

sentrel::LazyLibrary& Libcurl() {
  // Never destroyed: forwarders may run while static objects are destroyed.
  static auto* const library = new sentrel::LazyLibrary("libcurl.so.4");
  return *library;
}

// curl_easy_setopt takes one argument after the option, whose type the
// option decides: long, a data pointer, a function pointer or curl_off_t.
// On the ABIs this builds for (x86-64 System V and AAPCS64 on Linux) each of
// these is an 8-byte integer-class argument, passed, named or variadic, in
// the next general-purpose register or stack slot. So the forwarder reads the
// argument as one 64-bit integer and passes that on, and libcurl's va_arg of
// the option's own type reads the very bits the caller passed. (A double,
// passed in a vector register, would break this; no option takes one.)
using SetoptArg = std::uint64_t;
static_assert(sizeof(long) == sizeof(SetoptArg));
static_assert(sizeof(void*) == sizeof(SetoptArg));
static_assert(sizeof(curl_write_callback) == sizeof(SetoptArg));
static_assert(sizeof(curl_off_t) == sizeof(SetoptArg));
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "check how this ABI passes variadic arguments before forwarding curl_easy_setopt on it"
#endif

}  // namespace

// curl_easy_setopt and curl_easy_getinfo may be function-like macros (type
// checks in curl's header); the parentheses keep them from expanding.
#define LIBCURL_REAL(fn) sentrel::ForwardedFunction<&(fn), &Libcurl>(#fn)

extern "C" {

CURLcode curl_global_init(long flags) { return LIBCURL_REAL(curl_global_init)(flags); }

CURL* curl_easy_init(void) { return LIBCURL_REAL(curl_easy_init)(); }
void curl_easy_cleanup(CURL* curl) { LIBCURL_REAL(curl_easy_cleanup)(curl); }
CURLcode curl_easy_perform(CURL* curl) { return LIBCURL_REAL(curl_easy_perform)(curl); }
const char* curl_easy_strerror(CURLcode code) { return LIBCURL_REAL(curl_easy_strerror)(code); }

CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  SetoptArg value = va_arg(args, SetoptArg);
  va_end(args);
  return LIBCURL_REAL(curl_easy_setopt)(curl, option, value);
}

// Every CURLINFO takes a pointer to where the value goes.
CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return LIBCURL_REAL(curl_easy_getinfo)(curl, info, out);
}

CURLM* curl_multi_init(void) { return LIBCURL_REAL(curl_multi_init)(); }
CURLMcode curl_multi_cleanup(CURLM* multi_handle) {
  return LIBCURL_REAL(curl_multi_cleanup)(multi_handle);
}
CURLMcode curl_multi_add_handle(CURLM* multi_handle, CURL* curl_handle) {
  return LIBCURL_REAL(curl_multi_add_handle)(multi_handle, curl_handle);
}
CURLMcode curl_multi_remove_handle(CURLM* multi_handle, CURL* curl_handle) {
  return LIBCURL_REAL(curl_multi_remove_handle)(multi_handle, curl_handle);
}
CURLMcode curl_multi_perform(CURLM* multi_handle, int* running_handles) {
  return LIBCURL_REAL(curl_multi_perform)(multi_handle, running_handles);
}
CURLMcode curl_multi_poll(CURLM* multi_handle, struct curl_waitfd extra_fds[],
                          unsigned int extra_nfds, int timeout_ms, int* ret) {
  return LIBCURL_REAL(curl_multi_poll)(multi_handle, extra_fds, extra_nfds, timeout_ms, ret);
}
CURLMcode curl_multi_wakeup(CURLM* multi_handle) {
  return LIBCURL_REAL(curl_multi_wakeup)(multi_handle);
}
CURLMsg* curl_multi_info_read(CURLM* multi_handle, int* msgs_in_queue) {
  return LIBCURL_REAL(curl_multi_info_read)(multi_handle, msgs_in_queue);
}
const char* curl_multi_strerror(CURLMcode code) { return LIBCURL_REAL(curl_multi_strerror)(code); }

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  return LIBCURL_REAL(curl_slist_append)(list, data);
}
void curl_slist_free_all(struct curl_slist* list) { LIBCURL_REAL(curl_slist_free_all)(list); }

}  // extern "C"

#undef LIBCURL_REAL
