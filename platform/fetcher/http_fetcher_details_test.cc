#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/fetcher/http_fetcher.h"
#include "platform/foundation/local_http_server.h"
#include "platform/foundation/ns_date.h"
#include "platform/foundation/test_wall_clock.h"
#include "platform/foundation/wait_within.h"
#include "platform/utility/base_logger.h"

namespace platform::fetcher {
namespace {

using foundation::ClosedPort;
using foundation::LocalHttpServer;
using ::platform::foundation::WaitWithin;
using ::testing::HasSubstr;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// What a completion received, and where.
struct Result {
  int calls = 0;
  std::optional<std::vector<uint8_t>> data;
  std::shared_ptr<NSError> error;
  std::string thread_name;
  long status_in_completion = -1;
};

class Waiter {
 public:
  Fetcher::Completion Recorder(const std::shared_ptr<Fetcher>& fetch) {
    return [this, weak = std::weak_ptr<Fetcher>(fetch)](std::optional<std::vector<uint8_t>> data,
                                                        std::shared_ptr<NSError> error) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      std::lock_guard<std::mutex> lock(mutex_);
      ++result_.calls;
      result_.data = std::move(data);
      result_.error = std::move(error);
      result_.thread_name = name;
      if (auto fetch = weak.lock()) result_.status_in_completion = fetch->statusCode();
      done_.notify_all();
    };
  }
  Result Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitWithin("the fetch's completion",
               [&] { done_.wait(lock, [&] { return result_.calls > 0; }); });
    return result_;
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_.calls;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  Result result_;
};

Result Fetch(std::shared_ptr<NSMutableURLRequest> request, std::vector<uint8_t> body = {},
             std::shared_ptr<CookieStorage> cookies = nullptr,
             std::shared_ptr<Authorizer> authorizer = nullptr) {
  auto fetch = Fetcher::fetcherWithRequest(request);
  if (!body.empty()) fetch->setBodyData(std::move(body));
  fetch->setCookieStorage(std::move(cookies));
  fetch->setAuthorizer(std::move(authorizer));
  Waiter waiter;
  fetch->beginFetchWithCompletionHandler(waiter.Recorder(fetch));
  return waiter.Wait();
}

class Bearer : public Authorizer {
 public:
  explicit Bearer(bool grants = true) : grants_(grants) {}
  bool authorizeRequest(NSMutableURLRequest& request, std::shared_ptr<NSError>* error) override {
    if (!grants_) {
      *error = NSError::errorWithDomain("test.auth", 7);
      return false;
    }
    request.setValue("Bearer t0k", "Authorization");
    return true;
  }

 private:
  bool grants_;
};

TEST(HttpFetcherDetailsTest, PostsHeadersAndBodyAndCompletesOnAFetcherThread) {
  LocalHttpServer server;
  server.Script("/log", {200, std::string("ok\0!", 4)});
  auto request = NSMutableURLRequest::requestWithURL(server.Base() + "/log");
  request->setValue("gzip", "Content-Encoding");
  request->setValue("tok", "X-SERVER-TOKEN");
  std::string body("\x1f\x8b\0binary\r\n", 11);
  Result result = Fetch(request, Bytes(body), CookieStorage::make(), std::make_shared<Bearer>());

  EXPECT_EQ(result.error, nullptr);
  ASSERT_TRUE(result.data.has_value());
  EXPECT_EQ(Text(*result.data), std::string("ok\0!", 4));
  EXPECT_EQ(result.status_in_completion, 200);
  EXPECT_EQ(result.thread_name, "HTTPFetcher");
  ASSERT_EQ(server.Requests().size(), 1u);
  const auto received = server.Requests()[0];
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.body, body);
  EXPECT_EQ(received.headers.at("content-encoding"), "gzip");
  EXPECT_EQ(received.headers.at("x-server-token"), "tok");
  EXPECT_EQ(received.headers.at("authorization"), "Bearer t0k");
  EXPECT_EQ(received.headers.count("content-type"), 0u);
  EXPECT_EQ(received.headers.count("cookie"), 0u);
  EXPECT_EQ(received.headers.count("expect"), 0u);

