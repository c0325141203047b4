// A host of the usage log that ends while, or after, it uploads: for the uploader's exit tests.
//
//   uploader_exit_child --clean-up <call> <how> <directory> <server base>
//
// Arranges a clean-up first, then makes an uploader and a logger over <directory>, logs 20
// events, flushes, uploads to <server base>/log and calls exit(0). The clean-up makes <call>
// (cancelUpload, setServerURL, flush, TerminateApplication or upload) and prints "<call>
// returned"; an upload first prints how its handler was answered before the call returned. <how>
// is "handler" (an exit handler registered at the start of main) or "static" (the destructor of
// a static object made at the start of main): both run after the library's exit handler, which
// the uploader's making arms. With "early_stop", main calls StopQueuesForExit() itself and then
// the clean-up, before exit(0). With "before_return", main makes the call itself, in place of
// its own upload, just before it returns, while the upload's step (its request filter) holds the
// uploader's queue until the process's end has stopped it; a handler answered after the call
// returned prints "answered later: ..." as it is called.
//
//   uploader_exit_child --exit-awaiting-answer <directory> <server base>
//
// Logs 20 events, flushes, begins an upload and calls exit(0) as soon as a line arrives on
// standard input: the test sends it once the server has the request, whose answer it delays.
//
//   uploader_exit_child --exit-with-block-queued <directory> <server base> call|next|answer
//
// Logs 20 events, flushes, begins an upload and calls exit(0) while a block holds the uploader's
// queue until the process's end has stopped it, with a block of the upload queued behind it:
// "call": the upload's step holds the queue (in its request filter), and a second upload is asked
// for, its step queued behind the first; "next": the request filter queues the holding block and
// drops the request, so that the block that goes on with the run waits behind it; "answer": the
// request filter queues the holding block and lets the request go, so that the block that acts on
// its answer waits behind it. When the end waits for the block queued behind (and so stops
// nothing), the holding block gives the queue back kExitStopLimit / 4 after the end began. Each
// handler prints "upload <n> answered YES|NO, <error>".
//
//   uploader_exit_child --exit-during-step <directory> <server base> <other directory> keep|drop
//
// Logs 20 events, flushes, begins an upload and calls exit(0) once the upload's step is under
// way. The step (in its request filter) waits until the process's end has stopped the uploader's
// queue, then logs one event into <other directory>, flushes the log writer as an upload step
// does, prints "flushed" and lets the request go ("keep") or drops it ("drop": the run has
// nothing left to send). The upload's handler prints "upload answered YES|NO, <error>".
//
// Settings come from empty stores beside <directory>; every event is anonymous, of log source
// 700. Ends with status 2 on bad arguments, 3 when an upload that should start cannot.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "experiment_flags/fake_flags_test_util.h"
#include "experiment_flags/marovic_stub_test_util.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/exit_test_util.h"
#include "platform/dispatch/stop_at_exit.h"
#include "platform/foundation/sandbox.h"
#include "platform/uikit/ui_application.h"
#include "usage_base/pseudonymous_id_store.h"
#include "usage_base/system_clock.h"
#include "usage_log/log_writer.h"
#include "usage_log/trassen_logger.h"
#include "usage_log/trassen_uploader.h"

