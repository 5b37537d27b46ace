// Where the agent lets go of what may hold the last reference to a gRPC
// channel, when it does so from a callback gRPC runs.
//
// gRPC runs the callbacks of the callback API on threads of its own, which
// serve a completion queue shared by every channel and server of the process
// that uses that API. The queue and its threads exist while one of them does:
// the last of them to go shuts the queue down and joins the threads. When
// that last reference goes on one of those threads (a stream's `OnDone`
// destroying its call, whose context holds the channel), the thread cannot
// join itself, the queue is freed under it, and the process aborts.
//
// `ReleaseOffGrpcThreads` hands such a reference to one thread of the
// process, started at first use, which drops it there. The queue holds only
// what is already released (one entry per ended stream) and is emptied as it
// fills; a process that cannot start the thread drops the reference at once.
//
// Thread-safety: may be called from any thread; never blocks on the release.
#pragma once

#include <memory>

namespace sentrel::link::stream {

inline constexpr const char* kGrpcReleaseThreadName = "grpc-release";

void ReleaseOffGrpcThreads(std::shared_ptr<void> last);

}  // namespace sentrel::link::stream
