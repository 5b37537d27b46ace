/*
 * Defines pthread_create for the executable, so that thread starts pass through here before the C
 * library's. The scope object learns the standard library's start routine once, sets the counters
 * and arms the refusal; its destructor disarms it. The state is global, so scopes must not
 * overlap.
 */
#include "testing/thread_start_failure.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace {

using StartRoutine = void* (*)(void*);
using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, StartRoutine, void*);

// The routine the standard library starts every thread with, learnt from a
// thread started for the purpose.
std::atomic<StartRoutine> g_std_routine{nullptr};
// Per thread, so that a start made meanwhile by another thread is not mistaken for the learning
// one.
thread_local bool t_learning = false;
std::atomic<bool> g_armed{false};
std::atomic<int> g_let_through{0};
std::atomic<int> g_refused{0};

PthreadCreate RealPthreadCreate() {
  static const auto real = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  if (real == nullptr) std::abort();
  return real;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, StartRoutine routine,
                              void* arg) {
  if (t_learning) g_std_routine.store(routine);
  // The count drops only for standard-library starts while armed. With let_through 2, fetch_sub
  // yields 2, 1, 0, and the third start is refused.
  if (g_armed.load() && routine == g_std_routine.load() && g_let_through.fetch_sub(1) <= 0) {
    g_refused.fetch_add(1);
    return EAGAIN;
  }
  return RealPthreadCreate()(thread, attr, routine, arg);
}

namespace sentrel::testing {

ScopedThreadStartFailure::ScopedThreadStartFailure(int let_through) {
  if (g_std_routine.load() == nullptr) {
    t_learning = true;
    std::thread([] {}).join();
    t_learning = false;
    if (g_std_routine.load() == nullptr) std::abort();  // not linked in as pthread_create
  }
  g_refused.store(0);
  g_let_through.store(let_through);
  // Armed last, after both counters are reset.
  g_armed.store(true);
}

ScopedThreadStartFailure::~ScopedThreadStartFailure() { g_armed.store(false); }

int ScopedThreadStartFailure::refused() const { return g_refused.load(); }

}  // namespace sentrel::testing
