/*
 * Tests for the pseudonymous identifier store and for how the app-group names are chosen. Each
 * fixture test gets its own sandbox, cleared user defaults, a common-group container inside a
 * scoped folder, and a store of its own from init(). TearDown turns the class-wide switch back off
 * and removes the container, because both outlive a single store and would carry into the next
 * test. Tests call the store's public methods, then check the file's bytes with ReadFile, the log
 * with BaseLoggerCapture, and responses from a local HTTP server read three ways. Forked children
 * kill writes partway, and death tests run in a fresh process because sharedInstance and the group
 * names are decided once per process.
 */
#include "usage_base/pseudonymous_id_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/fetcher/http_fetcher.h"
#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/local_http_server.h"
#include "platform/foundation/ns_data.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/ns_url_session.h"
#include "platform/foundation/ns_user_defaults.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/test_wall_clock.h"
#include "platform/foundation/wait_within.h"
#include "platform/objc/shared_self_testing.h"
#include "platform/utility/base_logger.h"
#include "usage_base/app_groups.h"

namespace {

using platform::foundation::LocalHttpServer;
using platform::foundation::ScopedTestFolder;
using platform::foundation::SetAppGroupContainer;
using platform::foundation::WaitWithin;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A file that cannot be opened yields an empty range and so reads as the empty text, the same
// bytes a reset leaves; tests compare raw bytes, so binary mode keeps CR and LF as they are.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Writes past the store, acting as another app or an interrupted writer; trunc replaces the whole
// file rather than appending to it.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A sandbox and an app-group container of the maker's common group for each test.
class PseudonymousIDStoreTest : public ::testing::Test {
 protected:
  // Defaults are cleared before any store runs, so a seed left by an earlier test cannot reach a
  // file this test creates.
  void SetUp() override {
    platform::foundation::SetSandboxRoot(folder_.Path("sandbox"));
    platform::foundation::ResetUserDefaults();
    GiveContainer();
  }
  // disableForTest is needed because enable() flips a process-wide switch that the next test
  // expects to find off.
  void TearDown() override {
    SetAppGroupContainer(ZRBAppGroups::sharedAppGroupName(), "");
    ZRBPseudonymousIDStore::disableForTest();
    platform::foundation::ResetUserDefaults();
    platform::foundation::SetSandboxRoot("");
  }

  // Creates the folder first and then maps the common group's name to it; a test that removed the
  // container calls this again to bring it back.
  void GiveContainer() {
    NSFileManager::defaultManager()->createDirectoryAtPath(folder_.Path("group"), true, {},
                                                           nullptr);
    SetAppGroupContainer(ZRBAppGroups::sharedAppGroupName(), folder_.Path("group"));
  }
  // The location the store should pick under the container: its own subfolder and a single value
  // file.
  std::string FilePath() const { return folder_.Path("group/ZRBPseudonymousID/value.txt"); }

  ScopedTestFolder folder_;
  // Made when the fixture is constructed, before SetUp sets up the container; this works because
  // the store resolves its folder when it is used, not when it is made.
  std::shared_ptr<ZRBPseudonymousIDStore> store_ = ZRBPseudonymousIDStore::init();
};

TEST_F(PseudonymousIDStoreTest, StoresValidValuesAsRawBytesAndRefusesTheRest) {
  struct Case {
    std::string value;
    bool valid;
  };
  // The quote rule in numbers: "\"\"" strips to the empty text and is valid, "\"" has only one
  // character so nothing is stripped and the quote itself is refused, and "\"a\"b\"" strips to
  // a"b, which still holds a quote. Tab sits below "!", while 0x7f and the UTF-8 bytes sit above
  // "~".
  const Case cases[] = {
      {"abc", true},      {"!~AZaz09-_.:/?=&%", true},
      {"\"abc\"", true},  // kept with its quotes
      {"\"\"", true},     {"\"", false},
      {"\"abc", false},   {"\"a\"b\"", false},
      {"a b", false},     {"a,b", false},
      {"a;b", false},     {"a\\b", false},
      {"\"a b\"", false}, {"a\x7f", false},
      {"a\tb", false},    {"caf\xc3\xa9", false},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ZRBPseudonymousIDStore::isValidPseudonymousID(c.value), c.valid);
    // "prior" is written before each case so that an invalid case can be seen leaving the file
    // alone; the capture starts afterwards, so only the case's own log lines count.
    store_->setPseudonymousIDWithoutCheckingEnabledStatus("prior");
    platform::utility::BaseLoggerCapture capture;
    store_->setPseudonymousIDWithoutCheckingEnabledStatus(c.value);
    if (c.valid) {
      EXPECT_EQ(ReadFile(FilePath()), c.value);
      EXPECT_THAT(capture.messages(), IsEmpty());
      // A valid empty value is stored as an empty file, which reads back as none rather than as
      // "".
      EXPECT_EQ(store_->pseudonymousIDWithoutCheckingEnabledStatus(),
                c.value.empty() ? std::nullopt : std::optional<std::string>(c.value));
    } else {
      EXPECT_EQ(ReadFile(FilePath()), "prior");
      // A refused value gives exactly one error-level line, naming the unchecked setter and
      // quoting the value as it was passed.
      ASSERT_EQ(capture.lines().size(), 1u);
      EXPECT_EQ(capture.lines()[0].level, platform::utility::kLogLevelError);
      EXPECT_EQ(capture.lines()[0].function,
                "ZRBPseudonymousIDStore::setPseudonymousIDWithoutCheckingEnabledStatus");
      EXPECT_EQ(capture.lines()[0].message, "Skipped setting invalid pseudonymous ID: " + c.value);
    }
  }
}