namespace {

std::string clean_up_call;
std::shared_ptr<JQXTrassenUploader> uploader;
// A queue of the uploader's stage registered after the uploader's own: the stop suspends a stage's
// queues in the order they were registered, so once this one counts as stopped, the uploader's
// queue is suspended for good too (its own block running now keeps it from counting as stopped).
dispatch_queue_t stopped_after_the_uploader;
std::string server_base;

// "YES|NO, <error domain> <code>" or "YES|NO, no error".
std::string AnswerText(bool success, const std::shared_ptr<NSError>& error) {
  return std::string(success ? "YES" : "NO") + ", " +
         (error == nullptr ? std::string("no error")
                           : error->domain() + " " + std::to_string(error->code()));
}

// Asks for an upload and prints how its handler was answered by the time the call returned; an
// answer that comes later is printed as it comes.
void UploadAndTellTheAnswer() {
  struct Answers {
    std::mutex mutex;
    int count = 0;
    std::string last;
    bool returned = false;
  };
  auto answers = std::make_shared<Answers>();
  const unsigned long tasks_before = platform::uikit::BackgroundTasksBegun();
  const std::thread::id caller = std::this_thread::get_id();
  uploader->uploadWithCompletionHandler([answers, caller](bool success,
                                                          const std::shared_ptr<NSError>& error) {
    std::lock_guard<std::mutex> lock(answers->mutex);
    ++answers->count;
    answers->last =
        AnswerText(success, error) +
        (std::this_thread::get_id() == caller ? ", on the calling thread" : ", on another thread");
    if (answers->returned) {
      std::printf("answered later: %s\n", answers->last.c_str());
      std::fflush(stdout);
    }
  });
  std::lock_guard<std::mutex> lock(answers->mutex);
  answers->returned = true;
  if (answers->count == 0) {
    // The call's step is under way on the uploader's queue, which begins tasks of its own.
    std::printf("not answered yet\n");
    return;
  }
  std::printf("answered %d time(s): %s; %lu task(s) begun\n", answers->count, answers->last.c_str(),
              platform::uikit::BackgroundTasksBegun() - tasks_before);
}

void CleanUp() {
  if (clean_up_call == "cancelUpload") {
    uploader->cancelUpload();
  } else if (clean_up_call == "setServerURL") {
    uploader->setServerURL(NSURL::URLWithString(server_base + "/other"),
                           NSURL::URLWithString(server_base + "/other/batch"));
  } else if (clean_up_call == "flush") {
    JQXLogWriter::sharedInstance()->flush();
  } else if (clean_up_call == "TerminateApplication") {
    platform::uikit::TerminateApplication();
  } else if (clean_up_call == "upload") {
    UploadAndTellTheAnswer();
  } else {
    return;
  }
  std::printf("%s returned\n", clean_up_call.c_str());
  std::fflush(stdout);
}

struct CleansUpWhenDestroyed {
  ~CleansUpWhenDestroyed() { CleanUp(); }
};

// An empty flag store that answers every registration and sync at once.
class AnsweringMarovic : public ZQLMarovicStub {
 public:
  using ZQLMarovicStub::registerPackage;
  using ZQLMarovicStub::syncExperimentsWithServer;
  void syncExperimentsWithServer(std::shared_ptr<ZQLMarovicAccountService>,
                                 SyncCallback callback) override {
    callback(true, nullptr);
  }
  void registerPackage(const std::string&, int64_t, const std::vector<int64_t>&,
                       const std::optional<std::string>&, ErrorCallback callback) override {
    callback(nullptr);
  }
};

void LogAndFlush(const std::shared_ptr<NSURL>& directory) {
  auto logger = JQXTrassenLogger::initWithLogSource(700, "", true, directory, {});
  for (int code = 1; code <= 20; ++code) {
    auto event = logger->newEvent();
    event->setEventCode(code);
    logger->log(event);
  }
  JQXLogWriter::sharedInstance()->flush();
}

// A step of the upload (its request filter) that tells when it has begun.
class SignalsItsStart : public JQXLogRequestFilter {
 public:
  bool AwaitStart() const {
    return dispatch_semaphore_wait(started_, dispatch_time(DISPATCH_TIME_NOW, 60 * NSEC_PER_SEC)) ==
           0;
  }

 protected:
  void Started() const { dispatch_semaphore_signal(started_); }

 private:
  const dispatch_semaphore_t started_ = dispatch_semaphore_create(0);
};

// A step of the upload that logs and flushes as the process ends.
class LogsWhenStopped : public SignalsItsStart {
 public:
  LogsWhenStopped(std::shared_ptr<NSURL> directory, bool drops)
      : directory_(std::move(directory)), drops_(drops) {}

