#include "platform/foundation/ns_url_session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/boot_clock_testing.h"
#include "platform/foundation/curl_transfer.h"
#include "platform/foundation/local_http_server.h"
#include "platform/foundation/ns_http_cookie.h"
#include "platform/foundation/ns_url.h"
#include "platform/foundation/percent_encoding.h"
#include "platform/foundation/process_liveness.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/wait_within.h"

namespace {

using platform::foundation::ClosedPort;
using platform::foundation::kUnaskedSwitch;
using platform::foundation::LocalHttpServer;
using platform::foundation::RefusalSendingNothing;
using ::platform::foundation::WaitWithin;
using ::testing::HasSubstr;

// What one completion saw, read on the delegate queue while the download file still exists.
struct Outcome {
  int calls = 0;
  std::string location;
  bool file_existed = false;
  std::string content;
  std::shared_ptr<NSURLResponse> response;
  std::shared_ptr<NSError> error;
  bool on_delegate_queue = false;
  std::thread::id thread;
};

class NSURLSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = folder_.Path("sandbox");
    platform::foundation::SetSandboxRoot(directory_.string());
    queue_ = NSOperationQueue::init();
    queue_->setName("test delegate");
    session_ = NSURLSession::sessionWithConfiguration(
        NSURLSessionConfiguration::defaultSessionConfiguration(), nullptr, queue_);
  }

  void TearDown() override { platform::foundation::SetSandboxRoot(""); }

  NSURLSessionDownloadCompletion Recorder(Outcome* outcome) {
    return [this, outcome](const std::string& location, std::shared_ptr<NSURLResponse> response,
                           std::shared_ptr<NSError> error) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++outcome->calls;
      outcome->location = location;
      outcome->file_existed = !location.empty() && std::filesystem::exists(location);
      if (outcome->file_existed) {
        std::ifstream in(location, std::ios::binary);
        outcome->content.assign(std::istreambuf_iterator<char>(in), {});
      }
      outcome->response = std::move(response);
      outcome->error = std::move(error);
      outcome->on_delegate_queue = NSOperationQueue::currentQueue() == queue_.get();
      outcome->thread = std::this_thread::get_id();
      done_.notify_all();
    };
  }

  Outcome Download(const std::shared_ptr<NSURLRequest>& request) {
    Outcome outcome;
    auto task = session_->downloadTaskWithRequest(request, Recorder(&outcome));
    EXPECT_EQ(task->state(), NSURLSessionTaskStateSuspended);
    task->resume();
    WaitFor(&outcome);
    EXPECT_EQ(task->state(), NSURLSessionTaskStateCompleted);
    return outcome;
  }

  Outcome Download(const std::string& url) { return Download(NSURLRequest::requestWithURL(url)); }

  void WaitFor(Outcome* outcome) {
    WaitWithin("the download's completion", [&] {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return outcome->calls > 0; });
      }
      // The completion's block has returned once the queue is idle; the file is gone by then.
      queue_->waitUntilAllOperationsAreFinished();
    });
  }

  platform::foundation::ScopedTestFolder folder_;
  std::filesystem::path directory_;
  std::shared_ptr<NSOperationQueue> queue_;
  std::shared_ptr<NSURLSession> session_;
  std::mutex mutex_;
  std::condition_variable done_;
};

TEST_F(NSURLSessionTest, DownloadsIntoATemporaryFileRemovedAfterTheCompletion) {
  const std::string archive("PK\x03\x04 archive bytes\0\xff", 20);
  LocalHttpServer server({
      {"/model.zip",
       {200, archive,
        "Content-Type: application/zip\r\nX-Tag: a\r\nX-Tag: b\r\n"
        "Set-Cookie: a=1\r\nSet-Cookie: lang=en, b=2; Path=/\r\n"}},
      {"/moved", {302, "", "Location: /model.zip\r\nX-Redirect: yes\r\nSet-Cookie: moved=1\r\n"}},
  });
  for (const std::string path : {"/model.zip", "/moved"}) {
    SCOPED_TRACE(path);
    Outcome outcome = Download(server.URL(path));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, nullptr);
    ASSERT_TRUE(outcome.file_existed);
    EXPECT_EQ(outcome.content, archive);
    std::filesystem::path location(outcome.location);
    EXPECT_EQ(location.parent_path(), directory_ / "tmp");
    EXPECT_EQ(location.filename().string().rfind("CFNetworkDownload_", 0), 0u);
    EXPECT_EQ(location.extension(), ".tmp");
    EXPECT_FALSE(std::filesystem::exists(location));  // removed after the completion returned

    auto http = std::dynamic_pointer_cast<NSHTTPURLResponse>(outcome.response);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->statusCode(), 200);
    EXPECT_EQ(http->URL(), server.URL("/model.zip"));  // the redirect's target
    EXPECT_EQ(http->valueForHTTPHeaderField("content-type"), "application/zip");
    EXPECT_EQ(http->valueForHTTPHeaderField("X-Tag"), "a, b");
    EXPECT_EQ(http->valueForHTTPHeaderField("X-Redirect"), std::nullopt);
    EXPECT_EQ(http->allSetCookieFields(),
              (std::vector<std::string>{"a=1", "lang=en, b=2; Path=/"}));
    EXPECT_EQ(http->expectedContentLength(), 20);

    EXPECT_TRUE(outcome.on_delegate_queue);
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
  }
}