// Counts each reset and runs an optional hook with the pointer the store passes, so a test can
// call back into the store during notification.
class CountingObserver : public ZRBPseudonymousIDObserver {
 public:
  void pseudonymousIDDidReset(const std::shared_ptr<ZRBPseudonymousIDStore>& store) override {
    ++resets;
    if (on_reset) on_reset(store);
  }
  int resets = 0;
  std::function<void(const std::shared_ptr<ZRBPseudonymousIDStore>&)> on_reset;
};

TEST_F(PseudonymousIDStoreTest, ResetTellsEachLiveObserverOnce) {
  auto calling_back = std::make_shared<CountingObserver>();
  auto plain = std::make_shared<CountingObserver>();
  auto released = std::make_shared<CountingObserver>();
  std::optional<std::string> read_during_reset = "not called";
  // Inside the reset, the hook reads none because the empty file is written before observers are
  // told. It then writes and adds an observer on the same thread, which the recursive mutex
  // allows.
  calling_back->on_reset = [&](const std::shared_ptr<ZRBPseudonymousIDStore>& store) {
    EXPECT_EQ(store, store_);
    read_during_reset = store->pseudonymousIDWithoutCheckingEnabledStatus();
    store->setPseudonymousIDWithoutCheckingEnabledStatus("after-reset");
    store->addObserver(std::make_shared<CountingObserver>());
  };
  store_->addObserver(calling_back);
  store_->addObserver(plain);
  // Added twice but expected to be told only once per reset.
  store_->addObserver(plain);
  store_->addObserver(released);
  std::weak_ptr<CountingObserver> released_weak = released;
  // The last owner is dropped before the reset; the store holds observers only weakly, so this one
  // is gone and is never told.
  released.reset();

  store_->setPseudonymousIDWithoutCheckingEnabledStatus("abc");
  EXPECT_EQ(plain->resets, 0) << "a non-empty value notifies nobody";
  // nullopt stands for the empty text, so this is a reset, whereas the "abc" write above told
  // nobody.
  store_->setPseudonymousIDWithoutCheckingEnabledStatus(std::nullopt);
  EXPECT_EQ(calling_back->resets, 1);
  EXPECT_EQ(plain->resets, 1);
  EXPECT_TRUE(released_weak.expired());
  EXPECT_EQ(read_during_reset, std::nullopt);
  // The callback's write happens after the reset's write, so it is the value that remains.
  EXPECT_EQ(store_->pseudonymousIDWithoutCheckingEnabledStatus(), "after-reset");

  store_->removeObserver(calling_back);
  // "" is also a reset; only plain is still registered, and it writes nothing, so the file stays
  // empty.
  store_->setPseudonymousIDWithoutCheckingEnabledStatus("");
  EXPECT_EQ(calling_back->resets, 1);
  EXPECT_EQ(plain->resets, 2);
  EXPECT_EQ(ReadFile(FilePath()), "");
}

// A response as a transfer receives it: the dictionary joins the Set-Cookie fields with ", ",
// and the response keeps them apart as well.
std::shared_ptr<NSHTTPURLResponse> Received(const std::string& url,
                                            const std::vector<std::string>& set_cookie_fields) {
  // Each field goes through the line reader, so the response gets both the joined dictionary and
  // the separate Set-Cookie list that the store reads cookie by cookie.
  NSHTTPURLResponse::ReceivedHeader header;
  for (const std::string& field : set_cookie_fields) {
    header.AddLine("Set-Cookie: " + field + "\r\n");
  }
  return std::make_shared<NSHTTPURLResponse>(url, 200, std::move(header.fields()),
                                             std::move(header.setCookieFields()), -1);
}

// The header fields of `text`, read line by line as a transfer hands them on; every line of
// `text` ends with a line feed.
NSHTTPURLResponse::ReceivedHeader LinesRead(const std::string& text) {
  NSHTTPURLResponse::ReceivedHeader header;
  for (size_t start = 0; start < text.size();) {
    // end is one past the line feed, so each AddLine receives a whole line with its CR LF, as a
    // transfer hands it on.
    const size_t end = text.find('\n', start) + 1;
    header.AddLine(std::string_view(text).substr(start, end - start));
    start = end;
  }
  return header;
}

// The response to a GET of `url` through the fetcher.
std::shared_ptr<NSHTTPURLResponse> Fetched(const std::string& url) {
  auto fetch =
      platform::fetcher::Fetcher::fetcherWithRequest(NSMutableURLRequest::requestWithURL(url));
  // The completion only releases the wait; the response is taken from the fetcher afterwards, and
  // WaitWithin bounds how long the test blocks.
  std::promise<void> done;
  fetch->beginFetchWithCompletionHandler(
      [&done](const std::optional<std::vector<uint8_t>>&, const std::shared_ptr<NSError>&) {
        done.set_value();
      });
  WaitWithin("the fetch's completion", [&] { done.get_future().wait(); });
  return fetch->response();
}

