// gRPC sizes its thread pools from gpr_cpu_num_cores(): the event engine
// keeps one thread per core, the callback completion queue one per two
// cores, and gRPC 1.51 counts the CPUs the machine has configured
// (sysconf(_SC_NPROCESSORS_CONF)), not the ones this process may run on; it
// has no setting or environment variable for either. A sidecar limited to
// one CPU on a 64-CPU node would idle with some eighty gRPC threads.
//
// The executable defines gRPC's two CPU functions itself, so that the pools
// follow the CPUs the process can use (base/usable_cpus.h). With gRPC as
// shared libraries, the dynamic loader binds their calls to these
// definitions (an executable's symbols come first in the lookup order); with
// gRPC's static archives, the archive member that holds them is never
// pulled in. Both are defined so that they agree: gRPC indexes arrays sized
// by the count with the current CPU's number. The count is read once, on
// the first call, which comes from a gRPC library's initialiser before main,
// and stays the same ever after.
#include <grpc/support/cpu.h>
#include <sched.h>

#include "base/usable_cpus.h"

extern "C" unsigned gpr_cpu_num_cores(void) {
  static const unsigned cpus = sentrel::UsableCpus();
  return cpus;
}

// Below the count: a CPU past it (the mask or the limit leaves the process
// fewer than the machine's numbers) folds back onto the range.
extern "C" unsigned gpr_cpu_current_cpu(void) {
  const unsigned cpus = gpr_cpu_num_cores();
  if (cpus == 1) return 0;
  const int cpu = sched_getcpu();
  return cpu < 0 ? 0 : static_cast<unsigned>(cpu) % cpus;
}