TEST_F(NSURLSessionTest, NotFoundIsAResponseWithItsBodyNotAnError) {
  LocalHttpServer server;
  Outcome outcome = Download(server.URL("/missing"));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error, nullptr);
  ASSERT_TRUE(outcome.file_existed);
  EXPECT_EQ(outcome.content, "no such page");
  auto http = std::dynamic_pointer_cast<NSHTTPURLResponse>(outcome.response);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->statusCode(), 404);
  EXPECT_TRUE(outcome.on_delegate_queue);
}

struct FailureCase {
  std::string name;
  std::function<std::shared_ptr<NSURLRequest>(const LocalHttpServer&)> request;
  long code;
  std::string description;
};

TEST_F(NSURLSessionTest, TransportFailuresAreURLErrorsOnTheDelegateQueue) {
  LocalHttpServer server;
  const int closed_port = ClosedPort();
  const std::vector<FailureCase> cases = {
      {"connection refused",
       [&](const LocalHttpServer&) {
         return NSURLRequest::requestWithURL("http://127.0.0.1:" + std::to_string(closed_port) +
                                             "/model.zip");
       },
       NSURLErrorCannotConnectToHost, "Could not connect to the server."},
      {"idle past the time-out",
       [](const LocalHttpServer& s) {
         return NSURLRequest::requestWithURL(s.URL("/stall"), NSURLRequestUseProtocolCachePolicy,
                                             1.0);
       },
       NSURLErrorTimedOut, "The request timed out."},
      {"no scheme",
       [](const LocalHttpServer&) { return NSURLRequest::requestWithURL("not a url"); },
       NSURLErrorBadURL, "bad URL"},
      {"port out of range",
       [](const LocalHttpServer&) {
         return NSURLRequest::requestWithURL("http://127.0.0.1:99999/");
       },
       NSURLErrorBadURL, "bad URL"},
      {"other scheme",
       [](const LocalHttpServer&) { return NSURLRequest::requestWithURL("ftp://127.0.0.1/x"); },
       NSURLErrorUnsupportedURL, "unsupported URL"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = c.request(server);
    Outcome outcome = Download(request);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.location.empty());
    EXPECT_EQ(outcome.response, nullptr);
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->domain(), NSURLErrorDomain);
    EXPECT_EQ(outcome.error->code(), c.code);
    EXPECT_EQ(outcome.error->localizedDescription(), c.description);
    ASSERT_NE(outcome.error->userInfoValue<std::string>(NSURLErrorFailingURLStringErrorKey),
              nullptr);
    EXPECT_EQ(*outcome.error->userInfoValue<std::string>(NSURLErrorFailingURLStringErrorKey),
              request->URL());
    EXPECT_TRUE(outcome.on_delegate_queue);
  }
  // No download file stays behind after a failure.
  EXPECT_TRUE(std::filesystem::is_empty(directory_ / "tmp"));
}

TEST_F(NSURLSessionTest, CancellingCompletesOnceWithCancelled) {
  LocalHttpServer server;
  // A running transfer that would never end by itself.
  Outcome running;
  auto task = session_->downloadTaskWithURL(server.URL("/stall"), Recorder(&running));
  task->resume();
  task->cancel();
  task->cancel();
  WaitFor(&running);
  // A task cancelled before it started; resuming it afterwards does nothing.
  Outcome suspended;
  auto never_started =
      session_->downloadTaskWithURL(server.URL("/model.zip"), Recorder(&suspended));
  never_started->cancel();
  never_started->resume();
  WaitFor(&suspended);

  for (Outcome* outcome : {&running, &suspended}) {
    EXPECT_EQ(outcome->calls, 1);
    ASSERT_NE(outcome->error, nullptr);
    EXPECT_EQ(outcome->error->code(), NSURLErrorCancelled);
    EXPECT_TRUE(outcome->on_delegate_queue);
  }
  EXPECT_EQ(task->state(), NSURLSessionTaskStateCompleted);
  EXPECT_EQ(never_started->error()->code(), NSURLErrorCancelled);
}