// The response to a download of `url` through a URL session.
std::shared_ptr<NSHTTPURLResponse> Downloaded(const std::string& url) {
  std::promise<std::shared_ptr<NSURLResponse>> done;
  NSURLSession::sharedSession()
      ->downloadTaskWithURL(
          url, [&done](const std::string&, const std::shared_ptr<NSURLResponse>& response,
                       const std::shared_ptr<NSError>&) { done.set_value(response); })
      ->resume();
  std::shared_ptr<NSURLResponse> response;
  WaitWithin("the download's completion", [&] { response = done.get_future().get(); });
  // Null if the response is not an HTTP one; callers assert that it is not null.
  return std::dynamic_pointer_cast<NSHTTPURLResponse>(response);
}

// A store no shared_ptr owns (by value, in a unique_ptr) serves every call. A reset is written,
// then each observer is told with a pointer to the store that owns nothing, valid during the call,
// through which it may call back.
TEST_F(PseudonymousIDStoreTest, AStoreNoSharedPtrOwnsLendsItselfToItsObservers) {
  struct Case {
    std::string name;
    std::function<void(ZRBPseudonymousIDStore& store)> call;
    std::string file;
    int resets;
  };
  const std::vector<Case> cases = {
      {"a value",
       [](ZRBPseudonymousIDStore& s) { s.setPseudonymousIDWithoutCheckingEnabledStatus("abc"); },
       "abc", 0},
      {"a reset",
       [](ZRBPseudonymousIDStore& s) { s.setPseudonymousIDWithoutCheckingEnabledStatus(""); }, "",
       1},
      {"a reset while enabled",
       [](ZRBPseudonymousIDStore& s) {
         ZRBPseudonymousIDStore::enable();
         s.setPseudonymousID(std::nullopt);
       },
       "", 1},
      {"an expired cookie",
       [](ZRBPseudonymousIDStore& s) {
         ZRBPseudonymousIDStore::enable();
         s.setPseudonymousIDFromResponse(*Received("https://a.example/", {"NID=x; Max-Age=0"}));
       },
       "", 1},
  };
  for (const Case& c : cases) {
    // A fresh store kept by value and one kept in a unique_ptr for each case, so that no
    // shared_ptr owns either of them.
    ZRBPseudonymousIDStore by_value;
    auto in_unique_ptr = std::make_unique<ZRBPseudonymousIDStore>();
    for (ZRBPseudonymousIDStore* store : {&by_value, in_unique_ptr.get()}) {
      SCOPED_TRACE(c.name + (store == &by_value ? ", by value" : ", in a unique_ptr"));
      // Two of the cases turn on the class-wide switch, so each pass starts with it off again.
      ZRBPseudonymousIDStore::disableForTest();
      // Prepares the folder so that WriteFile has somewhere to put "before"; a reset then shows up
      // as the file turning empty.
      ASSERT_TRUE(store->initializeStorage());
      WriteFile(FilePath(), "before");
      auto observer = std::make_shared<CountingObserver>();
      std::optional<std::string> read_back = "not called";
      observer->on_reset = [&](const std::shared_ptr<ZRBPseudonymousIDStore>& lent) {
        EXPECT_EQ(lent.get(), store);
        // use_count 0 is how a shared_ptr that owns nothing reports itself, unlike the owning
        // pointer an owned store passes.
        EXPECT_EQ(lent.use_count(), 0) << "the pointer owns nothing";
        read_back = lent->pseudonymousIDWithoutCheckingEnabledStatus();
      };
      store->addObserver(observer);

      // Runs the case's call through the shared-self testing helper, which must report "works" for
      // a store that no shared_ptr owns.
      EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { c.call(*store); }), "works");
      EXPECT_EQ(ReadFile(FilePath()), c.file);
      EXPECT_EQ(observer->resets, c.resets);
      // After a reset the observer reads none from the emptied file; with no reset, its hook never
      // runs and the marker stays in place.
      EXPECT_EQ(read_back, c.resets > 0 ? std::nullopt : std::optional<std::string>("not called"));
      store->removeObserver(observer);
    }
  }
}

