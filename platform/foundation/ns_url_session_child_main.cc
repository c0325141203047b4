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
//   session    downloads nothing: makes a URL session and returns.
// Every wait is bounded: one that runs out ends the process with status 3.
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

// How many partial files of this process hold at least one byte.
int StartedPartialFiles() {
  const std::string prefix = "CFNetworkDownload_" + std::to_string(getpid()) + "-";
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(NSTemporaryDirectory(), error)) {
    std::error_code size_error;
    if (entry.path().filename().string().rfind(prefix, 0) == 0 && entry.file_size(size_error) > 0 &&
        !size_error) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <sandbox root> <end> [<url>...]\n", argv[0]);
    return 2;
  }
  platform::foundation::SetSandboxRoot(argv[1]);
  const std::string end = argv[2];
  // Kept until the process ends: a queue released as main returns would wait for its blocks.
  static auto* queue = new std::shared_ptr<NSOperationQueue>(NSOperationQueue::init());
  static auto* session = new std::shared_ptr<NSURLSession>(NSURLSession::sessionWithConfiguration(
      NSURLSessionConfiguration::defaultSessionConfiguration(), nullptr, *queue));
  static auto* tasks = new std::vector<std::shared_ptr<NSURLSessionDownloadTask>>();
  if (end == "session") return 0;

  auto holding = std::make_shared<std::atomic<bool>>(false);
  if (end == "queued") (*queue)->addOperationWithBlock([holding] { Hold(holding); });
  for (int i = 3; i < argc; ++i) {
    NSURLSessionDownloadCompletion completion;
    if (end == "handed") {
      completion = [holding](const std::string&, const std::shared_ptr<NSURLResponse>&,
                             const std::shared_ptr<NSError>&) { Hold(holding); };
    }
    tasks->push_back((*session)->downloadTaskWithURL(argv[i], completion));
    tasks->back()->resume();
  }
  if (end == "queued") {
    AwaitOrEnd([] {
      for (const auto& task : *tasks) {
        if (task->state() != NSURLSessionTaskStateCompleted) return false;
      }
      return true;
    });
  } else if (end == "handed") {
    AwaitOrEnd([&holding] { return holding->load(); });
  } else {
    AwaitOrEnd([argc] { return StartedPartialFiles() == argc - 3; });
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (end == "exit") std::exit(0);
  if (end == "wait") {
    std::this_thread::sleep_for(kLimit);
    return 3;
  }
  return 0;
}