  std::shared_ptr<LogRequest> filterLogRequest(std::shared_ptr<LogRequest> request) override {
    Started();
    while (!platform::dispatch::IsStoppedForExit(stopped_after_the_uploader)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto logger = JQXTrassenLogger::initWithLogSource(701, "", true, directory_, {});
    logger->log(logger->newEvent());
    JQXLogWriter::sharedInstance()->flush();
    std::printf("flushed\n");
    std::fflush(stdout);
    return drops_ ? nullptr : request;
  }

 private:
  const std::shared_ptr<NSURL> directory_;
  const bool drops_;
};

// Called in a block of the uploader's queue: holds the queue until the process's end has stopped
// it, so that a block queued behind this one never runs unless the end waits for it. While the
// end waits for such a block (HoldExitStop) it stops nothing: the queue is then given back a
// quarter of the end's limit after the end began, well before the end gives up waiting.
void HoldTheQueueUntilItStops() {
  platform::dispatch::testing::AwaitOrEnd([] { return platform::dispatch::ProcessIsEnding(); });
  const auto give_back = std::chrono::steady_clock::now() + platform::dispatch::kExitStopLimit / 4;
  while (!platform::dispatch::IsStoppedForExit(stopped_after_the_uploader) &&
         std::chrono::steady_clock::now() < give_back) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The request filter of --exit-with-block-queued (and of "before_return", as "call"); tells when
// the block that holds the queue has begun.
class HoldsTheQueueAtTheEnd : public SignalsItsStart {
 public:
  explicit HoldsTheQueueAtTheEnd(std::string behind) : behind_(std::move(behind)) {}

  std::shared_ptr<LogRequest> filterLogRequest(std::shared_ptr<LogRequest> request) override {
    if (behind_ == "call") {
      Started();
      HoldTheQueueUntilItStops();
      return request;
    }
    if (queued_) return request;
    queued_ = true;  // on the uploader's queue only
    dispatch_async(uploader->queue(), [this] {
      Started();
      HoldTheQueueUntilItStops();
    });
    return behind_ == "next" ? nullptr : request;
  }

 private:
  const std::string behind_;
  bool queued_ = false;
};

// A handler that prints "upload <number> answered YES|NO, <error>".
JQXTrassenUploaderCompletionHandler PrintsAnswer(int number) {
  return [number](bool success, const std::shared_ptr<NSError>& error) {
    std::printf("upload %d answered %s\n", number, AnswerText(success, error).c_str());
    std::fflush(stdout);
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool clean_up = mode == "--clean-up" && argc == 6;
  const bool awaiting_answer = mode == "--exit-awaiting-answer" && argc == 4;
  const std::string behind = mode == "--exit-with-block-queued" && argc == 5 ? argv[4] : "";
  const bool block_queued = behind == "call" || behind == "next" || behind == "answer";
  const bool during_step = mode == "--exit-during-step" && argc == 6 &&
                           (std::string(argv[5]) == "keep" || std::string(argv[5]) == "drop");
  if (!clean_up && !awaiting_answer && !block_queued && !during_step) return 2;
  const bool before_return = clean_up && std::string(argv[3]) == "before_return";
  std::shared_ptr<SignalsItsStart> step;
  if (during_step) {
    step = std::make_shared<LogsWhenStopped>(NSURL::fileURLWithPath(argv[4], true),
                                             std::string(argv[5]) == "drop");
    argc -= 2;
  } else if (block_queued) {
    step = std::make_shared<HoldsTheQueueAtTheEnd>(behind);
    --argc;
  } else if (before_return) {
    step = std::make_shared<HoldsTheQueueAtTheEnd>("call");
  }
  bool clean_up_after_stop = false;
  if (clean_up) {
    clean_up_call = argv[2];
    const std::string how = argv[3];
    if (how == "handler") {
      std::atexit(&CleanUp);
    } else if (how == "static") {
      static CleansUpWhenDestroyed cleans_up;
    } else if (how == "early_stop") {
      clean_up_after_stop = true;
    } else if (!before_return) {
      return 2;
    }
  }
  const std::string directory_path = argv[argc - 2];
  server_base = argv[argc - 1];
  auto directory = NSURL::fileURLWithPath(directory_path, true);
  auto beside = directory->URLByDeletingLastPathComponent();
  platform::foundation::SetSandboxRoot(beside->path() + "/child-sandbox");
  ZQLMarovicUtil::setDefaultDirectory(beside->URLByAppendingPathComponent("child-marovic", true));

  auto fake_flags = std::make_shared<FakeMarovicFlags>();
  uploader = JQXTrassenUploader::initWithAuthorizer(
      nullptr, std::nullopt, directory, NSURL::URLWithString(server_base + "/log"),
      NSURL::URLWithString(server_base + "/log/batch"), step, ZRBPseudonymousIDStore::init(),
      JQXSystemClock::systemClock(), std::make_shared<JQXNoOpLockProvider>(),
      JQXTrassenFlags::initWithMarovicFlags(fake_flags), std::make_shared<AnsweringMarovic>(),
      JQXTrassenLogger::initWithLogSource(103, "", true, directory, {}));
  stopped_after_the_uploader = dispatch_queue_create("stopped after the uploader", nullptr);
  platform::dispatch::StopAtExit(stopped_after_the_uploader, platform::dispatch::ExitStage::kFirst);
  LogAndFlush(directory);

  if (before_return) {
    CleanUp();
    return 0;
  }
  if (block_queued) {
    uploader->uploadWithCompletionHandler(PrintsAnswer(1));
    if (!step->AwaitStart()) return 3;
    if (behind == "call") uploader->uploadWithCompletionHandler(PrintsAnswer(2));
    std::exit(0);
  }
  dispatch_semaphore_t answered = dispatch_semaphore_create(0);
  uploader->uploadWithCompletionHandler(
      [answered, during_step](bool success, const std::shared_ptr<NSError>& error) {
        if (during_step) {
          std::printf("upload answered %s\n", AnswerText(success, error).c_str());
          std::fflush(stdout);
        }
        dispatch_semaphore_signal(answered);
      });
  if (during_step) {
    if (!step->AwaitStart()) return 3;
    std::exit(0);
  }
  if (awaiting_answer) {
    std::string line;
    std::getline(std::cin, line);
    std::exit(0);
  }
  if (dispatch_semaphore_wait(answered, dispatch_time(DISPATCH_TIME_NOW, 60 * NSEC_PER_SEC))) {
    return 3;
  }
  if (clean_up_after_stop) {
    platform::dispatch::StopQueuesForExit();
    CleanUp();
  }
  std::exit(0);
}
