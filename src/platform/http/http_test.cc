#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "testing/silent_listener.h"

namespace sentrel::platform::http {
namespace {

using namespace std::chrono_literals;

std::string Url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

TEST(HttpServerTest, RoutesExactPathsAddedAtAnyTime) {
  Server server;
  server.Handle("/healthz", [](const Request&) { return Response{.body = "ok"}; });
  int port = server.Start("127.0.0.1", 0);
  ASSERT_GT(port, 0);

  Client client;
  Context ctx;
  EXPECT_EQ(client.Do(ctx, {.url = Url(port, "/healthz")}).body, "ok");
  EXPECT_EQ(client.Do(ctx, {.url = Url(port, "/healthz/x")}).status, 404);

  server.Handle("/echo", [](const Request& r) {
    return Response{.status = 201,
                    .content_type = "application/json",
                    .body = r.Header("X-Thing") + ":" + r.path,
                    .headers = {{"X-Reply", "yes"}}};
  });
  server.SetFallback([](const Request& r) { return Response{.status = 418, .body = r.path}; });
  ClientResponse r = client.Do(ctx, {.url = Url(port, "/echo"), .headers = {{"x-thing", "t"}}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "t:/echo");
  EXPECT_EQ(r.Header("x-reply"), "yes");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(client.Do(ctx, {.url = Url(port, "/other")}).status, 418);
  EXPECT_EQ(client.Do(ctx, {.method = "HEAD", .url = Url(port, "/healthz")}).status, 200);
}

TEST(HttpServerTest, SecondServerOnTheSamePortFailsToBind) {
  Server first;
  int port = first.Start("127.0.0.1", 0);
  Server second;
  try {
    second.Start("127.0.0.1", port);
    FAIL() << "bound a port that is in use";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
}

TEST(HttpServerTest, ShutdownWaitsForTheRequestInFlight) {
  Server server;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  server.Handle("/slow", [&](const Request&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Response{.body = "done"};
  });
  int port = server.Start("127.0.0.1", 0);
  std::string body;
  std::jthread request([&] { body = Client().Do(Context(), {.url = Url(port, "/slow")}).body; });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  std::atomic<bool> shut{false};
  std::jthread stopper([&] {
    server.Shutdown();
    shut = true;
  });
  // Shutdown cannot finish while the handler runs; release it.
  EXPECT_FALSE(shut.load());
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  stopper.join();
  request.join();
  EXPECT_TRUE(shut.load());
  EXPECT_EQ(body, "done");
}

TEST(HttpClientTest, SendsMethodHeadersAndBody) {
  Server server;
  server.SetFallback([](const Request& r) {
    return Response{.body = r.method + " " + r.Header("x-token") + " " + r.body};
  });
  int port = server.Start("127.0.0.1", 0);
  Client client;
  ClientResponse put = client.Do(
      Context(),
      {.method = "PUT", .url = Url(port, "/t"), .headers = {{"X-Token", "s"}}, .body = "b"});
  EXPECT_EQ(put.body, "PUT s b");
  EXPECT_EQ(client.Do(Context(), {.url = Url(port, "/t"), .headers = {{"X-Token", "s"}}}).body,
            "GET s ");
  // A body over the server's limit is refused unread.
  Server small(Server::Options{.max_body_bytes = 1024});
  small.SetFallback([](const Request&) { return Response{}; });
  int small_port = small.Start("127.0.0.1", 0);
  EXPECT_EQ(
      client
          .Do(Context(),
              {.method = "POST", .url = Url(small_port, "/t"), .body = std::string(2048, 'x')})
          .status,
      413);
}

TEST(HttpClientTest, TransportFailuresAreErrors) {
  testing::SilentListener silent;
  Server server;
  server.Handle("/big", [](const Request&) { return Response{.body = std::string(4096, 'x')}; });
  int port = server.Start("127.0.0.1", 0);

  EXPECT_THROW(Client().Do(Context(), {.url = Url(testing::ClosedLoopbackPort(), "/")}), Error);

  Client limited(Client::Options{.max_body_bytes = 1024});
  try {
    limited.Do(Context(), {.url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/big"});
    FAIL();
  } catch (const Error& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("exceeds 1024 bytes"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }

  // A silent peer: the call ends with its Context, cancelled while the call
  // waits for the answer.
  auto ctx = WithCancel(Context());
  std::jthread canceller([&] {
    EXPECT_TRUE(silent.WaitForRequest());
    ctx.Cancel();
  });
  EXPECT_THROW(Client().Do(ctx, {.url = Url(silent.port(), "/")}), CanceledError);
  auto short_ctx = WithTimeout(Context(), 50ms);
  EXPECT_THROW(Client().Do(short_ctx, {.url = Url(silent.port(), "/")}), CanceledError);
}

TEST(HttpClientTest, RedactURLDropsUserInformation) {
  EXPECT_EQ(RedactURL("http://u:p@h:1/x?y=@"), "http://h:1/x?y=@");
  EXPECT_EQ(RedactURL("http://h/x@y"), "http://h/x@y");
  EXPECT_EQ(RedactURL("not a url"), "not a url");
}

}  // namespace
}  // namespace sentrel::platform::http
