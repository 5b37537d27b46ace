// A shared library that is loaded the first time it is used, not at exec.
//
// A library on the executable's link line is mapped and relocated, with all
// of its dependencies, before main, whether or not the process ever calls
// it. For libpq and libcurl that was most of the loader's work before main
// and a share of the idle memory, spent even by an agent that never opens a
// database connection or an HTTP client. Their forwarders (src/platform/libpq,
// src/platform/libcurl) define the library's functions and reach the real
// ones through a `LazyLibrary`.
//
// Contract:
// - The library is opened with dlopen(RTLD_NOW | RTLD_LOCAL) on the first
//   `Load` or `Symbol`, once, whichever thread comes first; others wait for
//   it. RTLD_LOCAL keeps its symbols (and its dependencies') out of the
//   global scope, so nothing else in the process binds to them by accident.
// - A library that cannot be loaded or a symbol it lacks throws
//   `LibraryLoadError` naming both and giving the loader's reason, such as
//   "cannot load libpq.so.5: libpq.so.5: cannot open shared object file: No
//   such file or directory". A failed load is tried again on the next call,
//   but waiting rarely mends it: callers that retry treat it as permanent.
// - Once loaded, the library stays loaded for the life of the process (it is
//   never closed, not even by the destructor), so addresses it handed out
//   stay valid.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>

#include "base/error.h"

namespace sentrel {

// The library or a symbol of it could not be loaded.
class LibraryLoadError : public Error {
 public:
  using Error::Error;
};

class LazyLibrary {
 public:
  // `soname` as the loader searches for it ("libpq.so.5").
  explicit LazyLibrary(std::string soname);
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  const std::string& soname() const { return soname_; }

  // Loads the library unless it is loaded already.
  void Load();

  // The address of `name` in the library (or in what it depends on),
  // loading it first.
  void* Symbol(const char* name);

  // `Symbol` as a pointer to a function of type F. The caller vouches for
  // the type: where the library has a header, take it from the declaration
  // there (decltype) rather than spelling it again.
  template <typename F>
  F* Function(const char* name) {
    static_assert(std::is_function_v<F>, "F is a function type, such as int(const char*)");
    return reinterpret_cast<F*>(Symbol(name));
  }

 private:
  const std::string soname_;
  std::mutex load_mu_;                  // serialises the loads
  std::atomic<void*> handle_{nullptr};  // set once, under load_mu_
};

// For a forwarder: the function of the library that `Forwarder` (a function
// of the same type and name, defined to forward to it) stands for, looked up
// once. `library` returns the library, which must outlive every call.
template <auto Forwarder, LazyLibrary& (*library)()>
auto ForwardedFunction(const char* name) {
  static auto* const real =
      library().template Function<std::remove_pointer_t<decltype(Forwarder)>>(name);
  return real;
}

}  // namespace sentrel
