// A process that downloads for the URL session's tests, and ends while it does.
//
//   ns_url_session_child <sandbox root> <end> [<url>...]
//
// Downloads every <url> at once on a session of its own, over the sandbox at <sandbox root>,
// waits until each has written a byte to its partial file, prints "ready" on stdout and then
// ends as <end> says:
//   return     returns from main;
//   exit       calls exit(0);
//   wait       waits to be killed (and returns 3 after two minutes);
//   queued     (the downloads finish) returns once every task has completed while the session's
//              delegate queue is held, so that no completion has begun;
//   handed     (the downloads finish) returns while a completion runs and holds its file;
//   late       (the downloads finish) returns once every task has completed while the session's
//              delegate queue is held, and lets the completions run once the end has removed
//              the files: an exit handler waits for them and prints, one line for each, what
//              they got ("completion: no file, error -999"; see CompletionReport), or says
//              that the files were still there when it ran;
//   forked     forks a child that calls exit(0), then returns; ends with status 4 when the
//              child's end removed any partial file of this process;
//   stopping   returns while a block of a queue that stops at exit runs: once the end has begun,
//              it prints how many partial files there are then ("at the stop: 3 partial files");
//   session    downloads nothing: makes a URL session and returns.
// Every wait is bounded: one that runs out ends the process with status 3.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/stop_at_exit.h"
#include "platform/foundation/ns_url_session.h"
#include "platform/foundation/sandbox.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(120);

// Waits until `done` holds; ends the process with status 3 when it does not within kLimit.
template <typename Done>
void AwaitOrEnd(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) std::_Exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// How many partial files of this process there are; of those that hold at least one byte only
// when `started_only`.
int PartialFiles(bool started_only) {
  const std::string prefix = "CFNetworkDownload_" + std::to_string(getpid()) + "-";
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(NSTemporaryDirectory(), error)) {
    std::error_code size_error;
    if (entry.path().filename().string().rfind(prefix, 0) == 0 &&
        (!started_only || (entry.file_size(size_error) > 0 && !size_error))) {
      ++count;
    }
  }
  return count;
}

// Holds a queue's thread from the block that calls it; for ever, as the process ends meanwhile.
void Hold(const std::shared_ptr<std::atomic<bool>>& holding) {
  holding->store(true);
  std::this_thread::sleep_for(kLimit);
  std::_Exit(3);
}

// Holds a queue's thread from the block that calls it until `release` is set.
void HoldUntil(const std::atomic<bool>& release) {
  AwaitOrEnd([&release] { return release.load(); });
}

// What the completions of the "late" end got, one line each; never destroyed, as the exit
// handler reads them.
struct LateCompletions {
  std::atomic<bool> release{false};
  std::mutex mutex;
  std::vector<std::string> reports;
  size_t expected = 0;
};
LateCompletions& GetLateCompletions() {
  static auto* const late = new LateCompletions;
  return *late;
}

// "completion: <the file>, <the error>": the file is "no file", "its file" or "a removed file";
// the error its code or "no error".
std::string CompletionReport(const std::string& location, const std::shared_ptr<NSError>& error) {
  std::error_code exists_error;
  const std::string file = location.empty()                                  ? "no file"
                           : std::filesystem::exists(location, exists_error) ? "its file"
                                                                             : "a removed file";
  return "completion: " + file + ", " +
         (error == nullptr ? "no error" : "error " + std::to_string(error->code()));
}

// Runs after the exit handler that removes the partial files, as it was registered before the
// session was made: lets the completions run, and prints what they got.
void ReportLateCompletions() {
  LateCompletions& late = GetLateCompletions();
  if (PartialFiles(false) > 0) {
    std::printf("the partial files were still there at the end\n");
    std::fflush(stdout);
    return;
  }
  late.release.store(true);
  AwaitOrEnd([&late] {
    std::lock_guard<std::mutex> lock(late.mutex);
    return late.reports.size() == late.expected;
  });
  for (const std::string& report : late.reports) std::printf("%s\n", report.c_str());
  std::fflush(stdout);
}