TEST_F(PseudonymousIDStoreTest, CookieExchangeOnlyWhileEnabled) {
  const std::string url = "https://log.example.com/log";
  // Two NID cookies in separate fields are stored one after the other, so the last, "second", is
  // the one left.
  auto two_cookies = Received(url, {"NID=first; Path=/; HttpOnly", "NID=second; Path=/"});
  auto request = NSMutableURLRequest::requestWithURL(url);

  // Off: nothing is sent or taken, but the unchecked forms work.
  store_->updateRequestWithPseudonymousID(*request);
  EXPECT_EQ(request->valueForHTTPHeaderField("Cookie"), std::nullopt);
  EXPECT_EQ(store_->setPseudonymousIDFromResponse(*two_cookies), std::nullopt);
  // The checked setter does nothing while the switch is off, so the unchecked read still finds no
  // identifier.
  store_->setPseudonymousID("ignored");
  EXPECT_EQ(store_->pseudonymousIDWithoutCheckingEnabledStatus(), std::nullopt);
  store_->setPseudonymousIDWithoutCheckingEnabledStatus("kept");
  // "kept" is in the file, but the checked read answers none while the switch is off.
  EXPECT_EQ(store_->pseudonymousID(), std::nullopt);

  ZRBPseudonymousIDStore::enable();
  // Storing the empty identifier still sends the cookie, but with nothing after "NID=".
  store_->setPseudonymousID("");
  store_->updateRequestWithPseudonymousID(*request);
  EXPECT_EQ(request->valueForHTTPHeaderField("Cookie"), "NID=");

  EXPECT_EQ(store_->setPseudonymousIDFromResponse(*two_cookies), "second");
  EXPECT_EQ(ReadFile(FilePath()), "second");
  store_->updateRequestWithPseudonymousID(*request);
  EXPECT_EQ(request->valueForHTTPHeaderField("Cookie"), "NID=second");

  // An invalid cookie value is not stored; other fields are not cookies.
  {
    platform::utility::BaseLoggerCapture capture;
    // The NID value with a backslash is refused and logged, and the "X" field is not a cookie at
    // all, so the identifier stays "second".
    EXPECT_EQ(store_->setPseudonymousIDFromResponse(*NSHTTPURLResponse::initWithURL(
                  url, 200, {{"Set-Cookie", "NID=a\\b"}, {"X", "NID=x"}})),
              "second");
    EXPECT_THAT(capture.messages(), ElementsAre("Skipped setting invalid pseudonymous ID: a\\b"));
  }

  // Each Set-Cookie field is one cookie: "NID=evil" inside the value of another cookie is no
  // identifier, though the dictionary joins it to the fields before it as "..., NID=evil".
  auto reflected = Received(url, {"NID=good; Path=/", "lang=en, NID=evil"});
  ASSERT_EQ(reflected->valueForHTTPHeaderField("Set-Cookie"),
            "NID=good; Path=/, lang=en, NID=evil");
  // The separate fields are read, not the joined dictionary, so "NID=evil" inside the lang
  // cookie's value is never taken.
  EXPECT_EQ(store_->setPseudonymousIDFromResponse(*reflected), "good");
  // With no separate field list, the one joined Set-Cookie field is read as a single cookie whose
  // value ends at the first ";", which gives "first".
  EXPECT_EQ(store_->setPseudonymousIDFromResponse(*NSHTTPURLResponse::initWithURL(
                url, 200, {{"Set-Cookie", "NID=first; Path=/; HttpOnly, NID=second; Path=/"}})),
            "first");
  EXPECT_EQ(ReadFile(FilePath()), "first");

  // Another app wrote a value that must not go into a header.
  WriteFile(FilePath(), "evil\r\nX-Injected: 1");
  auto fresh = NSMutableURLRequest::requestWithURL(url);
  platform::utility::BaseLoggerCapture capture;
  store_->updateRequestWithPseudonymousID(*fresh);
  EXPECT_EQ(fresh->valueForHTTPHeaderField("Cookie"), std::nullopt);
  EXPECT_THAT(capture.messages(),
              Contains("Skipped sending invalid pseudonymous ID: evil\r\nX-Injected: 1"));
}

