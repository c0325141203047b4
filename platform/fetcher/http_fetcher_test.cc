/*
 * Tests Fetcher end to end against a LocalHttpServer, with the host map routing named and loopback
 * hosts to it, and also tests the gzip helpers. Each test scripts server paths, runs fetches
 * through Fetch or FetchRequest, and checks both the returned Result and the requests the server
 * recorded. Fetch and FetchRequest block until the completion handler fills a Result with its data
 * and error. The fixture sets the host map before any fetch and clears it in TearDown. The cookie
 * tests share one CookieStorage across fetches, so cookies stored from earlier answers decide what
 * later requests carry.
 */
#include "platform/fetcher/http_fetcher.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/foundation/local_http_server.h"
#include "platform/foundation/wait_within.h"
#include "platform/utility/gzip.h"

namespace platform::fetcher {
namespace {

using ::platform::foundation::WaitWithin;

// Holds what one completion handler call delivered; data stays empty when the handler passed none,
// as in the failure cases below.
struct Result {
  std::optional<std::vector<uint8_t>> data;
  std::shared_ptr<NSError> error;
};

// Always sends a POST, with the headers copied into the request and the body as raw bytes; no
// cookie storage is set here, unlike FetchRequest.
Result Fetch(const std::string& url, std::map<std::string, std::string> headers = {},
             std::string body = "", double timeout = 10) {
  auto request = NSMutableURLRequest::requestWithURL(url);
  request->setHTTPMethod("POST");
  for (const auto& [name, value] : headers) request->setValue(value, name);
  auto fetcher = Fetcher::fetcherWithRequest(request);
  fetcher->setBodyData(std::vector<uint8_t>(body.begin(), body.end()));
  fetcher->setTimeout(timeout);
  std::promise<Result> done;
  // The handler captures the local promise by reference, so this relies on the handler running
  // before WaitWithin returns.
  fetcher->beginFetchWithCompletionHandler([&done](auto data, auto error) {
    done.set_value({std::move(data), std::move(error)});
  });
  return WaitWithin("the fetch to complete", [&] { return done.get_future().get(); });
}

std::string Text(const std::optional<std::vector<uint8_t>>& data) {
  return data ? std::string(data->begin(), data->end()) : "<none>";
}

class HttpFetcherTest : public ::testing::Test {
 protected:
  // Every test starts with /ok, /gone and /close scripted; /close drops the connection without any
  // status line.
  void SetUp() override {
    server_.Script("/ok", {200, "fine"});
    server_.Script("/gone", {500, "broken"});
    server_.Script("/close", {.status = 0, .close_without_answer = true});
    SetHostMap({{"service.example", server_.Base()}});
  }
  // Clears the host map so that no mapping carries over into a later test.
  void TearDown() override { SetHostMap({}); }
  platform::foundation::LocalHttpServer server_;
};

TEST_F(HttpFetcherTest, PostsHeadersAndBodyToTheMappedHost) {
  // The token value holds a CR LF, so sending it as written would put an X-Evil line into the
  // request.
  Result ok = Fetch("https://service.example/ok",
                    {{"Content-Encoding", "gzip"}, {"X-SERVER-TOKEN", "t\r\nX-Evil: 1"}}, "body");
  EXPECT_EQ(ok.error, nullptr);
  EXPECT_EQ(Text(ok.data), "fine");
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/ok");
  EXPECT_EQ(requests[0].body, "body");
  // The recorded header names are looked up in lower case.
  EXPECT_EQ(requests[0].headers.count("content-encoding"), 1u);
  // A header that would split the request goes; so does any cookie or default content type.
  EXPECT_EQ(requests[0].headers.count("x-server-token"), 0u);
  EXPECT_EQ(requests[0].headers.count("x-evil"), 0u);
  EXPECT_EQ(requests[0].headers.count("cookie"), 0u);
  EXPECT_EQ(requests[0].headers.count("content-type"), 0u);
}

// Each failure comes in one of two forms: an error in kFetcherStatusDomain whose code is the HTTP
// status and whose data is the response body, or a URL error with no data.
TEST_F(HttpFetcherTest, FailuresAreStatusOrURLErrors) {
  struct Case {
    std::string url;
    std::string domain;
    long code;
    std::string body;
  } cases[] = {
      {"https://service.example/gone", kFetcherStatusDomain, 500, "broken"},
      {"https://service.example/nothing", kFetcherStatusDomain, 404, "no such page"},
      {"https://service.example/close", NSURLErrorDomain, NSURLErrorBadServerResponse, "<none>"},
      {"http://127.0.0.1:" + std::to_string(platform::foundation::ClosedPort()) + "/",
       NSURLErrorDomain, NSURLErrorCannotConnectToHost, "<none>"},
      {"notascheme://x", NSURLErrorDomain, NSURLErrorBadURL, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result result = Fetch(c.url);
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->domain(), c.domain);
    EXPECT_EQ(result.error->code(), c.code);
    EXPECT_EQ(Text(result.data), c.body);
  }
  // Scripted errors are used once each, in order, by the next fetches; the third fetch below finds
  // none left and reaches the server.
  ScriptErrors({NSURLErrorNotConnectedToInternet, NSURLErrorDataNotAllowed});
  EXPECT_EQ(Fetch("https://service.example/ok").error->code(), NSURLErrorNotConnectedToInternet);
  EXPECT_EQ(Fetch("https://service.example/ok").error->code(), NSURLErrorDataNotAllowed);
  EXPECT_EQ(Fetch("https://service.example/ok").error, nullptr);
  // Of the fetches in this test, only /gone, /nothing, /close and the last /ok reach the server: 3
  // + 1 = 4.
  EXPECT_EQ(server_.Requests().size(), 4u);  // scripted failures never connect
}

// Sends `request` and waits for its completion (a missing completion fails the test).
Result FetchRequest(std::shared_ptr<NSMutableURLRequest> request,
                    std::shared_ptr<CookieStorage> storage = nullptr) {
  auto fetcher = Fetcher::fetcherWithRequest(std::move(request));
  fetcher->setCookieStorage(std::move(storage));
  fetcher->setTimeout(10);
  // The promise is shared with the handler, which holds its own reference, so a handler that runs
  // after the 60 s limit still has a live promise to fill.
  auto done = std::make_shared<std::promise<Result>>();
  auto future = done->get_future();
  fetcher->beginFetchWithCompletionHandler([done](auto data, auto error) {
    done->set_value({std::move(data), std::move(error)});
  });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the fetch did not complete within 60 s";
    // Returns a Result with no data and a null error, so the caller's checks also fail.
    return {};
  }
  return future.get();
}

TEST_F(HttpFetcherTest, SecureCookiesGoOnlyOverHttps) {
  auto storage = CookieStorage::make();
  // Both cookies are stored for service.example; S is Secure and P is not.
  storage->setCookies(NSHTTPCookie::cookiesWithResponseHeaderFields(
      {{"Set-Cookie", "S=1; Secure, P=2"}}, *NSURL::URLWithString("https://service.example/")));
  ASSERT_EQ(storage->cookies().size(), 2u);
  // Both schemes reach the test server through the host map.
  EXPECT_EQ(
      FetchRequest(NSMutableURLRequest::requestWithURL("http://service.example/ok"), storage).error,
      nullptr);
  EXPECT_EQ(FetchRequest(NSMutableURLRequest::requestWithURL("https://service.example/ok"), storage)
                .error,
            nullptr);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The plain http request gets only P; the https one also gets the Secure S.
  EXPECT_EQ(requests[0].headers["cookie"], "P=2");
  EXPECT_EQ(requests[1].headers["cookie"], "S=1; P=2");
}

// Each request of a redirected fetch carries the cookies of its own address: the scheme, host and
// path of the hop, not of the address first asked for. The host map serves https://127.0.0.1
// from the plain test server, so a redirect can change the scheme as a real service's would.
TEST_F(HttpFetcherTest, EachRedirectedRequestCarriesTheCookiesOfItsOwnAddress) {
  SetHostMap({{"127.0.0.1", server_.Base()}});
  const std::string authority = server_.Base().substr(std::string("http://").size());
  const std::string port = authority.substr(authority.find(':'));
  auto storage = CookieStorage::make();
  const std::pair<std::string, std::string> set_cookies[] = {
      {"https://127.0.0.1/", "S=1; Secure; Path=/, P=2; Path=/"},
      {"http://127.0.0.1/", "A=3; Path=/a, B=4; Path=/b"},
      {"http://localhost/", "L=5; Path=/"},
  };
  for (const auto& [url, field] : set_cookies) {
    storage->setCookies(NSHTTPCookie::cookiesWithResponseHeaderFields({{"Set-Cookie", field}},
                                                                      *NSURL::URLWithString(url)));
  }
  ASSERT_EQ(storage->cookies().size(), 5u);

  struct Case {
    std::string scheme;    // of the address first asked for
    std::string path;      // of the address first asked for
    std::string location;  // where the server sends the fetch on
    std::string landing;   // the path the second request reaches
    std::string first_cookies;
    std::string second_cookies;
  } cases[] = {
      // A longer path goes first.
      {"http", "/a/go", "/b/landing", "/b/landing", "A=3; P=2", "B=4; P=2"},
      {"https", "/s/go", "http://" + authority + "/s/landing", "/s/landing", "S=1; P=2", "P=2"},
      {"http", "/t/go", "https://" + authority + "/t/landing", "/t/landing", "P=2", "S=1; P=2"},
      {"http", "/h/go", "http://localhost" + port + "/h/landing", "/h/landing", "P=2", "L=5"},
  };
  auto cookie_sent_to = [this](const std::string& path) {
    for (const auto& request : server_.Requests()) {
      if (request.path != path) continue;
      auto it = request.headers.find("cookie");
      return it == request.headers.end() ? std::string("<none>") : it->second;
    }
    return std::string("<not requested>");
  };
  // For http /a/go the first request gets A=3 (path /a) and P=2 (path /) but not the Secure S; the
  // landing at /b/landing gets B=4 with P=2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme + ":" + c.path + " -> " + c.location);
    server_.Script(c.path, {302, "moved", "Location: " + c.location + "\r\n"});
    server_.Script(c.landing, {200, "landed"});
    Result result = FetchRequest(
        NSMutableURLRequest::requestWithURL(c.scheme + "://" + authority + c.path), storage);
    EXPECT_EQ(result.error, nullptr);
    EXPECT_EQ(Text(result.data), "landed");  // a redirect's own body is not the answer
    EXPECT_EQ(cookie_sent_to(c.path), c.first_cookies);
    EXPECT_EQ(cookie_sent_to(c.landing), c.second_cookies);
  }
}

