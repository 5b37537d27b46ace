// One side of bench/proto_footprint: a process that links a protocol schema
// set, runs the agent's start-up registration check and idles.
//
// It writes "ready\n" on stdout once the check has passed and waits for a
// signal: SIGUSR1 builds the descriptor of every registered file (what a
// reflection client or a full JSON dump would cost) and answers "built\n";
// SIGTERM ends it. Built twice: against the core protocol only, and against
// the whole schema set.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// The start-up check of the schema set the executable links: defined by
// proto_footprint_core.cc or proto_footprint_all.cc.
void StartupCheck();

namespace {

void Say(const char* line) {
  std::string s = std::string(line) + "\n";
  if (::write(1, s.data(), s.size()) != static_cast<ssize_t>(s.size())) _exit(1);
}

void BuildEveryDescriptor() {
  std::vector<std::string> files;
  google::protobuf::DescriptorPool::internal_generated_database()->FindAllFileNames(&files);
  for (const auto& f : files) {
    if (google::protobuf::DescriptorPool::generated_pool()->FindFileByName(f) == nullptr) _exit(1);
  }
}

}  // namespace

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);

  StartupCheck();
  Say("ready");
  while (true) {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig == SIGTERM) return 0;
    BuildEveryDescriptor();
    Say("built");
  }
}