  Result refused = Fetch(NSMutableURLRequest::requestWithURL(server.Base() + "/log"), Bytes("b"),
                         nullptr, std::make_shared<Bearer>(false));
  ASSERT_NE(refused.error, nullptr);
  EXPECT_EQ(refused.error->domain(), "test.auth");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpFetcherDetailsTest, StatusOutsideSuccessIsAStatusErrorThatKeepsTheBody) {
  for (int status : {207, 299, 301, 400, 404, 500, 503, 507}) {
    SCOPED_TRACE(status);
    LocalHttpServer server({{"/x", {status, "body " + std::to_string(status)}}});
    auto request = NSMutableURLRequest::requestWithURL(server.URL("/x"));
    Result result = Fetch(request, Bytes("b"));
    EXPECT_EQ(result.status_in_completion, status);
    ASSERT_TRUE(result.data.has_value());
    EXPECT_EQ(Text(*result.data), "body " + std::to_string(status));
    if (status < 300) {
      EXPECT_EQ(result.error, nullptr);
      continue;
    }
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->domain(), kFetcherStatusDomain);
    EXPECT_EQ(result.error->code(), status);
    const auto* kept = result.error->userInfoValue<std::vector<uint8_t>>(kFetcherStatusDataKey);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(Text(*kept), "body " + std::to_string(status));
  }
}

// A server that answers every connection with bytes that are not HTTP.
class GarbageServer {
 public:
  GarbageServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd_, 4);
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      int client;
      while ((client = accept(fd_, nullptr, nullptr)) >= 0) {
        char buffer[4096];
        (void)read(client, buffer, sizeof(buffer));
        const char reply[] = "\x01\x02 garbage that is no status line\r\n\r\n";
        (void)write(client, reply, sizeof(reply) - 1);
        close(client);
      }
    });
  }
  ~GarbageServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

TEST(HttpFetcherDetailsTest, NoResponseIsAURLErrorWithStatusZero) {
  LocalHttpServer server;
  server.Script("/closed", {.status = 0, .close_without_answer = true});
  server.Script("/loop", {302, "", "Location: /loop\r\n"});
  server.Script("/moved-to-ftp", {302, "", "Location: ftp://127.0.0.1/x\r\n"});
  // An interim response and nothing after it: the transfer's own failure, as without one.
  server.Script("/continue-then-silence",
                {.raw = "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n", .stay_open = true});
  server.Script("/early-then-silence",
                {.raw = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n", .stay_open = true});
  // A 101 the request did not ask for is a reply at fault, whatever follows it.
  server.Script("/switch-then-silence", {.raw = foundation::kUnaskedSwitch, .stay_open = true});
  server.Script("/switch-then-close", {.raw = foundation::kUnaskedSwitch});
  LocalHttpServer stalling;
  GarbageServer garbage;
  SetTimeoutOverride(1);
  struct Case {
    std::string url;
    long code;
  };
  for (const Case& c : std::vector<Case>{
           {"not a url", NSURLErrorBadURL},
           {"ftp://127.0.0.1/x", NSURLErrorBadURL},
           {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x",
            NSURLErrorCannotConnectToHost},
           {"http://no-such-host.invalid/x", NSURLErrorCannotFindHost},
           {server.Base() + "/closed", NSURLErrorBadServerResponse},
           {server.Base() + "/loop", NSURLErrorBadServerResponse},  // too many redirects
           {server.Base() + "/moved-to-ftp", NSURLErrorBadServerResponse},
           {stalling.URL("/stall"), NSURLErrorTimedOut},
           {server.Base() + "/continue-then-silence", NSURLErrorTimedOut},
           {server.Base() + "/early-then-silence", NSURLErrorTimedOut},
           {server.Base() + "/switch-then-silence", NSURLErrorBadServerResponse},
           {server.Base() + "/switch-then-close", NSURLErrorBadServerResponse},
           {"http://127.0.0.1:" + std::to_string(garbage.port()) + "/x",
            NSURLErrorBadServerResponse},
       }) {
    SCOPED_TRACE(c.url);
    Result result = Fetch(NSMutableURLRequest::requestWithURL(c.url), Bytes("b"));
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->domain(), NSURLErrorDomain);
    EXPECT_EQ(result.error->code(), c.code);
    EXPECT_FALSE(result.data.has_value());
    EXPECT_EQ(result.status_in_completion, 0);
  }
  SetTimeoutOverride(0);
}

// A fetcher no shared_ptr owns cannot begin, as its thread would keep it: the call throws before
// anything changes, every time, and drops the completion of the fetch that never began.
TEST(HttpFetcherDetailsTest, AFetcherNoSharedPtrOwnsRefusesToBeginAndStaysUnbegun) {
  LocalHttpServer server;
  server.Script("/x", {200, "ok"});
  Fetcher fetch(NSMutableURLRequest::requestWithURL(server.Base() + "/x"));
  fetch.setBodyData(Bytes("b"));
  fetch.setCookieStorage(CookieStorage::make());
  fetch.setTimeout(10);
  auto kept_by_the_completion = std::make_shared<int>(0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      fetch.beginFetchWithCompletionHandler(
          [kept_by_the_completion](auto, auto) { ++*kept_by_the_completion; });
      ADD_FAILURE() << "a fetcher no shared_ptr owns began";
    } catch (const platform::objc::NotOwnedBySharedPtr& e) {
      EXPECT_THAT(e.what(), HasSubstr("Fetcher::beginFetchWithCompletionHandler"));
    }
    EXPECT_FALSE(fetch.isFetching());
    EXPECT_EQ(kept_by_the_completion.use_count(), 1);
  }
  fetch.stopFetching();
  EXPECT_EQ(fetch.response(), nullptr);
  EXPECT_EQ(fetch.statusCode(), 0);
  EXPECT_EQ(fetch.request()->HTTPMethod(), "POST");
  EXPECT_EQ(server.RequestCount(), 0);
}