// A redirect's cookies are kept as any answer's, for the address that answered, and the next
// requests of the same chain carry those that apply to them: Secure ones over https only, none
// to another host, and none whose Domain names a site the answering host is not in.
TEST_F(HttpFetcherTest, CookiesSetByARedirectGoWithTheRestOfTheChain) {
  SetHostMap({{"127.0.0.1", server_.Base()}});
  const std::string authority = server_.Base().substr(std::string("http://").size());
  const std::string port = authority.substr(authority.find(':'));
  server_.Script("/start", {302, "",
                            "Location: /plain\r\n"
                            "Set-Cookie: R=1; Path=/\r\n"
                            "Set-Cookie: Sec=2; Secure; Path=/\r\n"
                            "Set-Cookie: Foreign=3; Domain=other.test; Path=/\r\n"});
  server_.Script("/plain", {302, "", "Location: https://" + authority + "/secure\r\n"});
  server_.Script(
      "/secure",
      {302, "", "Set-Cookie: Late=4; Path=/\r\nLocation: http://" + authority + "/back\r\n"});
  server_.Script("/back", {302, "", "Location: http://localhost" + port + "/elsewhere\r\n"});
  server_.Script("/elsewhere", {200, "landed"});
  auto storage = CookieStorage::make();
  Result result =
      FetchRequest(NSMutableURLRequest::requestWithURL("http://" + authority + "/start"), storage);
  EXPECT_EQ(result.error, nullptr);
  EXPECT_EQ(Text(result.data), "landed");
  std::vector<std::string> sent;
  for (const auto& request : server_.Requests()) {
    auto it = request.headers.find("cookie");
    sent.push_back(request.path + " " + (it == request.headers.end() ? "<none>" : it->second));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"/start <none>", "/plain R=1", "/secure R=1; Sec=2",
                                            "/back R=1; Late=4", "/elsewhere <none>"}));
  std::vector<std::string> kept;
  for (const auto& cookie : storage->cookies()) kept.push_back(cookie->name());
  EXPECT_EQ(kept, (std::vector<std::string>{"R", "Sec", "Late"}));
}