// An NID cookie that has expired when it arrives is a server deleting it: it clears the
// identifier, as "NID=" does, so the dead value is neither kept nor sent. A Set-Cookie field
// with a CR inside sets nothing (never the part before the CR), and a folded line belongs to
// the field before it. The same for a response through the fetcher, through a URL session, and
// made by hand from the header the server sent.
TEST_F(PseudonymousIDStoreTest, ExpiredCutAndFoldedNIDCookiesOverHttp) {
  // The clock is fixed, so Expires is compared against a known now: an Expires equal to now counts
  // as expired, and one second later is still live.
  platform::foundation::TestWallClock clock(1800000000);  // Fri, 15 Jan 2027 08:00:00 GMT
  struct Case {
    std::string header;                     // the server's header lines
    std::optional<std::string> identifier;  // afterwards; none: cleared
  } cases[] = {
      {"Set-Cookie: NID=dead; Max-Age=0\r\n", std::nullopt},
      {"Set-Cookie: NID=dead; Max-Age=-1\r\n", std::nullopt},
      {"Set-Cookie: NID=dead; Expires=Thu, 01 Jan 2026 00:00:00 GMT\r\n", std::nullopt},
      {"Set-Cookie: NID=dead; Expires=Fri, 15 Jan 2027 08:00:00 GMT\r\n", std::nullopt},
      {"Set-Cookie: NID=live; Expires=Fri, 15 Jan 2027 08:00:01 GMT\r\n", "live"},
      {"Set-Cookie: NID=deleted; expires=Thu, 01-Jan-1970 00:00:01 GMT; Max-Age=0; path=/\r\n",
       std::nullopt},
      {"Set-Cookie: NID=dead; Expires=Wed, 09 Jun 2060 10:18:14 GMT; Max-Age=0\r\n", std::nullopt},
      {"Set-Cookie: NID=live; Max-Age=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT\r\n", "live"},
      {"Set-Cookie: NID=\r\n", std::nullopt},
      {"Set-Cookie: NID=c\rr\r\n", "good"},
      {"Set-Cookie: NID=c\r\r\n", "good"},
      {"Set-Cookie: NID=f1; Expires=Wed,\r\n 09 Jun 2060 10:18:14 GMT\r\n", "f1"},
      {"Set-Cookie: NID=f2; Path=/; Expires=Thu,\r\n\t01 Jan 1970 00:00:01 GMT\r\n", std::nullopt},
  };
  LocalHttpServer server;
  const std::string url = server.URL("/log");
  ZRBPseudonymousIDStore::enable();
  for (const Case& c : cases) {
    // The server sends the case's header lines, and the same text is read by LinesRead for the
    // response made by hand from the dictionary alone.
    server.Script("/log", {200, "ok", c.header});
    NSHTTPURLResponse::ReceivedHeader sent = LinesRead(c.header);
    const std::pair<const char*, std::shared_ptr<NSHTTPURLResponse>> responses[] = {
        {"fetcher", Fetched(url)},
        {"URL session", Downloaded(url)},
        {"made by hand", NSHTTPURLResponse::initWithURL(url, 200, sent.fields())},
    };
    for (const auto& [source, response] : responses) {
      SCOPED_TRACE(std::string(source) + ": " + c.header);
      ASSERT_NE(response, nullptr);
      for (const auto& [name, value] : response->allHeaderFields()) {
        // A name starting with a blank would mean a folded continuation line had been read as a
        // field of its own.
        EXPECT_NE(name.find_first_of(" \t"), 0u) << "a folded line read as a field: " << name;
      }
      // "good" is set before each response, so a case that sets nothing, such as a CR inside the
      // field, shows up as "good" remaining.
      store_->setPseudonymousID("good");
      EXPECT_EQ(store_->setPseudonymousIDFromResponse(*response), c.identifier);
      // A cleared identifier leaves an empty file, and the request then carries "NID=" with
      // nothing after it.
      EXPECT_EQ(ReadFile(FilePath()), c.identifier.value_or(""));
      auto request = NSMutableURLRequest::requestWithURL(url);
      store_->updateRequestWithPseudonymousID(*request);
      EXPECT_EQ(request->valueForHTTPHeaderField("Cookie"), "NID=" + c.identifier.value_or(""));
    }
  }
}

// Header lines as the server sends them, read alike through the fetcher, through a URL session
// and by the line reader: only the last response's header sets the identifier. A field named like
// a status line is passed over without losing what came before it, a trailer after the body sets
// nothing, a Set-Cookie field's name may come in any case, and blanks around a value go.
TEST_F(PseudonymousIDStoreTest, OnlyTheLastResponsesHeaderSetsTheIdentifier) {
  struct Case {
    const char* name;
    LocalHttpServer::Reply reply;  // for "/log"
    std::optional<std::string> identifier;
    // The Set-Cookie dictionary field each response must end with; only the final response's
    // fields count, joined with ", " when there are several.
    std::string set_cookie;  // the dictionary's Set-Cookie field afterwards
  } cases[] = {
      {"a trailer after a field named like a status line",
       {.status = 200,
        .body = "ok",
        .headers = "Set-Cookie: NID=head\r\nX-Head: 1\r\n",
        .trailers = "HTTP/2: x\r\nSet-Cookie: NID=evil\r\nX-Trail: t\r\n"},
       "head",
       "NID=head"},
      {"a trailer",
       {.status = 200,
        .headers = "Set-Cookie: NID=head\r\nX-Head: 1\r\n",
        .trailers = "Set-Cookie: NID=trail\r\nX-Trail: t\r\n"},
       "head",
       "NID=head"},
      {"a field named like a status line inside the header",
       {.status = 200,
        .body = "ok",
        .headers = "X-Head: 1\r\nHTTP/2: x\r\nSet-Cookie: NID=mid\r\n"},
       "mid",
       "NID=mid"},
      {"a redirection with a field named like a status line after its Location",
       {.status = 302,
        .body = "moved",
        .headers = "Set-Cookie: NID=hop\r\nLocation: /landing\r\nHTTP/1.1: 200\r\nX-Head: 1\r\n"},
       "landed",
       "NID=landed"},
      {"names in two cases, blanks around values",
       {.status = 200,
        .body = "ok",
        .headers = "set-cookie: NID=a\r\nX-Head: 1\r\nSET-COOKIE:\tNID=sp \t\r\n"},
       "sp",
       "NID=a, NID=sp"},
  };
  LocalHttpServer server;
  // The redirection case lands here, so "landed" comes from the landing's header and not from the
  // 302's "hop".
  server.Script("/landing", {200, "landed", "Set-Cookie: NID=landed\r\nX-Head: 1\r\n"});
  const std::string url = server.URL("/log");
  ZRBPseudonymousIDStore::enable();
  for (const Case& c : cases) {
    server.Script("/log", c.reply);
    // What the transfer hands the line reader, line by line: the header, the trailer after the
    // body, and the landing's header after a redirection.
    std::string received = "HTTP/1.1 " + std::to_string(c.reply.status) + " Reply\r\n" +
                           c.reply.headers + "\r\n" +
                           (c.reply.trailers.empty() ? "" : c.reply.trailers + "\r\n");
    if (c.reply.status == 302) {
      // A real status line after the redirection starts a new response; the line reader must drop
      // "hop" and the 302's fake status field.
      received += "HTTP/1.0 200 Reply\r\nSet-Cookie: NID=landed\r\nX-Head: 1\r\n\r\n";
    }
    NSHTTPURLResponse::ReceivedHeader read = LinesRead(received);
    const std::pair<const char*, std::shared_ptr<NSHTTPURLResponse>> responses[] = {
        {"fetcher", Fetched(url)},
        {"URL session", Downloaded(url)},
        {"line reader",
         std::make_shared<NSHTTPURLResponse>(url, 200, read.fields(), read.setCookieFields(), -1)},
    };
    for (const auto& [source, response] : responses) {
      SCOPED_TRACE(std::string(source) + ": " + c.name);
      ASSERT_NE(response, nullptr);
      EXPECT_EQ(response->valueForHTTPHeaderField("Set-Cookie"), c.set_cookie);
      // The name is looked up in lowercase; the field must still be found, and it must be the
      // final response's own "1".
      EXPECT_EQ(response->valueForHTTPHeaderField("x-head"), "1");
      EXPECT_EQ(response->valueForHTTPHeaderField("X-Trail"), std::nullopt);
      store_->setPseudonymousID("good");
      EXPECT_EQ(store_->setPseudonymousIDFromResponse(*response), c.identifier);
    }
  }
}

