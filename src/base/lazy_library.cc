#include "base/lazy_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include "base/error.h"

namespace sentrel {
namespace {

// dlerror() is per thread; it is read right after the failed call.
std::string LoaderError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown loader error";
}

}  // namespace

LazyLibrary::LazyLibrary(std::string soname) : soname_(std::move(soname)) {}

void LazyLibrary::Load() {
  if (handle_.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard lock(load_mu_);
  if (handle_.load(std::memory_order_relaxed) != nullptr) return;
  void* handle = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    throw LibraryLoadError(fmt::format("cannot load {}: {}", soname_, LoaderError()));
  }
  handle_.store(handle, std::memory_order_release);
}

void* LazyLibrary::Symbol(const char* name) {
  Load();
  void* handle = handle_.load(std::memory_order_acquire);
  dlerror();  // clears an earlier error, so that a null symbol is told from a missing one
  void* address = dlsym(handle, name);
  if (address == nullptr) {
    throw LibraryLoadError(fmt::format("cannot find {} in {}: {}", name, soname_, LoaderError()));
  }
  return address;
}

}  // namespace sentrel