TEST_F(HttpFetcherTest, AMethodThatIsNotATokenIsRefused) {
  // The five-byte constructor keeps the NUL inside "GET\0X"; a plain literal would stop at it and
  // give "GET".
  const std::vector<std::string> refused = {"GET\r\nX-Evil: 1",       "GET\n", "GET\r", "PO ST", "",
                                            std::string("GET\0X", 5), "G(ET)"};
  for (const std::string& method : refused) {
    SCOPED_TRACE(testing::PrintToString(method));
    auto request = NSMutableURLRequest::requestWithURL("https://service.example/ok");
    request->setHTTPMethod(method);
    Result result = FetchRequest(request);
    ASSERT_NE(result.error, nullptr);
    EXPECT_EQ(result.error->domain(), NSURLErrorDomain);
    EXPECT_EQ(result.error->code(), NSURLErrorUnknown);
  }
  // Refused methods fail before any connection is made.
  EXPECT_TRUE(server_.Requests().empty());
  // Every token character is allowed.
  auto request = NSMutableURLRequest::requestWithURL("https://service.example/ok");
  // Any token character is accepted, the digit included.
  request->setHTTPMethod("M-SEARCH!#$%&'*+.^_`|~9");
  EXPECT_EQ(FetchRequest(request).error, nullptr);
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].method, "M-SEARCH!#$%&'*+.^_`|~9");
}