// Set in a forked child of this program.
bool forked_child = false;

// Forks a child that calls exit(0) and waits for its end: true when this process's partial
// files are all still there then.
bool ForkedChildsExitLeavesTheFiles() {
  const int before = PartialFiles(false);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    forked_child = true;
    std::exit(0);
  }
  int status = 0;
  AwaitOrEnd([&] { return waitpid(child, &status, WNOHANG) == child; });
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && PartialFiles(false) == before;
}

}  // namespace

// LeakSanitizer's hook, asked as the process ends (in builds with it; elsewhere nothing calls
// it). A forked child has none of its parent's threads, whose stacks alone held some of what the
// transfers allocated: the child's leak check would report that, so it is left out; this
// program's own end is still checked.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name LeakSanitizer asks for
extern "C" __attribute__((used)) int __lsan_is_turned_off() { return forked_child ? 1 : 0; }

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <sandbox root> <end> [<url>...]\n", argv[0]);
    return 2;
  }
  platform::foundation::SetSandboxRoot(argv[1]);
  const std::string end = argv[2];
  // Before the session, and so before whatever the session arms for its end.
  if (end == "late") std::atexit(&ReportLateCompletions);
  // Kept until the process ends: a queue released as main returns would wait for its blocks.
  static auto* queue = new std::shared_ptr<NSOperationQueue>(NSOperationQueue::init());
  static auto* session = new std::shared_ptr<NSURLSession>(NSURLSession::sessionWithConfiguration(
      NSURLSessionConfiguration::defaultSessionConfiguration(), nullptr, *queue));
  static auto* tasks = new std::vector<std::shared_ptr<NSURLSessionDownloadTask>>();
  if (end == "session") return 0;
  if (end == "stopping") {
    // Registered before the downloads begin, as a queue of the host's that works with them is.
    static auto* const stopping =
        new dispatch_queue_t(dispatch_queue_create("stopping", DISPATCH_QUEUE_SERIAL));
    platform::dispatch::StopAtExit(*stopping);
    dispatch_async(*stopping, [] {
      AwaitOrEnd([] { return platform::dispatch::ProcessIsEnding(); });
      std::printf("at the stop: %d partial files\n", PartialFiles(false));
      std::fflush(stdout);
    });
  }
  if (end == "late") {
    GetLateCompletions().expected = static_cast<size_t>(argc - 3);
    (*queue)->addOperationWithBlock([] { HoldUntil(GetLateCompletions().release); });
  }

  auto holding = std::make_shared<std::atomic<bool>>(false);
  if (end == "queued") (*queue)->addOperationWithBlock([holding] { Hold(holding); });
  for (int i = 3; i < argc; ++i) {
    NSURLSessionDownloadCompletion completion;
    if (end == "handed") {
      completion = [holding](const std::string&, const std::shared_ptr<NSURLResponse>&,
                             const std::shared_ptr<NSError>&) { Hold(holding); };
    } else if (end == "late") {
      completion = [](const std::string& location, const std::shared_ptr<NSURLResponse>&,
                      const std::shared_ptr<NSError>& error) {
        LateCompletions& late = GetLateCompletions();
        std::lock_guard<std::mutex> lock(late.mutex);
        late.reports.push_back(CompletionReport(location, error));
      };
    }
    tasks->push_back((*session)->downloadTaskWithURL(argv[i], completion));
    tasks->back()->resume();
  }
  if (end == "queued" || end == "late") {
    AwaitOrEnd([] {
      for (const auto& task : *tasks) {
        if (task->state() != NSURLSessionTaskStateCompleted) return false;
      }
      return true;
    });
  } else if (end == "handed") {
    AwaitOrEnd([&holding] { return holding->load(); });
  } else {
    AwaitOrEnd([argc] { return PartialFiles(true) == argc - 3; });
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (end == "exit") std::exit(0);
  if (end == "forked" && !ForkedChildsExitLeavesTheFiles()) return 4;
  if (end == "wait") {
    std::this_thread::sleep_for(kLimit);
    return 3;
  }
  return 0;
}
