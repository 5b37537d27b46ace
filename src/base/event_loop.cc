#include "base/event_loop.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/error.h"

namespace sentrel {

namespace {

// The wake-up descriptor's registration; watch ids start at 1.
constexpr uint64_t kWakeId = 0;

}  // namespace

EventLoop::EventLoop(const char* thread_name) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw Error(fmt::format("epoll_create1: {}", std::strerror(errno)));
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    ::close(epoll_fd_);
    throw Error(fmt::format("eventfd: {}", std::strerror(errno)));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  // Outside the set, the wake-up would never be heard: no post would run and
  // the destructor would wait for ever.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    int error = errno;
    ::close(wake_fd_);
    ::close(epoll_fd_);
    throw Error(fmt::format("epoll_ctl: {}", std::strerror(error)));
  }
  try {
    thread_ = std::thread([this] { Run(); });
    pthread_setname_np(thread_.native_handle(), thread_name);
  } catch (const std::system_error& e) {
    ::close(wake_fd_);
    ::close(epoll_fd_);
    throw Error(fmt::format("failed to start the event loop: {}", e.what()));
  }
}

EventLoop::~EventLoop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  Wake();
  thread_.join();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(posted_);
  }
  dropped.clear();
  watches_.clear();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

void EventLoop::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void EventLoop::Post(std::function<void()> task) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    first = posted_.empty();
    posted_.push_back(std::move(task));
  }
  // One wake-up serves every task queued before the loop takes them.
  if (first) Wake();
}

void EventLoop::CheckLoopThread(const char* what) const {
  if (OnLoopThread()) return;
  // The watches have no lock: a call from another thread races with the
  // loop, and no error returned here could make that safe afterwards.
  std::fprintf(stderr, "EventLoop::%s called outside the loop's thread\n", what);
  std::abort();
}

uint64_t EventLoop::Add(int fd, uint32_t events, ReadyFunc ready) {
  CheckLoopThread("Add");
  uint64_t id = ++next_id_;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    throw Error(fmt::format("epoll_ctl: {}", std::strerror(errno)));
  }
  watches_.emplace(id, Watch{fd, std::move(ready)});
  return id;
}

void EventLoop::Modify(uint64_t id, int fd, uint32_t events) {
  CheckLoopThread("Modify");
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  Watch& w = it->second;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (w.fd != fd) {
    // The old descriptor may be closed already; its registration went with it.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, w.fd, nullptr);
    w.fd = -1;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      throw Error(fmt::format("epoll_ctl: {}", std::strerror(errno)));
    }
  } else if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0) {
    // The same number, another socket: closing the one registered took its
    // registration with it, so the set no longer holds the number.
    if (errno != ENOENT || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      w.fd = -1;
      throw Error(fmt::format("epoll_ctl: {}", std::strerror(errno)));
    }
  }
  w.fd = fd;
}

void EventLoop::Remove(uint64_t id) {
  CheckLoopThread("Remove");
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  if (it->second.fd >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  watches_.erase(it);
}

void EventLoop::RunPosted() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(posted_);
  }
  for (auto& task : tasks) {
    task();
    task = nullptr;  // what it holds goes now, before the next task runs
  }
}

void EventLoop::Run() noexcept {
  std::vector<epoll_event> events(256);
  while (true) {
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing this loop can do about a broken epoll set but stop waiting on it.
      return;
    }
    bool wake = false;
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
        wake = true;
        continue;
      }
      auto it = watches_.find(id);
      if (it == watches_.end()) continue;  // removed by an earlier callback
      // A copy: the callback may remove or replace its own watch.
      ReadyFunc ready = it->second.ready;
      ready(events[i].events);
    }
    if (wake) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      RunPosted();
    }
  }
}

}  // namespace sentrel