TEST_F(HttpFetcherTest, AStoppedFetchNeverCallsBack) {
  // This server has no scripted answer for /stall, so the fetch is still open when it is stopped.
  platform::foundation::LocalHttpServer stalling;
  auto fetcher =
      Fetcher::fetcherWithRequest(NSMutableURLRequest::requestWithURL(stalling.URL("/stall")));
  std::promise<void> called;
  fetcher->beginFetchWithCompletionHandler([&called](auto, auto) { called.set_value(); });
  // Stopping only after the server has read the request means the fetch is in flight, not merely
  // queued.
  platform::foundation::WaitWithin("the server to read the request", [&] {
    while (stalling.RequestCount("/stall") == 0) std::this_thread::yield();
  });
  fetcher->stopFetching();
  // Gives a late callback 1.5 s to show up; a timeout here means none came.
  EXPECT_EQ(called.get_future().wait_for(std::chrono::milliseconds(1500)),
            std::future_status::timeout);
}

TEST(GzipTest, RoundTripsAndRefusesOtherBytes) {
  std::vector<uint8_t> data(100000);
  // Builds a repeating pattern of bytes below 251, e.g. i = 36 gives 252 % 251 = 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 % 251);
  auto packed = platform::utility::GzipData(data, nullptr);
  ASSERT_TRUE(packed.has_value());
  // 0x1f 0x8b are the two bytes that open every gzip stream.
  EXPECT_EQ((*packed)[0], 0x1f);
  EXPECT_EQ((*packed)[1], 0x8b);
  EXPECT_EQ(platform::utility::GunzipData(*packed, nullptr), data);
  std::shared_ptr<NSError> error;
  // Cutting the stream in half drops its end and its trailer, so GunzipData must report an error
  // and return no data.
  packed->resize(packed->size() / 2);
  EXPECT_EQ(platform::utility::GunzipData(*packed, &error), std::nullopt);
  EXPECT_EQ(error->domain(), platform::utility::kGzipErrorDomain);
}

}  // namespace
}  // namespace platform::fetcher