// Each pointer and function the fetcher's calls take, one row each: a null is refused at the
// call, naming the call and the parameter, before anything is made or sent, or it has its meaning
// and the fetch works with it. After every row a fetch still goes.
TEST(HttpFetcherDetailsTest, NullArgumentsAreRefusedAtTheCallOrHaveTheirMeaning) {
  LocalHttpServer server;
  server.Script("/x", {200, "ok", "Set-Cookie: sid=1\r\n"});
  auto request = [&] { return NSMutableURLRequest::requestWithURL(server.URL("/x")); };
  struct Row {
    std::string name;
    std::string refusal;  // what the call throws; empty where the null is allowed
    std::function<void()> call;
  };
  const std::vector<Row> rows = {
      {"the constructor: a null request", "Fetcher::Fetcher: request must not be null",
       [] { Fetcher fetch(nullptr); }},
      {"fetcherWithRequest: a null request makes no fetcher", "",
       [] { EXPECT_EQ(Fetcher::fetcherWithRequest(nullptr), nullptr); }},
      {"setAuthorizer: none, the request goes unsigned", "",
       [&] {
         Result result = Fetch(request(), {}, nullptr, nullptr);
         EXPECT_EQ(result.status_in_completion, 200);
         EXPECT_EQ(server.Requests().back().headers.count("authorization"), 0u);
       }},
      {"setCookieStorage: none, no cookie sent or kept", "",
       [&] {
         auto fetch = Fetcher::fetcherWithRequest(request());
         fetch->setCookieStorage(CookieStorage::make());
         fetch->setCookieStorage(nullptr);
         EXPECT_EQ(fetch->cookieStorage(), nullptr);
         Waiter waiter;
         fetch->beginFetchWithCompletionHandler(waiter.Recorder(fetch));
         EXPECT_EQ(waiter.Wait().status_in_completion, 200);
         EXPECT_EQ(server.Requests().back().headers.count("cookie"), 0u);
       }},
      {"beginFetchWithCompletionHandler: an empty completion, the fetch runs unheard", "",
       [&] {
         auto fetch = Fetcher::fetcherWithRequest(request());
         fetch->beginFetchWithCompletionHandler(nullptr);
         WaitWithin("the fetch to end", [&] {
           while (fetch->isFetching()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
         });
         EXPECT_EQ(fetch->statusCode(), 200);
       }},
      {"CookieStorage::setCookies: a null cookie is passed over", "",
       [] {
         auto storage = CookieStorage::make();
         auto url = NSURL::URLWithString("http://h.test/");
         storage->setCookies({nullptr, NSHTTPCookie::cookieFromSetCookieField("a=1", *url)});
         ASSERT_EQ(storage->cookies().size(), 1u);
         EXPECT_EQ(storage->cookiesForURL(*url).size(), 1u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(foundation::RefusalSendingNothing(server, row.call), row.refusal);
    Result result = Fetch(request());
    EXPECT_EQ(result.error, nullptr);
    EXPECT_EQ(result.status_in_completion, 200);
  }
}

// A reply libcurl refuses after an interim response (a blank line where the next status line
// belongs) is the server's fault, and hands back no response: neither the interim one, nor its
// cookies. A redirection before it was an answer of its own and keeps its cookies. So is a 101
// the request did not ask for, whatever bytes follow it.
TEST(HttpFetcherDetailsTest, AReplyRefusedAfterAnInterimResponseIsABadServerResponse) {
  const std::string final_answer =
      "HTTP/1.1 200 OK\r\nSet-Cookie: final=1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  LocalHttpServer server;
  server.Script("/early", {.raw = "HTTP/1.1 103 Early Hints\r\nSet-Cookie: early=1\r\n\r\n\r\n" +
                                  final_answer});
  server.Script("/moved", {302, "", "Location: /continue\r\nSet-Cookie: moved=1\r\n"});
  server.Script("/continue", {.raw = "HTTP/1.1 100 Continue\r\nSet-Cookie: interim=1\r\n\r\n\r\n" +
                                     final_answer});
  ScriptUnaskedSwitches(server, "Set-Cookie: early=1\r\n");
  struct Case {
    std::string path;
    std::vector<std::string> cookies;
  };
  for (const Case& c : std::vector<Case>{{"/early", {}},
                                         {"/moved", {"moved"}},
                                         {"/switch", {}},
                                         {"/moved-to-switch", {"moved"}},
                                         {"/early-switch", {}}}) {
    SCOPED_TRACE(c.path);
    auto storage = CookieStorage::make();
    auto fetch =
        Fetcher::fetcherWithRequest(NSMutableURLRequest::requestWithURL(server.URL(c.path)));
    fetch->setCookieStorage(storage);
    Waiter waiter;
    fetch->beginFetchWithCompletionHandler(waiter.Recorder(fetch));
    Result result = waiter.Wait();
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->domain(), NSURLErrorDomain);
    EXPECT_EQ(result.error->code(), NSURLErrorBadServerResponse);
    EXPECT_FALSE(result.data.has_value());
    EXPECT_EQ(result.status_in_completion, 0);
    EXPECT_EQ(fetch->response(), nullptr);
    std::vector<std::string> cookies;
    for (const auto& cookie : storage->cookies()) cookies.push_back(cookie->name());
    EXPECT_EQ(cookies, c.cookies);
  }
}

TEST(HttpFetcherDetailsTest, HeaderFieldsWithLineBreaksOrNulAreDroppedAndTheRequestStillGoes) {
  LocalHttpServer server;
  server.Script("/x", {200, "ok"});
  auto request = NSMutableURLRequest::requestWithURL(server.Base() + "/x");
  request->setValue("t\r\nX-Evil: 1", "X-SERVER-TOKEN");
  request->setValue(std::string("a\0b", 3), "X-Nul");
  request->setValue("kept", "X-Kept");
  utility::BaseLoggerCapture capture;
  EXPECT_EQ(Fetch(request, Bytes("b")).error, nullptr);
  ASSERT_EQ(server.Requests().size(), 1u);
  const auto headers = server.Requests()[0].headers;
  EXPECT_EQ(headers.count("x-server-token"), 0u);
  EXPECT_EQ(headers.count("x-evil"), 0u);
  EXPECT_EQ(headers.count("x-nul"), 0u);
  EXPECT_EQ(headers.at("x-kept"), "kept");
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_THAT(capture.lines()[0].message, HasSubstr("X-Nul"));
}

TEST(HttpFetcherDetailsTest, CookiesStayInTheirStorage) {
  // Cookies do not tell ports apart: both servers are the host 127.0.0.1.
  LocalHttpServer setter({{"/set", {200, "ok", "Set-Cookie: NID=abc; Path=/\r\n"}}});
  LocalHttpServer server;
  auto storage = CookieStorage::make();
  auto fetch = Fetcher::fetcherWithRequest(NSMutableURLRequest::requestWithURL(setter.URL("/set")));
  fetch->setCookieStorage(storage);
  Waiter waiter;
  fetch->beginFetchWithCompletionHandler(waiter.Recorder(fetch));
  waiter.Wait();
  EXPECT_EQ(fetch->response()->valueForHTTPHeaderField("set-cookie"), "NID=abc; Path=/");
  ASSERT_EQ(storage->cookies().size(), 1u);
  EXPECT_EQ(storage->cookies()[0]->value(), "abc");
  Fetch(NSMutableURLRequest::requestWithURL(server.Base() + "/next"), {}, storage);
  Fetch(NSMutableURLRequest::requestWithURL(server.Base() + "/next"), {}, CookieStorage::make());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.at("cookie"), "NID=abc");
  EXPECT_EQ(requests[1].headers.count("cookie"), 0u);
}

// Which kept cookies a request carries: host names in any case are one host, and a cookie's
// path takes in only itself and the paths below it. Longer paths come first.
TEST(HttpFetcherDetailsTest, CookiesGoToTheirHostInAnyCaseAndToPathsBelowTheirOwn) {
  auto storage = CookieStorage::make();
  const std::pair<std::string, std::string> set_cookies[] = {
      {"http://SITE.TEST/", "Host=1; Path=/"},
      {"http://WWW.Site.Test/", "Wide=2; Domain=SITE.test; Path=/"},
      {"http://site.test/", "A=3; Path=/a"},
      {"http://site.test/", "ASlash=4; Path=/a/"},
      {"http://site.test/dir/x", "Default=5"},  // path "/dir"
  };
  for (const auto& [url, field] : set_cookies) {
    storage->setCookies(NSHTTPCookie::cookiesWithResponseHeaderFields({{"Set-Cookie", field}},
                                                                      *NSURL::URLWithString(url)));
  }
  ASSERT_EQ(storage->cookies().size(), 5u);
  struct Case {
    std::string url;
    std::string names;
  } cases[] = {
      {"http://SITE.TEST/", "Host Wide"},
      {"http://Site.Test/", "Host Wide"},
      {"http://site.test/", "Host Wide"},
      {"http://www.SITE.test/", "Wide"},
      {"http://othersite.test/", ""},
      {"http://site.test/a", "A Host Wide"},
      {"http://site.test/a/", "ASlash A Host Wide"},
      {"http://site.test/a/b", "ASlash A Host Wide"},
      {"http://site.test/ab", "Host Wide"},
      {"http://site.test/dir", "Default Host Wide"},
      {"http://site.test/dir/y", "Default Host Wide"},
      {"http://SITE.TEST/dir/y", "Default Host Wide"},
      {"http://site.test/dirx", "Host Wide"},
      {"http://site.test/Dir/y", "Host Wide"},  // paths keep their case
  };
  for (const Case& c : cases) {
    std::string names;
    for (const auto& cookie : storage->cookiesForURL(*NSURL::URLWithString(c.url))) {
      names += (names.empty() ? "" : " ") + cookie->name();
    }
    EXPECT_EQ(names, c.names) << c.url;
  }
}

// A response's cookies belong to the address that answered, after any redirect: that host is the
// one they are kept for, and the one whose Domain attribute they may name.
TEST(HttpFetcherDetailsTest, CookiesOfARedirectedFetchBelongToTheAddressThatSetThem) {
  LocalHttpServer server;
  const std::string landing =
      "http://localhost:" + server.Base().substr(server.Base().rfind(':') + 1) + "/set";
  server.Script("/go", {302, "", "Location: " + landing + "\r\n"});
  server.Script("/set", {200, "ok", "Set-Cookie: T=1\r\nSet-Cookie: X=2; Domain=127.0.0.1\r\n"});
  auto storage = CookieStorage::make();
  auto fetch = Fetcher::fetcherWithRequest(NSMutableURLRequest::requestWithURL(server.URL("/go")));
  fetch->setCookieStorage(storage);
  Waiter waiter;
  fetch->beginFetchWithCompletionHandler(waiter.Recorder(fetch));
  EXPECT_EQ(waiter.Wait().error, nullptr);
  EXPECT_EQ(fetch->response()->URL(), landing);
  ASSERT_EQ(storage->cookies().size(), 1u);
  EXPECT_EQ(storage->cookies()[0]->name(), "T");
  EXPECT_EQ(storage->cookies()[0]->domain(), "localhost");
}

// The caller's own credentials (an Authorization, Cookie or X-SERVER-TOKEN field) follow a
// redirect only while it stays with the scheme, host and port first asked for: another host, or
// another port of the same host, is another address.
TEST(HttpFetcherDetailsTest, CredentialFieldsStayWithTheAddressFirstAskedFor) {
  LocalHttpServer server;
  LocalHttpServer other_port;
  const std::string port = server.Base().substr(server.Base().rfind(':'));
  server.Script("/same", {302, "", "Location: /same-landing\r\n"});
  server.Script("/cross", {302, "", "Location: http://localhost" + port + "/cross-landing\r\n"});
  server.Script("/port", {302, "", "Location: " + other_port.URL("/port-landing") + "\r\n"});
  server.Script("/same-landing", {200, "ok"});
  server.Script("/cross-landing", {200, "ok"});
  other_port.Script("/port-landing", {200, "ok"});
  for (const std::string path : {"/same", "/cross", "/port"}) {
    auto request = NSMutableURLRequest::requestWithURL(server.URL(path));
    request->setValue("Bearer t0k", "Authorization");
    request->setValue("own=1", "Cookie");
    request->setValue("tok", "X-SERVER-TOKEN");
    EXPECT_EQ(Fetch(request, {}, CookieStorage::make()).error, nullptr);
  }
  auto requests = server.Requests();
  for (const auto& request : other_port.Requests()) requests.push_back(request);
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& request : requests) {
    SCOPED_TRACE(request.path);
    const bool kept = request.path != "/cross-landing" && request.path != "/port-landing";
    EXPECT_EQ(request.headers.count("authorization"), kept ? 1u : 0u);
    EXPECT_EQ(request.headers.count("cookie"), kept ? 1u : 0u);
    EXPECT_EQ(request.headers.count("x-server-token"), kept ? 1u : 0u);
  }
}

// "name=value" of each cookie a request to `url` carries from `storage`, joined by "; ".
std::string CookiesFor(const CookieStorage& storage, const std::string& url) {
  std::string line;
  for (const auto& cookie : storage.cookiesForURL(*NSURL::URLWithString(url))) {
    line += (line.empty() ? "" : "; ") + cookie->name() + "=" + cookie->value();
  }
  return line;
}

// Each Set-Cookie field of an answer is a cookie of its own. Joined into one text, a field
// without "=" would read as attributes of the cookie before it: here, widening "sid" to every
// host of site.test and taking its HttpOnly away.
TEST(HttpFetcherDetailsTest, EachSetCookieFieldIsReadOnItsOwn) {
  LocalHttpServer server;
  SetHostMap({{"site.test", server.Base()}});
  server.Script("/app/login", {200, "ok",
                               "Set-Cookie: sid=abc; Path=/app; HttpOnly\r\n"
                               "Set-Cookie: consent; Domain=site.test; Path=/\r\n"
                               "Set-Cookie: theme=dark; Path=/\r\n"});
  auto storage = CookieStorage::make();
  Result result =
      Fetch(NSMutableURLRequest::requestWithURL("http://site.test/app/login"), {}, storage);
  SetHostMap({});
  EXPECT_EQ(result.error, nullptr);
  auto cookies = storage->cookies();
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0]->name(), "sid");
  EXPECT_EQ(cookies[0]->domain(), "site.test");
  EXPECT_EQ(cookies[0]->path(), "/app");
  EXPECT_TRUE(cookies[0]->isHTTPOnly());
  EXPECT_EQ(cookies[1]->name(), "theme");
  EXPECT_EQ(CookiesFor(*storage, "http://site.test/app/x"), "sid=abc; theme=dark");
  EXPECT_EQ(CookiesFor(*storage, "http://a.site.test/app/x"), "");
  EXPECT_EQ(CookiesFor(*storage, "http://site.test/other"), "theme=dark");
}