// Where a response begins is where the transfer read one begin, whatever a line looks like: a
// trailer after a redirection sets nothing, also when it reads like a status line and the
// redirection is not followed, and a final status line the transfer takes leaves none of the
// interim response's fields.
TEST_F(PseudonymousIDStoreTest, TheLastResponseIsTheOneTheTransferRead) {
  // A trailer that reads like a status line and carries a cookie, a Location and a marker field;
  // none of it may count as a response.
  const std::string trailer =
      "HTTP/1.1 200 OK: x\r\nSet-Cookie: NID=evil\r\nLocation: /t-plain\r\nX-Evil: 1\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;  // of "/log"
    std::optional<std::string> identifier;
  } cases[] = {
      {"a trailer after a redirection",
       "HTTP/1.1 302 Found\r\nLocation: /landing\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n" +
           trailer,
       "good"},
      {"a trailer after a redirection with an empty Location",
       "HTTP/1.1 302 Found\r\nLocation:\r\nSet-Cookie: NID=hop\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n" +
           trailer,
       "hop"},
      {"a final status line with two spaces",
       "HTTP/1.1 103 Early Hints\r\nSet-Cookie: NID=early\r\nX-Early: 1\r\n\r\n"
       "HTTP/1.1  200 OK\r\nSet-Cookie: NID=fin\r\nContent-Length: 2\r\n\r\nok",
       "fin"},
  };
  LocalHttpServer server;
  server.Script("/landing", {200, "landed", "X-Landed: 1\r\n"});
  const std::string url = server.URL("/log");
  ZRBPseudonymousIDStore::enable();
  for (const Case& c : cases) {
    server.Script("/log", {.raw = c.answer});
    for (const auto& [source, response] : {std::make_pair("fetcher", Fetched(url)),
                                           std::make_pair("URL session", Downloaded(url))}) {
      SCOPED_TRACE(std::string(source) + ": " + c.name);
      ASSERT_NE(response, nullptr);
      for (const char* field : {"X-Evil", "X-Early"}) {
        EXPECT_EQ(response->valueForHTTPHeaderField(field), std::nullopt) << field;
      }
      store_->setPseudonymousID("good");
      EXPECT_EQ(store_->setPseudonymousIDFromResponse(*response), c.identifier);
    }
  }
  // Counts the requests for the trailer's Location path over every case and both sources.
  EXPECT_EQ(server.RequestCount("/t-plain"), 0) << "a trailer's Location was followed";
}

TEST_F(PseudonymousIDStoreTest, NewFileTakesTheSeedUnchecked) {
  // The seed is not a valid identifier, but a new file takes it unchecked, and the unchecked read
  // returns it unchecked as well.
  zrb_brenvikCommonDefaults()->setObject("seed;not valid", kZRBPseudonymousIDSeedKey);
  EXPECT_TRUE(store_->initializeStorage());
  EXPECT_EQ(ReadFile(FilePath()), "seed;not valid");
  EXPECT_EQ(store_->pseudonymousIDWithoutCheckingEnabledStatus(), "seed;not valid");
  // The new folder and file are excluded from backup.
  for (const std::string& path : {folder_.Path("group/ZRBPseudonymousID"), FilePath()}) {
    std::any excluded;
    ASSERT_TRUE(NSURL::fileURLWithPath(path)->getResourceValue(
        &excluded, NSURLIsExcludedFromBackupKey, nullptr));
    EXPECT_TRUE(std::any_cast<bool>(excluded)) << path;
  }

  // An existing file is never seeded again.
  auto other = ZRBPseudonymousIDStore::init();
  zrb_brenvikCommonDefaults()->setObject("other", kZRBPseudonymousIDSeedKey);
  other->setPseudonymousIDWithoutCheckingEnabledStatus("abc");
  EXPECT_EQ(ReadFile(FilePath()), "abc");
}