TEST_F(NSURLSessionTest, SharedSessionDeliversOnAQueueOfItsOwn) {
  LocalHttpServer server({{"/a", {200, "shared"}}});
  auto shared = NSURLSession::sharedSession();
  EXPECT_EQ(shared, NSURLSession::sharedSession());
  ASSERT_NE(shared->delegateQueue(), nullptr);
  std::mutex mutex;
  std::condition_variable done;
  std::string content;
  NSOperationQueue* queue = nullptr;
  shared
      ->downloadTaskWithURL(server.URL("/a"),
                            [&](const std::string& location, std::shared_ptr<NSURLResponse>,
                                std::shared_ptr<NSError> error) {
                              std::ifstream in(location);
                              std::lock_guard<std::mutex> lock(mutex);
                              content.assign(std::istreambuf_iterator<char>(in), {});
                              queue = NSOperationQueue::currentQueue();
                              done.notify_all();
                            })
      ->resume();
  std::unique_lock<std::mutex> lock(mutex);
  WaitWithin("the download's completion",
             [&] { done.wait(lock, [&] { return queue != nullptr; }); });
  EXPECT_EQ(content, "shared");
  EXPECT_EQ(queue, shared->delegateQueue().get());
}

// What `call` threw as NotOwnedBySharedPtr; empty when it threw nothing.
template <class Call>
std::string NotOwnedMessage(Call call) {
  try {
    call();
  } catch (const platform::objc::NotOwnedBySharedPtr& e) {
    return e.what();
  }
  return "";
}

// A session or task no shared_ptr owns refuses, before changing anything, the calls that would
// keep it: a task stays suspended, fetches nothing, and its cancel completes it at once as for
// any suspended task, with a completion that needs nothing of the task.
TEST_F(NSURLSessionTest, ObjectsNoSharedPtrOwnsRefuseToBeKeptAndStillComplete) {
  LocalHttpServer server({{"/a", {200, "body"}}});
  NSURLSession unowned_session(NSURLSessionConfiguration(), nullptr, queue_);
  EXPECT_EQ(unowned_session.delegateQueue(), queue_);
  EXPECT_THAT(NotOwnedMessage([&] { unowned_session.downloadTaskWithURL(server.URL("/a"), {}); }),
              HasSubstr("NSURLSession::downloadTaskWithURL"));
  EXPECT_THAT(NotOwnedMessage([&] {
                unowned_session.downloadTaskWithRequest(
                    NSURLRequest::requestWithURL(server.URL("/a")), {});
              }),
              HasSubstr("NSURLSession::downloadTaskWithRequest"));

  Outcome owned_outcome;
  Outcome unowned_outcome;
  // Holds the delegate queue until every task below is gone. However the test ends, it opens the
  // queue and waits for the completions before the outcomes they record go.
  struct Gate {
    explicit Gate(NSOperationQueue& queue) : queue(queue) {
      queue.addOperationWithBlock([opened = opened.get_future().share()] {
        WaitWithin("the test to open the delegate queue", [&] { opened.wait(); });
      });
    }
    ~Gate() {
      Open();
      WaitWithin("the delegate queue", [&] { queue.waitUntilAllOperationsAreFinished(); });
    }
    void Open() {
      if (!open) opened.set_value();
      open = true;
    }
    NSOperationQueue& queue;
    std::promise<void> opened;
    bool open = false;
  } gate(*queue_);
  {
    auto owned = session_->downloadTaskWithURL(server.URL("/a"), Recorder(&owned_outcome));
    auto unowned = std::make_unique<NSURLSessionDownloadTask>(
        session_, NSURLRequest::requestWithURL(server.URL("/a")), Recorder(&unowned_outcome));
    EXPECT_THAT(NotOwnedMessage([&] { unowned->resume(); }), HasSubstr("NSURLSessionTask::resume"));
    EXPECT_EQ(unowned->state(), NSURLSessionTaskStateSuspended);
    for (NSURLSessionTask* task : {static_cast<NSURLSessionTask*>(owned.get()),
                                   static_cast<NSURLSessionTask*>(unowned.get())}) {
      task->cancel();
      // At once: completed when cancel returns, its completion queued.
      EXPECT_EQ(task->state(), NSURLSessionTaskStateCompleted);
      EXPECT_EQ(task->error() != nullptr ? task->error()->code() : 0, NSURLErrorCancelled);
      task->resume();  // does nothing now, owned or not
      EXPECT_EQ(task->state(), NSURLSessionTaskStateCompleted);
    }
  }
  gate.Open();
  for (Outcome* outcome : {&owned_outcome, &unowned_outcome}) {
    WaitFor(outcome);
    EXPECT_EQ(outcome->calls, 1);
    ASSERT_NE(outcome->error, nullptr);
    EXPECT_EQ(outcome->error->code(), NSURLErrorCancelled);
    EXPECT_EQ(outcome->response, nullptr);
    EXPECT_TRUE(outcome->on_delegate_queue);
  }
  EXPECT_EQ(server.RequestCount(), 0);
}