// A Set-Cookie field is one cookie, commas and all: a value the server reflects ("lang=en,
// sid=evil") neither replaces the session cookie it set before, nor, with a Domain, hands a
// cookie it never set to every host of the site; and a Domain that reads "site.test, b=2"
// matches no host, so that field sets nothing.
TEST(HttpFetcherDetailsTest, CommasInsideASetCookieFieldSetNoCookieOfTheirOwn) {
  LocalHttpServer server;
  SetHostMap({{"www.site.test", server.Base()}, {"api.site.test", server.Base()}});
  server.Script("/login", {200, "in", "Set-Cookie: sid=good; Path=/\r\n"});
  server.Script("/profile", {200, "ok",
                             "Set-Cookie: lang=en, sid=evil; Path=/\r\n"
                             "Set-Cookie: theme=\"dark, sid=evil2\"; Path=/\r\n"
                             "Set-Cookie: region=eu, sid=evil3; Domain=site.test; Path=/\r\n"
                             "Set-Cookie: a=1; Domain=site.test, b=2; Path=/\r\n"});
  server.Script("/next", {200, "ok"});
  auto storage = CookieStorage::make();
  for (const std::string url : {"http://www.site.test/login", "http://www.site.test/profile",
                                "http://www.site.test/next", "http://api.site.test/next"}) {
    EXPECT_EQ(Fetch(NSMutableURLRequest::requestWithURL(url), {}, storage).error, nullptr) << url;
  }
  SetHostMap({});
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].headers["cookie"],
            "sid=good; lang=en, sid=evil; theme=\"dark, sid=evil2\"; region=eu, sid=evil3");
  EXPECT_EQ(requests[3].headers["cookie"], "region=eu, sid=evil3");
  EXPECT_EQ(storage->cookies().size(), 4u);
}

