// The HTTP client against real servers on 127.0.0.1: requests that must not
// be sent, error texts that must not show a password, redirects, the read
// deadline, and the library that is loaded at run time.
#include "base/http.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/curl_loader.h"
#include "support/ollama_standin.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using nimbrel::FakeClock;
using nimbrel::testing::OllamaStandin;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A port on 127.0.0.1 where nothing listens: a stand-in that has stopped.
int closedPort() {
  OllamaStandin gone;
  return gone.Port();
}

// A small server with handlers of the test's own, for answers the stand-ins
// do not give (redirects, a body that never ends).
class handlerServer {
 public:
  explicit handlerServer(const std::function<void(httplib::Server&)>& routes) {
    routes(svr_);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // The socket listens once bound: connections wait in its backlog until
    // the loop accepts them.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~handlerServer() {
    svr_.stop();
    thread_.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, ADoneContextSendsNothing) {
  OllamaStandin standin;
  Ctx cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  Ctx expired = Context::WithTimeout(Context::Background(), 0s);
  expired->Wait();
  struct Case {
    const char* name;
    Ctx ctx;
    std::string want;
    ErrKind kind;
  };
  const std::string url = standin.URL() + "/api/chat";
  const Case kCases[] = {
      {"cancelled", cancelled, "Post \"" + url + "\": context canceled", ErrKind::kCanceled},
      {"past its deadline", expired, "Post \"" + url + "\": context deadline exceeded",
       ErrKind::kDeadlineExceeded},
  };
  HttpClient client;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto req = NewRequest("POST", url, "{}");
    ASSERT_TRUE(req.has_value()) << req.error().Message();
    auto resp = client.Do(c.ctx, *req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Message(), c.want);
    EXPECT_TRUE(resp.error().Is(c.kind));
  }
  EXPECT_TRUE(standin.Requests().empty());
}

TEST(HttpClient, ARefusedSettingFailsTheRequestBeforeItIsSent) {
  OllamaStandin standin;
  // libcurl refuses a negative keep-alive time.
  HttpClient client(HttpOptions{.KeepAlive = -1s});
  auto got = client.Get(Context::Background(), standin.URL() + "/api/tags", 1024);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), StartsWith("Get \"" + standin.URL() +
                                                "/api/tags\": setting libcurl option "
                                                "TCP_KEEPIDLE: "));
  EXPECT_TRUE(standin.Requests().empty());
}

TEST(HttpClient, PasswordsAreMaskedInEveryError) {
  const std::string refused = fmt::format("127.0.0.1:{}", closedPort());
  OllamaStandin standin;
  const std::string live = fmt::format("127.0.0.1:{}", standin.Port());
  Ctx cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    Ctx ctx;
    std::string wantStart;
  };
  const Case kCases[] = {
      {"malformed address", "GET", "http://u:hunter2@exa mple/", Context::Background(),
       "parse \"http://u:xxxxx@exa mple/\": "},
      {"refused connection", "POST", "http://u:hunter2@" + refused + "/api/chat",
       Context::Background(), "Post \"http://u:xxxxx@" + refused + "/api/chat\": "},
      {"another protocol", "GET", "ftp://u:hunter2@" + live + "/x", Context::Background(),
       "Get \"ftp://u:xxxxx@" + live + "/x\": unsupported protocol scheme \"ftp\""},
      {"cancelled", "GET", "http://u:hunter2@" + live + "/api/tags", cancelled,
       "Get \"http://u:xxxxx@" + live + "/api/tags\": context canceled"},
  };
  HttpClient client;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text;
    if (auto req = NewRequest(c.method, c.url); !req) {
      text = req.error().Message();
    } else if (auto resp = client.Do(c.ctx, *req); !resp) {
      text = resp.error().Message();
    }
    EXPECT_THAT(text, StartsWith(c.wantStart));
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
    if (c.method == "GET") {
      auto got = client.Get(c.ctx, c.url, 1024);
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Message(), Not(HasSubstr("hunter2")));
    }
  }
  EXPECT_TRUE(standin.Requests().empty());
}

TEST(HttpClient, RedirectsStayOnTheWeb) {
  handlerServer server([](httplib::Server& s) {
    s.Get("/moved",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/here"); });
    s.Get("/here", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("arrived", "text/plain");
    });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  });
  HttpClient client;
  auto moved = client.Get(Context::Background(), server.URL() + "/moved", 1024);
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->StatusText, "200 OK");
  EXPECT_EQ(moved->Body, "arrived");

  for (const char* path : {"/to-file", "/loop"}) {
    SCOPED_TRACE(path);
    auto refused = client.Get(Context::Background(), server.URL() + path, 1 << 20);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().Message(), StartsWith("Get \"" + server.URL() + path + "\": "));
    EXPECT_THAT(refused.error().Message(), Not(HasSubstr("root:")));
  }
}

TEST(HttpClient, AReadPastItsDeadlineTimesOutAndTheNextReadCanStillWait) {
  // The server sends a first piece, then stays silent until the test lets
  // it end the body; the read's deadline is on a clock the test moves.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  handlerServer server([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("first", 5);
          return true;
        }
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        sink.done();
        return true;
      });
    });
  });
  HttpClient client;
  auto req = NewRequest("GET", server.URL() + "/slow");
  ASSERT_TRUE(req.has_value());
  auto resp = client.Do(Context::Background(), *req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  std::string body;
  while (body.size() < 5) {
    auto piece = (*resp)->Read();
    ASSERT_TRUE(piece.has_value()) << piece.error().Message();
    body += *piece;
  }
  EXPECT_EQ(body, "first");
  FakeClock clock;
  std::thread mover([&] {
    clock.AwaitPending(1);  // the read is waiting on the clock
    clock.Advance(20ms);
  });
  auto late = (*resp)->Read(clock.Now() + 20ms, clock);
  mover.join();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE((*resp)->TimedOut());
  EXPECT_TRUE(late.error().Is(ErrKind::kDeadlineExceeded));
  // Without a deadline the same response reads on to its end.
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto end = (*resp)->Read();
  ASSERT_TRUE(end.has_value()) << end.error().Message();
  EXPECT_FALSE((*resp)->TimedOut());
}

TEST(CurlLoader, AMissingLibraryIsNamed) {
  auto api = LoadCurl("libcurl-not-there.so.4");
  ASSERT_FALSE(api.has_value());
  EXPECT_THAT(api.error().Message(), StartsWith("libcurl is not installed: "));
  EXPECT_THAT(api.error().Message(), HasSubstr("libcurl-not-there.so.4"));
}

TEST(CurlLoader, TheBackgroundLoadAndTheFirstRequestShareOneLibrary) {
  StartHttpLoad();
  StartHttpLoad();  // a second start does nothing
  auto a = Curl();
  auto b = Curl();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  FinishHttpLoad();  // as main does before it exits
}

// The process waits for the loader before it exits: libcurl's TLS library
// cleans up at exit, and a loader thread still alive then leaves its state
// behind. Once FinishHttpLoad returns, the thread is gone, whether the load
// had finished or was still under way.
TEST(CurlLoader, FinishingTheLoadLeavesNoThreadBehind) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  const auto before = threads();
  StartHttpLoad();
  FinishHttpLoad();
  EXPECT_EQ(threads(), before);
  auto api = Curl();
  ASSERT_TRUE(api.has_value()) << api.error().Message();
  FinishHttpLoad();  // a second finish does nothing
}

}  // namespace
}  // namespace nimbrel