TEST_F(PseudonymousIDStoreTest, WithoutTheEntitlementNothingIsStoredUntilItArrives) {
  // An empty path removes the container, so there is neither a default directory nor a shared
  // container.
  SetAppGroupContainer(ZRBAppGroups::sharedAppGroupName(), "");
  {
    platform::utility::BaseLoggerCapture capture;
    EXPECT_EQ(store_->pseudonymousIDURL(), nullptr);
    store_->setPseudonymousIDWithoutCheckingEnabledStatus("abc");
    EXPECT_EQ(store_->pseudonymousIDWithoutCheckingEnabledStatus(), std::nullopt);
    // Exactly two "unavailable" lines are expected across these three calls, and the write stores
    // nothing.
    EXPECT_THAT(capture.messages(),
                ElementsAre("Shared App Groups unavailable", "Shared App Groups unavailable"));
  }
  // Preparation failed earlier, so it is tried again here, and it now finds the new container.
  GiveContainer();
  store_->setPseudonymousIDWithoutCheckingEnabledStatus("abc");
  EXPECT_EQ(store_->pseudonymousIDWithoutCheckingEnabledStatus(), "abc");
}

TEST_F(PseudonymousIDStoreTest, StorageFailuresAreLoggedAndRetried) {
  // A file where the folder should be.
  WriteFile(folder_.Path("group/ZRBPseudonymousID"), "");
  platform::utility::BaseLoggerCapture capture;
  EXPECT_FALSE(store_->initializeStorage());
  EXPECT_THAT(capture.messages(),
              ElementsAre(::testing::StartsWith("Could not create Pseudonymous ID Directory: ")));
  // With the blocking file removed, the same store prepares successfully, because a failed
  // preparation is not remembered.
  unlink(folder_.Path("group/ZRBPseudonymousID").c_str());
  EXPECT_TRUE(store_->initializeStorage());
}

TEST_F(PseudonymousIDStoreTest, ThreadsWritingReadingAndObservingShareOneStore) {
  auto observer = std::make_shared<CountingObserver>();
  std::atomic<int> resets{0};
  observer->on_reset = [&](const std::shared_ptr<ZRBPseudonymousIDStore>& store) {
    ++resets;
    store->pseudonymousIDWithoutCheckingEnabledStatus();
  };
  store_->addObserver(observer);
  // Every read must return some whole value written by one of the threads, or none after a reset.
  const std::set<std::optional<std::string>> known = {std::nullopt, "t0", "t1", "t2", "t3"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // i % 5 == 0 holds for i = 0, 5, 10, 15 and 20, so each thread makes 5 resets, and 4
        // threads make the 20 that are expected.
        store_->setPseudonymousIDWithoutCheckingEnabledStatus(i % 5 == 0 ? std::string()
                                                                         : "t" + std::to_string(t));
        EXPECT_TRUE(known.count(store_->pseudonymousIDWithoutCheckingEnabledStatus()));
        // The new observer has no other owner, so its weak entry is dead at once; adding it only
        // races the list against notification.
        if (i % 10 == 0) store_->addObserver(std::make_shared<CountingObserver>());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(resets.load(), 4 * 5);
}

TEST_F(PseudonymousIDStoreTest, KilledWriterLeavesOneWholeValue) {
  // Sizes of 3000 and 5000 bytes make a mix of the two writes show up as a wrong length or as
  // mixed letters.
  const std::string old_value(3000, 'o');
  const std::string first(3000, 'a');
  const std::string second(5000, 'b');
  store_->setPseudonymousIDWithoutCheckingEnabledStatus(old_value);
  for (int round = 0; round < 40; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      auto writer = ZRBPseudonymousIDStore::init();
      for (long i = 0;; ++i) {
        writer->setPseudonymousIDWithoutCheckingEnabledStatus(i % 2 == 0 ? first : second);
        // The pipe signals that the first full write is done, so the file already holds one of the
        // child's values before the kill.
        if (i == 0 && write(ready[1], "x", 1) != 1) _exit(1);
      }
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // (round * 397) % 4000 spreads the kill over 0 to 3999 microseconds, landing at different
    // points of the child's write loop.
    usleep((round * 397) % 4000);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string stored = ReadFile(FilePath());
    ASSERT_TRUE(stored == first || stored == second)
        << "round " << round << ": " << stored.size() << " bytes";
    // The store must read the same whole value that the file holds.
    EXPECT_EQ(store_->pseudonymousIDWithoutCheckingEnabledStatus(), stored);
  }
}

// A process killed halfway through a write leaves the write's hidden temporary beside the file;
// the next store to prepare the folder removes it, and keeps the temporary of a write that a
// running process (this one) has under way.
TEST_F(PseudonymousIDStoreTest, TheNextStoreRemovesTheTemporaryOfAKilledWriteOnly) {
  // Creates the folder and file, with no hidden temporaries yet.
  store_->setPseudonymousIDWithoutCheckingEnabledStatus("old");
  const std::string folder = folder_.Path("group/ZRBPseudonymousID");
  auto hidden = [&folder] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      if (name[0] == '.') names.insert(name);
    }
    return names;
  };
  ASSERT_THAT(hidden(), IsEmpty());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Kills the child at the half-written step of its atomic write, so its temporary stays behind
    // and "new" never replaces "old".
    platform::foundation::SetAtomicWriteFaultHook(
        [](platform::foundation::AtomicWriteStep step, const std::string&) {
          if (step == platform::foundation::AtomicWriteStep::kHalfWritten) raise(SIGKILL);
          return false;
        });
    ZRBPseudonymousIDStore::init()->setPseudonymousIDWithoutCheckingEnabledStatus("new");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  ASSERT_THAT(hidden(), ::testing::SizeIs(1));
  // A temporary named after this running process's id, in the name pattern the test expects atomic
  // writes to use; it must survive the cleanup.
  const std::string live =
      ".value.txt." + std::string(32, 'A') + "-" + std::to_string(getpid()) + "-1.tmp";
  WriteFile(folder + "/" + live, "x");

  // The new store prepares the folder at its first read, removing the dead writer's temporary; the
  // killed write never landed, so the value is still "old".
  EXPECT_EQ(ZRBPseudonymousIDStore::init()->pseudonymousIDWithoutCheckingEnabledStatus(), "old");
  EXPECT_THAT(hidden(), ElementsAre(live));
}