// One answer that sets 1,000 cookies for its site keeps the site's newest 50, and the next
// request's Cookie field still fits in the 8190 bytes a server accepts for a header line.
TEST(HttpFetcherDetailsTest, AFloodOfCookiesLeavesTheNextCookieFieldWithinBounds) {
  LocalHttpServer server;
  SetHostMap({{"www.site.test", server.Base()}});
  std::string fields;
  for (int i = 0; i < 1000; ++i) {
    fields += "Set-Cookie: c" + std::to_string(1000 + i) + "=" + std::string(170, 'v') +
              "; Domain=site.test; Path=/\r\n";
  }
  server.Script("/flood", {200, "ok", fields});
  server.Script("/next", {200, "ok"});
  auto storage = CookieStorage::make();
  for (const std::string url : {"http://www.site.test/flood", "http://www.site.test/next"}) {
    EXPECT_EQ(Fetch(NSMutableURLRequest::requestWithURL(url), {}, storage).error, nullptr) << url;
  }
  SetHostMap({});
  EXPECT_EQ(storage->cookies().size(), 50u);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string& cookie = requests[1].headers["cookie"];
  EXPECT_LE(std::string("Cookie: ").size() + cookie.size(), 8190u);
  // The oldest kept cookie comes first: c1950 (the 951st set).
  EXPECT_EQ(cookie.substr(0, 6), "c1950=");
  EXPECT_GT(cookie.size(), 7000u);
}

