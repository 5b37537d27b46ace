// A library for the end-to-end tests to preload into the executable: its
// initialiser sends the process the signal numbered in
// SENTREL_TEST_EARLY_SIGNAL. Shared libraries are initialised after the
// dynamic loader is done and before main, so the signal arrives while the
// process is still starting, at the same point on every run.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

[[gnu::constructor]] void SendEarlySignal() {
  const char* sig = getenv("SENTREL_TEST_EARLY_SIGNAL");
  if (sig != nullptr) kill(getpid(), atoi(sig));
}

}  // namespace