TEST(PseudonymousIDStoreDeathTest, DefaultDirectoryComesBeforeTheSharedInstance) {
  ScopedTestFolder folder;
  EXPECT_DEATH(
      {
        ZRBPseudonymousIDStore::setDefaultDirectory(NSURL::fileURLWithPath(folder.path(), true));
        ZRBPseudonymousIDStore::sharedInstance()->setPseudonymousIDWithoutCheckingEnabledStatus(
            "abc");
        if (ReadFile(folder.Path("ZRBPseudonymousID/value.txt")) != "abc") _exit(0);
        auto handler = std::make_shared<platform::foundation::RecordingAssertionHandler>();
        {
          platform::foundation::ScopedAssertionHandler scoped(handler);
          ZRBPseudonymousIDStore::setDefaultDirectory(NSURL::fileURLWithPath("/elsewhere", true));
        }
        if (handler->failures().size() != 1 ||
            handler->failures()[0].name != "ZRBPseudonymousIDStore::setDefaultDirectory" ||
            ZRBPseudonymousIDStore::sharedInstance()->pseudonymousIDURL()->path() !=
                folder.Path("ZRBPseudonymousID/value.txt")) {
          _exit(0);
        }
        ZRBPseudonymousIDStore::setDefaultDirectory(nullptr);  // default handler: ends here
      },
      "Assertion failure in ZRBPseudonymousIDStore::setDefaultDirectory, "
      "usage_base/pseudonymous_id_store.cc:[0-9]+: setDefaultDirectory should be called before "
      "sharedInstance is initialized\\.");
}

TEST(ZRBAppGroupsTest, ProductionThenEnterpriseThenProduction) {
  ScopedTestFolder folder;
  struct Case {
    bool production;
    bool enterprise;
    const char* expected;
  };
  // The production group wins whenever its container exists; the enterprise group is chosen only
  // when production has none and enterprise has one, and with neither the production name is the
  // default.
  const Case cases[] = {
      {true, true, "group.test.prod"},
      {true, false, "group.test.prod"},
      {false, true, "group.test.prod.enterprise"},
      {false, false, "group.test.prod"},
  };
  for (const Case& c : cases) {
    SetAppGroupContainer("group.test.prod", c.production ? folder.path() : "");
    SetAppGroupContainer("group.test.prod.enterprise", c.enterprise ? folder.path() : "");
    EXPECT_EQ(ZRBAppGroups::determineAppGroupWithProdAppGroup("group.test.prod",
                                                              "group.test.prod.enterprise"),
              c.expected)
        << c.production << c.enterprise;
  }
  // Removes both mappings so that later tests do not find these containers.
  SetAppGroupContainer("group.test.prod", "");
  SetAppGroupContainer("group.test.prod.enterprise", "");
}

TEST(ZRBAppGroupsDeathTest, SharedNamesAreDecidedOnceFromTheContainersAtFirstUse) {
  // A fresh process: this one may have decided the names already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedTestFolder folder;
  EXPECT_EXIT(
      {
        SetAppGroupContainer(std::string(kZRBSharedAppGroup) + ".enterprise", folder.path());
        bool ok = ZRBAppGroups::sharedAppGroupName() == "group.com.brenvik.common.enterprise" &&
                  zrb_brenvikSharedAppGroupContainer()->path() == folder.path() &&
                  ZRBAppGroups::sharedQuenbyAppGroupName() == "group.com.brenvik.quenby" &&
                  zrb_brenvikSharedQuenbyAppGroupContainer() == nullptr;
        SetAppGroupContainer(kZRBSharedAppGroup, folder.path());
        ok = ok && ZRBAppGroups::sharedAppGroupName() == "group.com.brenvik.common.enterprise";
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