// A server ends a session by setting its cookie again with a Max-Age of 0 or an Expires in the
// past, in any form a cookie date takes: a redirect that does so no longer sends the cookie on,
// and the storage drops it.
TEST(HttpFetcherDetailsTest, AnExpiredCookieRemovesTheKeptOneBeforeTheNextHop) {
  for (const std::string clearing : {"sid=; Max-Age=0; Path=/", "sid=x; Max-Age=-1; Path=/",
                                     "sid=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/",
                                     "sid=deleted; Expires=Sat, 15 Apr 2017 21:01:22 DST; Path=/",
                                     "sid=deleted; Path=/; expires=2017 April 15 21:01:22"}) {
    SCOPED_TRACE(clearing);
    LocalHttpServer server;
    server.Script("/login", {200, "in", "Set-Cookie: sid=abc; Path=/\r\n"});
    server.Script("/logout", {302, "", "Set-Cookie: " + clearing + "\r\nLocation: /home\r\n"});
    server.Script("/home", {200, "home"});
    auto storage = CookieStorage::make();
    Fetch(NSMutableURLRequest::requestWithURL(server.URL("/login")), {}, storage);
    ASSERT_EQ(storage->cookies().size(), 1u);
    EXPECT_EQ(Fetch(NSMutableURLRequest::requestWithURL(server.URL("/logout")), {}, storage).error,
              nullptr);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].headers.at("cookie"), "sid=abc");
    EXPECT_EQ(requests[2].path, "/home");
    EXPECT_EQ(requests[2].headers.count("cookie"), 0u);
    EXPECT_TRUE(storage->cookies().empty());
  }
}