// libcurl refuses a blank line where a status line belongs, after an interim response, with the
// code it also gives a scheme it does not speak, also where a redirection leads. Once the server
// had begun to answer the fault is its reply; an interim response is never the task's response,
// the last final one is, with its own URL and fields. A 101 the request did not ask for, which
// libcurl takes for the end of the header and the bytes after it for a body, is such a reply too:
// no file, and no success without a response.
TEST_F(NSURLSessionTest, AReplyRefusedAfterAnInterimResponseIsABadServerResponse) {
  const std::string final_answer =
      "HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  LocalHttpServer server;
  server.Script("/early", {.raw = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n"
                                  "Set-Cookie: early=1\r\n\r\n\r\n" +
                                  final_answer});
  server.Script("/moved", {302, "", "Location: /continue\r\nSet-Cookie: moved=1\r\n"});
  server.Script("/continue", {.raw = "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n"
                                     "Set-Cookie: interim=1\r\n\r\n\r\n" +
                                     final_answer});
  server.Script("/moved-to-ftp",
                {302, "", "Location: ftp://127.0.0.1/x\r\nSet-Cookie: moved=1\r\n"});
  server.Script("/moved-twice", {302, "", "Location: /moved\r\nSet-Cookie: twice=1\r\n"});
  server.Script("/moved-to-interims", {302, "", "Location: /interims\r\nSet-Cookie: moved=1\r\n"});
  server.Script("/interims", {.raw = "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n"
                                     "Set-Cookie: interim=1\r\n\r\n"
                                     "HTTP/1.1 103 Early Hints\r\n\r\n\r\n" +
                                     final_answer});
  ScriptUnaskedSwitches(server, "Link: </a.css>\r\n");
  struct Case {
    std::string name;
    std::string url;
    long code;
    long status;  // of the response handed back; 0 for none
    std::vector<std::string> set_cookie_fields;
    // The response's own URL and declared length, where checked.
    std::optional<std::string> response_url;
    long long content_length = -1;
    std::optional<std::string> location;  // its Location field, where checked
  };
  for (const Case& c : std::vector<Case>{
           {"a blank line after a 103", server.URL("/early"), NSURLErrorBadServerResponse, 0, {}},
           {"a blank line after a 100 that follows a followed redirection",
            server.URL("/moved"),
            NSURLErrorBadServerResponse,
            302,
            {"moved=1"},
            server.URL("/moved"),
            0},
           {"a redirection to another scheme: the 302 of the URL that answered it",
            server.URL("/moved-to-ftp"),
            NSURLErrorUnsupportedURL,
            302,
            {"moved=1"},
            server.URL("/moved-to-ftp"),
            0,
            "ftp://127.0.0.1/x"},
           {"a scheme libcurl does not speak",
            "ftp://127.0.0.1/x",
            NSURLErrorUnsupportedURL,
            0,
            {}},
           {"a blank line after a 100, two followed redirections on: the second one",
            server.URL("/moved-twice"),
            NSURLErrorBadServerResponse,
            302,
            {"moved=1"},
            server.URL("/moved"),
            0,
            "/continue"},
           {"a blank line after a 100 with fields and a 103 that follow a followed redirection",
            server.URL("/moved-to-interims"),
            NSURLErrorBadServerResponse,
            302,
            {"moved=1"},
            server.URL("/moved-to-interims"),
            0,
            "/interims"},
           {"a 101 not asked for, and bytes",
            server.URL("/switch"),
            NSURLErrorBadServerResponse,
            0,
            {}},
           {"a 101 not asked for after a followed redirection",
            server.URL("/moved-to-switch"),
            NSURLErrorBadServerResponse,
            302,
            {"moved=1"},
            server.URL("/moved-to-switch"),
            0,
            "/switch"},
           {"a 101 not asked for after a 103",
            server.URL("/early-switch"),
            NSURLErrorBadServerResponse,
            0,
            {}},
       }) {
    SCOPED_TRACE(c.name);
    Outcome outcome = Download(c.url);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.location.empty());
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->code(), c.code);
    if (c.status == 0) {
      EXPECT_EQ(outcome.response, nullptr);
      continue;
    }
    auto http = std::dynamic_pointer_cast<NSHTTPURLResponse>(outcome.response);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->statusCode(), c.status);
    EXPECT_EQ(http->allSetCookieFields(), c.set_cookie_fields);
    EXPECT_EQ(http->valueForHTTPHeaderField("X-Interim"), std::nullopt);
    EXPECT_EQ(http->valueForHTTPHeaderField("Upgrade"), std::nullopt);
    if (c.response_url.has_value()) {
      EXPECT_EQ(http->URL(), *c.response_url);
      EXPECT_EQ(http->expectedContentLength(), c.content_length);
    }
    if (c.location.has_value()) {
      EXPECT_EQ(http->valueForHTTPHeaderField("Location"), c.location);
    }
  }
  // No download file stays behind, also of the bytes after a 101.
  EXPECT_TRUE(std::filesystem::is_empty(directory_ / "tmp"));
}

