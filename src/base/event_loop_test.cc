#include "base/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/error.h"
#include "testing/epoll_add_failure.h"

namespace sentrel {
namespace {

using namespace std::chrono_literals;

// Runs `step` on the loop's thread and waits for it.
template <typename F>
auto OnLoop(EventLoop& loop, F step) {
  std::promise<decltype(step())> done;
  loop.Post([&] {
    if constexpr (std::is_void_v<decltype(step())>) {
      step();
      done.set_value();
    } else {
      done.set_value(step());
    }
  });
  return done.get_future().get();
}

struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    watched = fds[0];
    peer = fds[1];
  }
  ~SocketPair() {
    if (watched >= 0) ::close(watched);
    if (peer >= 0) ::close(peer);
  }
  int watched, peer;
};

// A watched socket closed and replaced by another under the same number
// (as libpq does between the hosts of a connect) is watched by the next
// Modify, with the events it had or with others; as the same socket given
// to a watch of its own would be.
TEST(EventLoopTest, ModifyWatchesASocketReplacedUnderTheSameNumber) {
  struct Case {
    const char* name;
    bool replaced;  // false: the socket is new to the loop, given to Add
    uint32_t before, after;
  };
  const Case cases[] = {
      {"fresh watch", false, EPOLLIN, EPOLLIN},
      {"replaced, same events", true, EPOLLIN, EPOLLIN},
      {"replaced, other events", true, EPOLLOUT, EPOLLIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = std::make_unique<SocketPair>();
    SocketPair second;
    const int number = first->watched;
    std::promise<uint32_t> readable;
    bool told = false;
    auto ready = [&](uint32_t events) {
      if ((events & EPOLLIN) == 0 || told) return;
      told = true;
      readable.set_value(events);
    };
    EventLoop loop("test-loop");  // stopped before what its callbacks use goes
    std::string failed = OnLoop(loop, [&]() -> std::string {
      try {
        uint64_t id = loop.Add(number, c.before, ready);
        if (!c.replaced) {
          loop.Remove(id);
          ::close(first->watched);
          first->watched = -1;
          if (::dup3(second.watched, number, O_CLOEXEC) != number) return "dup3";
          loop.Add(number, c.after, ready);
          return "";
        }
        // Closing takes the registration with it; the number then stands for
        // a socket the set has never seen.
        ::close(first->watched);
        first->watched = -1;
        if (::dup3(second.watched, number, O_CLOEXEC) != number) return "dup3";
        loop.Modify(id, number, c.after);
        return "";
      } catch (const std::exception& e) {
        return e.what();
      }
    });
    ASSERT_EQ(failed, "");
    ::close(second.watched);  // the watched socket lives on under `number`
    second.watched = number;
    ASSERT_EQ(::write(second.peer, "x", 1), 1);
    std::future<uint32_t> f = readable.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "the replaced socket is not watched";
  }
}

// A loop whose wake-up its epoll set refuses would run no post and never
// stop: the construction fails instead, and the next loop works.
TEST(EventLoopTest, AWakeUpTheEpollSetRefusesFailsTheConstruction) {
  {
    testing::ScopedEpollAddFailure failure;
    EXPECT_THROW(EventLoop("test-loop"), Error);
    EXPECT_EQ(failure.refused(), 1);
  }
  EventLoop loop("test-loop");
  EXPECT_EQ(OnLoop(loop, [] { return 7; }), 7);
}

// Watches belong to the loop's thread: a call from elsewhere ends the
// process instead of racing with the loop.
TEST(EventLoopDeathTest, WatchesChangedOffTheLoopThreadEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EventLoop loop("test-loop");
        SocketPair pair;
        loop.Add(pair.watched, EPOLLIN, [](uint32_t) {});
      },
      "EventLoop::Add called outside the loop's thread");
  EXPECT_DEATH(
      {
        EventLoop loop("test-loop");
        loop.Remove(1);
      },
      "EventLoop::Remove called outside the loop's thread");
}

}  // namespace
}  // namespace sentrel
