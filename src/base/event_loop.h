// One thread that waits on many file descriptors at once and runs what they
// are ready for.
//
// An `EventLoop` owns one thread and one epoll set. Watches are registered
// by descriptor and the events wanted (EPOLLIN, EPOLLOUT; level-triggered):
// while a descriptor is ready for them, its callback runs on the loop's
// thread with the events that are ready. Tasks handed to `Post` run on the
// same thread, in the order they were posted. However many descriptors are
// watched, the loop is one thread; callbacks and tasks must therefore never
// block: they do what is ready and return. Nor may they throw: nothing on
// the loop's thread could hand the error to whoever it concerns, so an
// exception that leaves a callback or a task ends the process
// (std::terminate).
//
// Watches are named by the id `Add` returns, never by the descriptor, so a
// watch removed (or a descriptor closed and its number reused) while events
// for it are being handled is simply skipped. A watch's descriptor is
// removed before it is closed, or, when a library closes it under the
// caller's feet, handed on with `Modify` before anything else of the loop
// runs (another watch could be given the number). A number is never taken
// for the socket it stood for: a descriptor closed and opened again under
// the same number (as libpq does between the hosts or addresses of a
// connect) is watched again by the next `Modify` of its watch, whatever the
// events.
//
// Thread-safety: `Post` may be called from any thread, including the loop's
// own (the task then runs after the current one). `Add`, `Modify` and
// `Remove` belong to the loop's thread (call them from a callback or a
// posted task); called from another thread they end the process with a
// message, since the watches are not locked. The destructor stops and
// joins the thread; tasks still queued are dropped unrun (destroyed on the
// destroying thread).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace sentrel {

class EventLoop {
 public:
  using ReadyFunc = std::function<void(uint32_t events)>;

  // Starts the thread, named `thread_name`; throws Error when the epoll set
  // or the thread cannot be had.
  explicit EventLoop(const char* thread_name);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void Post(std::function<void()> task);
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Watches `fd` for `events`; returns the watch's id (never 0). Throws
  // Error when epoll refuses the descriptor.
  uint64_t Add(int fd, uint32_t events, ReadyFunc ready);
  // The watch now stands for `fd` (which may be another descriptor than
  // before, or another socket under the same number) and `events`: one
  // epoll_ctl each call, so callers whose descriptor cannot change skip the
  // calls that would change nothing. Throws Error when epoll refuses the
  // descriptor.
  void Modify(uint64_t id, int fd, uint32_t events);
  // Forgets the watch; harmless for an unknown id.
  void Remove(uint64_t id);

 private:
  struct Watch {
    int fd;
    ReadyFunc ready;
  };

  // What escapes a callback or a task ends the process here.
  void Run() noexcept;
  void Wake();
  // Ends the process unless called on the loop's thread.
  void CheckLoopThread(const char* what) const;
  void RunPosted();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  // Watches, by id; the loop's thread only.
  std::unordered_map<uint64_t, Watch> watches_;
  uint64_t next_id_ = 0;

  std::mutex mu_;  // guards the two below
  std::deque<std::function<void()>> posted_;
  bool stopping_ = false;
  std::thread thread_;  // declared last: started after the members it uses
};

}  // namespace sentrel