// A transfer that ends after an interim response, with nothing after it, fails as the transfer
// did: the reply was not refused, so it is no bad server response. A 101 the request did not
// ask for is refused whatever follows it, a close or silence too; the caller's cancel stays one.
TEST_F(NSURLSessionTest, AnInterimResponseThenNothingFailsAsItsTransferDidUnlessItSwitched) {
  LocalHttpServer server;
  struct Case {
    std::string name;
    std::string interim;
    double timeout;
    bool cancel_once_read;  // the test cancels the task once the interim response is read
    bool stay_open;
    long code;
  };
  const std::string continue_header = "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n";
  const std::string early_header = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
  for (const Case& c : std::vector<Case>{
           {"a 100, then silence past the time-out", continue_header, 1.0, false, true,
            NSURLErrorTimedOut},
           {"a 103, then silence past the time-out", early_header, 1.0, false, true,
            NSURLErrorTimedOut},
           {"a 100, then silence until a cancel", continue_header, 60, true, true,
            NSURLErrorCancelled},
           {"a 103, then silence until a cancel", early_header, 60, true, true,
            NSURLErrorCancelled},
           {"a 100, then a closed connection", continue_header, 60, false, false,
            NSURLErrorNetworkConnectionLost},
           {"a 103, then a closed connection", early_header, 60, false, false,
            NSURLErrorNetworkConnectionLost},
           {"a 101 not asked for, then silence past the time-out", kUnaskedSwitch, 1.0, false, true,
            NSURLErrorBadServerResponse},
           {"a 101 not asked for, then silence until a cancel", kUnaskedSwitch, 60, true, true,
            NSURLErrorCancelled},
           {"a 101 not asked for, then a closed connection", kUnaskedSwitch, 60, false, false,
            NSURLErrorBadServerResponse},
       }) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    auto task = session_->downloadTaskWithRequest(
        NSURLRequest::requestWithURL(server.URL("/interim"), NSURLRequestUseProtocolCachePolicy,
                                     c.timeout),
        Recorder(&outcome));
    LocalHttpServer::Reply reply{.raw = c.interim, .stay_open = c.stay_open};
    if (c.cancel_once_read) reply.once_read = [task] { task->cancel(); };
    server.Script("/interim", std::move(reply));
    task->resume();
    WaitFor(&outcome);
    server.Script("/interim", {});  // lets go of the task
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.location.empty());
    EXPECT_EQ(outcome.response, nullptr);
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->code(), c.code);
  }
  EXPECT_TRUE(std::filesystem::is_empty(directory_ / "tmp"));
}

}  // namespace