// A cookie with an expiry is sent until that time on the wall clock, then neither sent nor
// listed. A cookie set expired removes only the kept one of its own name, domain and path, and is
// not kept itself.
TEST(HttpFetcherDetailsTest, CookiesLastUntilTheirExpiry) {
  foundation::TestWallClock clock(1800000000);
  auto storage = CookieStorage::make();
  auto set = [&](const std::string& url, const std::string& field) {
    storage->setCookies(NSHTTPCookie::cookiesWithResponseHeaderFields({{"Set-Cookie", field}},
                                                                      *NSURL::URLWithString(url)));
  };
  set("http://site.test/", "Short=1; Max-Age=60; Path=/");
  set("http://site.test/", "Dated=2; Expires=Fri, 15 Jan 2027 09:00:00 GMT; Path=/");
  set("http://site.test/", "Session=3; Path=/");
  set("http://site.test/", "Wide=4; Domain=site.test; Path=/");
  set("http://site.test/a/", "Deep=5");  // path "/a"
  EXPECT_EQ(CookiesFor(*storage, "http://site.test/a/x"),
            "Deep=5; Short=1; Dated=2; Session=3; Wide=4");

  // Set expired under another domain or path, or under a name not kept: nothing changes.
  set("http://site.test/", "Wide=; Max-Age=0; Path=/");
  set("http://site.test/", "Deep=; Max-Age=0; Path=/");
  set("http://site.test/", "New=6; Max-Age=0; Path=/");
  set("http://site.test/", "Newer=7; Expires=Thu, 01 Jan 2026 00:00:00 GMT; Path=/");
  EXPECT_EQ(storage->cookies().size(), 5u);
  // Under its own domain and path it goes.
  set("http://www.site.test/", "Wide=; Max-Age=0; Domain=site.test; Path=/");
  set("http://site.test/a/b", "Deep=; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(CookiesFor(*storage, "http://site.test/a/x"), "Short=1; Dated=2; Session=3");

  clock.Advance(59);
  EXPECT_EQ(CookiesFor(*storage, "http://site.test/"), "Short=1; Dated=2; Session=3");
  clock.Advance(1);
  EXPECT_EQ(CookiesFor(*storage, "http://site.test/"), "Dated=2; Session=3");
  clock.Advance(3600 - 60);
  EXPECT_EQ(CookiesFor(*storage, "http://site.test/"), "Session=3");
  ASSERT_EQ(storage->cookies().size(), 1u);
  EXPECT_EQ(storage->cookies()[0]->name(), "Session");
}

// A fetched answer's Max-Age counts from the wall clock's now: the cookie goes to the next
// requests until that many seconds have passed.
TEST(HttpFetcherDetailsTest, AFetchedMaxAgeCountsFromNow) {
  foundation::TestWallClock clock(1800000000);
  LocalHttpServer server;
  server.Script("/login", {200, "in", "Set-Cookie: sid=1; Max-Age=60; Path=/\r\n"});
  server.Script("/next", {200, "ok"});
  auto storage = CookieStorage::make();
  for (const std::string path : {"/login", "/next"}) {
    Fetch(NSMutableURLRequest::requestWithURL(server.URL(path)), {}, storage);
  }
  clock.Advance(60);
  Fetch(NSMutableURLRequest::requestWithURL(server.URL("/next")), {}, storage);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].headers["cookie"], "sid=1");
  EXPECT_EQ(requests[2].headers.count("cookie"), 0u);
}

// The answer at the end of a redirect chain keeps its cookies whatever its status, a refusal's
// too.
TEST(HttpFetcherDetailsTest, TheLastAnswerOfAChainSetsCookiesAlsoWhenItRefuses) {
  LocalHttpServer server;
  server.Script("/go", {302, "", "Set-Cookie: hop=1; Path=/\r\nLocation: /denied\r\n"});
  server.Script("/denied", {401, "who?", "Set-Cookie: challenge=2; Path=/\r\n"});
  auto storage = CookieStorage::make();
  Result result = Fetch(NSMutableURLRequest::requestWithURL(server.URL("/go")), {}, storage);
  ASSERT_NE(result.error, nullptr);
  EXPECT_EQ(result.error->code(), 401);
  EXPECT_EQ(CookiesFor(*storage, server.URL("/")), "hop=1; challenge=2");
}

}  // namespace
}  // namespace platform::fetcher