// Each pointer and function the URL-loading layer's calls take, one row each: a null is refused
// at the call, naming the call and the parameter, before anything is made or sent, or it has its
// meaning and the call works with it. After every row the session still downloads.
TEST_F(NSURLSessionTest, NullArgumentsAreRefusedAtTheCallOrHaveTheirMeaning) {
  LocalHttpServer server({{"/a", {200, "body"}}});
  const auto request = NSURLRequest::requestWithURL(server.URL("/a"));
  // Runs a task whose completion is empty to its end: once the transfer thread has let go of the
  // task its completion's block is queued, and once the queue is idle that block has run.
  auto run_unheard = [](const std::shared_ptr<NSURLSessionTask>& task, NSOperationQueue& queue) {
    task->resume();
    WaitWithin("the transfer to let go of the task", [&] {
      while (task.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    WaitWithin("the delegate queue", [&] { queue.waitUntilAllOperationsAreFinished(); });
    EXPECT_EQ(task->state(), NSURLSessionTaskStateCompleted);
    EXPECT_EQ(task->error(), nullptr);
    auto http = std::dynamic_pointer_cast<NSHTTPURLResponse>(task->response());
    EXPECT_EQ(http != nullptr ? http->statusCode() : 0, 200);
  };
  // A transfer is performed once: one for each refusal, which leaves it to perform.
  platform::foundation::CurlTransfer transfer(server.URL("/a"), 60);
  platform::foundation::CurlTransfer other_transfer(server.URL("/a"), 60);
  auto performs = [](platform::foundation::CurlTransfer& transfer) {
    std::string body;
    auto result = transfer.Perform(
        [&body](const char* data, size_t size) {
          body.append(data, size);
          return true;
        },
        [] { return false; });
    EXPECT_EQ(result.code, CURLE_OK);
    EXPECT_EQ(body, "body");
  };
  struct Row {
    std::string name;
    std::string refusal;  // what the call throws; empty where the null is allowed
    std::function<void()> call;
    std::function<void()> then = [] {};  // after a refusal: what was refused still works
  };
  const std::vector<Row> rows = {
      {"downloadTaskWithRequest: a null request",
       "NSURLSession::downloadTaskWithRequest: request must not be null",
       [&] { session_->downloadTaskWithRequest(nullptr, {}); }},
      {"a download task's constructor: a null session",
       "NSURLSessionDownloadTask::NSURLSessionDownloadTask: session must not be null",
       [&] { NSURLSessionDownloadTask task(nullptr, request, {}); }},
      {"a download task's constructor: a null request",
       "NSURLSessionDownloadTask::NSURLSessionDownloadTask: request must not be null",
       [&] { NSURLSessionDownloadTask task(session_, nullptr, {}); }},
      {"downloadTaskWithURL: an empty completion runs unheard", "",
       [&] { run_unheard(session_->downloadTaskWithURL(server.URL("/a"), {}), *queue_); }},
      {"downloadTaskWithRequest: an empty completion runs unheard", "",
       [&] { run_unheard(session_->downloadTaskWithRequest(request, nullptr), *queue_); }},
      {"a download task's constructor: an empty completion runs unheard", "",
       [&] {
         run_unheard(std::make_shared<NSURLSessionDownloadTask>(session_, request, nullptr),
                     *queue_);
       }},
      {"sessionWithConfiguration: the default configuration, no delegate, a queue of its own", "",
       [&] {
         auto session = NSURLSession::sessionWithConfiguration(nullptr, nullptr, nullptr);
         ASSERT_NE(session->delegateQueue(), nullptr);
         EXPECT_EQ(session->delegate(), nullptr);
         EXPECT_EQ(session->configuration().timeoutIntervalForRequest(), 60.0);
         run_unheard(session->downloadTaskWithRequest(request, nullptr), *session->delegateQueue());
       }},
      {"the session's constructor: a queue of its own", "",
       [&] {
         NSURLSession session(NSURLSessionConfiguration(), nullptr, nullptr);
         EXPECT_NE(session.delegateQueue(), nullptr);
       }},
      {"CurlTransfer::Perform: an empty body sink", "CurlTransfer::Perform: body must not be empty",
       [&] { transfer.Perform({}, [] { return false; }); }, [&] { performs(transfer); }},
      {"CurlTransfer::Perform: an empty cancel check",
       "CurlTransfer::Perform: cancelled must not be empty",
       [&] { other_transfer.Perform([](const char*, size_t) { return true; }, {}); },
       [&] { performs(other_transfer); }},
      {"PercentEncode: a null test of the bytes to keep", "PercentEncode: keep must not be null",
       [] { platform::foundation::internal::PercentEncode("a b", nullptr); },
       [] {
         EXPECT_EQ(platform::foundation::internal::PercentEncode(
                       "a b", [](unsigned char c) { return c != ' '; }),
                   "a%20b");
       }},
      {"getResourceValue and setResourceValue: no value, no error handed back", "",
       [&] {
         auto folder = NSURL::fileURLWithPath(directory_.string(), true);
         EXPECT_TRUE(folder->getResourceValue(nullptr, NSURLIsDirectoryKey, nullptr));
         EXPECT_FALSE(folder->URLByAppendingPathComponent("missing")->getResourceValue(
             nullptr, NSURLIsDirectoryKey, nullptr));
         EXPECT_FALSE(NSURL::URLWithString(server.URL("/a"))
                          ->setResourceValue(true, NSURLIsExcludedFromBackupKey, nullptr));
       }},
      {"a cookie's constructor: no expiry date lasts for the session", "",
       [] { EXPECT_TRUE(NSHTTPCookie("a", "1", "h.test", "/", false, false).isSessionOnly()); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RefusalSendingNothing(server, row.call), row.refusal);
    if (!row.refusal.empty()) row.then();
    Outcome outcome = Download(server.URL("/a"));
    EXPECT_EQ(outcome.error, nullptr);
    EXPECT_EQ(outcome.content, "body");
  }
  EXPECT_TRUE(std::filesystem::is_empty(directory_ / "tmp"));
}

// --- Partial files and the end of a process ------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// A 200 whose header promises 32 MiB and whose first 4 KiB arrive at once; the rest never comes,
// and the connection stays open: a download that stays under way with a partial file.
LocalHttpServer::Reply EndlessReply() {
  return {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 33554432\r\n\r\n" + std::string(4096, 'p'),
          .stay_open = true};
}

// The names of the files in `folder`; of the partial files only when `partial_only`.
std::set<std::string> FileNames(const fs::path& folder, bool partial_only = false) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (!partial_only || name.rfind("CFNetworkDownload_", 0) == 0) names.insert(name);
  }
  return names;
}

struct ChildProcess {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// Starts the test's child program (ns_url_session_child_main.cc) with its stdout on a pipe.
ChildProcess StartChild(const fs::path& root, const std::string& end,
                        const std::vector<std::string>& urls = {}) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<std::string> args = {QM_URL_SESSION_CHILD, root.string(), end};
    args.insert(args.end(), urls.begin(), urls.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  return {pid, fdopen(fds[0], "r")};
}

// The first line the child prints ("ready\n"), or "" when it ends without one.
std::string ReadLine(ChildProcess& child) {
  char line[64] = {};
  WaitWithin("the child's line", [&] {
    if (std::fgets(line, sizeof(line), child.out) == nullptr) line[0] = '\0';
  });
  return line;
}

// The child's wait status once it has ended.
int AwaitEnd(ChildProcess& child) {
  int status = 0;
  WaitWithin("the child to end", [&] { EXPECT_EQ(waitpid(child.pid, &status, 0), child.pid); });
  if (child.out != nullptr) std::fclose(child.out);
  child.out = nullptr;
  return status;
}

struct EndCase {
  std::string name;
  std::string end;  // how the child ends (see ns_url_session_child_main.cc)
  std::vector<std::string> paths;
  size_t left;                    // partial files the end leaves, for the next session to remove
  std::vector<std::string> late;  // the lines the child prints after "ready" (as it ends)
};

// A process that ends normally while it downloads leaves no partial file: not of a transfer
// under way, nor of a finished download whose completion had not begun; such a completion, run
// after all, gets no file and a cancellation. Only a completion that runs as the process ends
// keeps its file, which the next URL session removes. A forked child's exit() leaves its
// parent's files alone. The files go once the queues that stop at exit have stopped: a block of
// such a queue that still runs as the end begins finds them.
TEST_F(NSURLSessionTest, ANormalEndRemovesThePartialFiles) {
  LocalHttpServer server({{"/endless", EndlessReply()}, {"/small", {200, "small"}}});
  const std::vector<std::string> three = {"/endless", "/endless", "/endless"};
  const std::vector<EndCase> cases = {
      {"a return from main while three downloads run", "return", three, 0},
      {"exit() while three downloads run", "exit", three, 0},
      {"a return before a finished download's completion began", "queued", {"/small"}, 0},
      {"a return while a completion holds its file", "handed", {"/small"}, 1},
      {"a return before finished downloads' completions began, which run after the clean-up",
       "late",
       {"/small", "/small"},
       0,
       {"completion: no file, error -999\n", "completion: no file, error -999\n"}},
      {"a forked child's exit() while three downloads run, then a return", "forked", three, 0},
      {"a return while a block of a queue that stops at exit runs: the files go after the stop",
       "stopping",
       three,
       0,
       {"at the stop: 3 partial files\n"}},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::foundation::ScopedTestFolder root;
    std::vector<std::string> urls;
    for (const std::string& path : c.paths) urls.push_back(server.URL(path));
    ChildProcess child = StartChild(root.path(), c.end, urls);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(ReadLine(child), "ready\n");
    for (const std::string& late : c.late) EXPECT_EQ(ReadLine(child), late);
    const int status = AwaitEnd(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see ns_url_session_child_main.cc";
    const fs::path tmp = root.Path("tmp");
    EXPECT_EQ(FileNames(tmp).size(), c.left);
    platform::foundation::SetSandboxRoot(root.path());
    NSURLSession::sessionWithConfiguration(nullptr);
    EXPECT_THAT(FileNames(tmp), ::testing::IsEmpty());
  }
  platform::foundation::SetSandboxRoot(directory_.string());
}

// The partial files of a killed process stay until a URL session starts, in another process,
// which removes them: also one that names a process whose id a later process was given, but not
// the file of a process that runs, nor any other file. A file names its process by id and by
// the time it started, so that a later process given the id is not taken for it. A cancelled
// download removes its partial file.
TEST_F(NSURLSessionTest, AKilledProcessesPartialFilesGoWhenTheNextSessionStarts) {
  LocalHttpServer server({{"/endless", EndlessReply()}});
  const fs::path tmp = directory_ / "tmp";
  const std::string url = server.URL("/endless");
  const uint64_t before_start = platform::foundation::BootClockTicks();
  ChildProcess killed = StartChild(directory_, "wait", {url, url, url});
  ASSERT_GT(killed.pid, 0);
  ASSERT_EQ(ReadLine(killed), "ready\n");
  const uint64_t after_start = platform::foundation::BootClockTicks();
  kill(killed.pid, SIGKILL);
  const int status = AwaitEnd(killed);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::set<std::string> left = FileNames(tmp, true);
  EXPECT_EQ(left.size(), 3u);
  for (const std::string& name : left) {
    long pid = 0;
    unsigned long long started = 0;
    ASSERT_EQ(std::sscanf(name.c_str(), "CFNetworkDownload_%ld-%llu_", &pid, &started), 2) << name;
    EXPECT_EQ(pid, killed.pid) << name;
    EXPECT_GE(started, before_start) << name;
    EXPECT_LE(started, after_start) << name;
  }

  // This process downloads meanwhile.
  Outcome running;
  auto task = session_->downloadTaskWithURL(url, Recorder(&running));
  task->resume();
  WaitWithin("this process's partial file", [&] {
    while (FileNames(tmp, true).size() < 4)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  std::set<std::string> own;
  for (const std::string& name : FileNames(tmp, true)) {
    if (left.count(name) == 0) own.insert(name);
  }
  ASSERT_EQ(own.size(), 1u);

  const auto started = platform::foundation::ProcessStartTicks(getpid());
  ASSERT_TRUE(started.has_value());
  const std::string reused = "CFNetworkDownload_" + std::to_string(getpid()) + "-" +
                             std::to_string(*started + 1) + "_Ab12Cd.tmp";
  const std::set<std::string> unrelated = {"notes.txt", "CFNetworkDownload_Ab12Cd.tmp",
                                           "CFNetworkDownload_1-2_Ab12Cd.zip",
                                           ".model.zip.0123456789ABCDEF0123456789ABCDEF-1-1.tmp"};
  for (const std::string& name : unrelated) std::ofstream(tmp / name) << "keep";
  std::ofstream(tmp / reused) << "left";
  // A folder is no partial file, whatever its name.
  const std::string folder = "CFNetworkDownload_1-2_Ab12Cd.tmp";
  fs::create_directory(tmp / folder);
  EXPECT_THAT(FileNames(tmp, true), ::testing::IsSupersetOf(left));

  ChildProcess next = StartChild(directory_, "session");
  ASSERT_GT(next.pid, 0);
  const int next_status = AwaitEnd(next);
  ASSERT_TRUE(WIFEXITED(next_status));
  EXPECT_EQ(WEXITSTATUS(next_status), 0);
  std::set<std::string> kept = unrelated;
  kept.insert(*own.begin());
  kept.insert(folder);
  EXPECT_EQ(FileNames(tmp), kept);

  task->cancel();
  WaitFor(&running);
  ASSERT_NE(running.error, nullptr);
  EXPECT_EQ(running.error->code(), NSURLErrorCancelled);
  kept.erase(*own.begin());
  EXPECT_EQ(FileNames(tmp), kept);
}

// A transfer that breaks after part of the body arrived removes its partial file.
TEST_F(NSURLSessionTest, ATransferBrokenMidBodyRemovesItsPartialFile) {
  LocalHttpServer server(
      {{"/cut",
        {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(4096, 'c')}}});
  Outcome outcome = Download(server.URL("/cut"));
  ASSERT_NE(outcome.error, nullptr);
  EXPECT_EQ(outcome.error->code(), NSURLErrorNetworkConnectionLost);
  EXPECT_TRUE(outcome.location.empty());
  EXPECT_TRUE(fs::is_empty(directory_ / "tmp"));
}

}  // namespace
