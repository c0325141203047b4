// A process that logs usage events for the log writer's durability tests.
//
//   log_writer_child <directory> <events> <batch> [<file size limit>]
//
// Logs events with codes 1, 2, ... through an anonymous logger of log source 700 into
// <directory>, in batches; after each batch it waits for the writer and prints one line
// "<events logged> <writes that failed>" to stdout. With a file size limit, SIGXFSZ is ignored
// and RLIMIT_FSIZE is set, so writes past the limit fail instead of killing the process.
// <events> 0 logs forever. Ends by closing the log files.
//
//   log_writer_child --exit-while-writing <directory> <events>
//
// Logs the events as above, all at once, and returns from main without waiting for the writer.
// An exit handler that runs after the writer's (as the destructors of static objects made before
// the writer do) prints "<bytes> <bytes>": the size of the files below <directory> as it starts,
// and again 300 ms later.
//
//   log_writer_child --exit-mid-lookup <directory> <events>
//
// Logs the events through a logger that is not anonymous, so that each write asks the shared flag
// store for experiment tokens, while the store's work queue is held up for 300 ms. Returns from
// main as soon as the first write is under way, which then waits for the store as the process
// ends. Standard error goes to standard output.
//
//   log_writer_child --wait-at-exit <directory> waiting|after
//
// Logs three events into <directory> and returns from main while the first is being written, held
// until the process's end has stopped the writer's queue; the other two wait behind it and never
// run. With "waiting", a thread of its own waits inside waitForQueueToFinish as main returns; with
// "after", an exit handler that runs after the writer's stop calls it. That handler prints
// "waitForQueueToFinish returned in time" when the call returned before the stop's limit
// (kExitStopLimit from main's return) ran out, "... returned late" when it returned later, and
// "... still waiting" when it had not returned ten seconds after main.
//
//   log_writer_child --hash-at-exit
//
// Hashes log contexts on a thread of its own and meanwhile returns from main, so that the
// process exits while a digest is being computed.
//
//   log_writer_child --killed-writing-context <directory>
//
// Logs one event into <directory> and is killed (SIGKILL, by itself) halfway through the atomic
// write of the new context's "context" file, as a kill from outside would stop it: its hidden
// temporary stays. Returns 0 only if no such write came.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "experiment_flags/experiment_tokens.h"
#include "experiment_flags/flat_file_marovic.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/exit_test_util.h"
#include "platform/dispatch/stop_at_exit.h"
#include "platform/foundation/ns_data.h"
#include "platform/foundation/sandbox.h"
#include "platform/utility/base_logger.h"
#include "usage_log/log_transformers.h"
#include "usage_log/log_writer.h"
#include "usage_log/trassen_logger.h"

namespace {

std::string exit_directory;

uintmax_t BytesBelow(const std::string& directory) {
  uintmax_t bytes = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error)) bytes += it->file_size(error);
  }
  return bytes;
}

// Tells when the writer first runs its transformers: a write is then under way.
class WriteStarted : public JQXTrassenLogTransformer {
 public:
  WriteStarted() : started_(dispatch_semaphore_create(0)) {}
  std::shared_ptr<JQXTrassenLogEvent> transform(
      std::shared_ptr<JQXTrassenLogEvent> event) override {
    dispatch_semaphore_signal(started_);
    return event;
  }
  bool Await() const {
    return dispatch_semaphore_wait(started_, dispatch_time(DISPATCH_TIME_NOW, 60 * NSEC_PER_SEC)) ==
           0;
  }

 private:
  const dispatch_semaphore_t started_;
};

void PrintBytesAtExit() {
  const uintmax_t first = BytesBelow(exit_directory);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("%ju %ju\n", first, BytesBelow(exit_directory));
}

// --wait-at-exit: a queue of the writer's stage registered after the writer's own. The stop
// suspends a stage's queues in the order they were registered, so once this one counts as stopped,
// the writer's queue is suspended for good too.
dispatch_queue_t stopped_after_the_writer;
std::shared_ptr<JQXLogWriter> waiting_writer;
bool call_at_exit = false;
std::chrono::steady_clock::time_point main_returned;
std::atomic<pid_t> waiter{0};
std::atomic<bool> wait_returned{false};
std::chrono::steady_clock::time_point wait_returned_at;  // set before wait_returned

void WaitForTheWriter() {
  waiting_writer->waitForQueueToFinish();
  wait_returned_at = std::chrono::steady_clock::now();
  wait_returned.store(true);
}

// Whether thread `tid` of this process sleeps: once it has said it enters a wait, it then sleeps
// inside that wait.
bool Sleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.compare(name_end, 4, ") S ") == 0;
}

// Holds the write under way until the process's end has stopped the writer's queue.
class HeldUntilTheWriterStops : public JQXTrassenLogTransformer {
 public:
  std::shared_ptr<JQXTrassenLogEvent> transform(
      std::shared_ptr<JQXTrassenLogEvent> event) override {
    dispatch_semaphore_signal(started_);
    platform::dispatch::testing::AwaitOrEnd(
        [] { return platform::dispatch::IsStoppedForExit(stopped_after_the_writer); });
    return event;
  }
  void AwaitStart() const { platform::dispatch::testing::AwaitOrEnd(started_); }

 private:
  const dispatch_semaphore_t started_ = dispatch_semaphore_create(0);
};

void TellHowTheWaitEnded() {
  if (call_at_exit) WaitForTheWriter();
  const auto give_up = main_returned + std::chrono::seconds(10);
  while (!wait_returned.load() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const char* how = !wait_returned.load() ? "still waiting"
                    : wait_returned_at < main_returned + platform::dispatch::kExitStopLimit
                        ? "returned in time"
                        : "returned late";
  std::printf("waitForQueueToFinish %s\n", how);
  std::fflush(stdout);
}

// --wait-at-exit <directory> waiting|after
int WaitAtExit(const std::string& directory_path, const std::string& when) {
  if (when != "waiting" && when != "after") return 2;
  call_at_exit = when == "after";
  // Registered before the writer's queue arms the stop, so that it runs after the stop.
  std::atexit(&TellHowTheWaitEnded);
  auto directory = NSURL::fileURLWithPath(directory_path, true);
  auto beside = directory->URLByDeletingLastPathComponent();
  platform::foundation::SetSandboxRoot(beside->path() + "/child-sandbox");
  ZQLMarovicUtil::setDefaultDirectory(beside->URLByAppendingPathComponent("child-marovic", true));
  waiting_writer = JQXLogWriter::sharedInstance();
  stopped_after_the_writer = platform::dispatch::testing::Serial("stopped after the writer");
  platform::dispatch::StopAtExit(stopped_after_the_writer, platform::dispatch::ExitStage::kSecond);
  auto held = std::make_shared<HeldUntilTheWriterStops>();
  auto logger = JQXTrassenLogger::initWithLogSource(700, "", true, directory, {held});
  for (int code = 1; code <= 3; ++code) {
    auto event = logger->newEvent();
    event->setEventCode(code);
    logger->log(event);
  }
  held->AwaitStart();
  if (!call_at_exit) {
    std::thread([] {
      waiter.store(gettid());
      WaitForTheWriter();
    }).detach();
    // Inside the wait, before the write under way can end.
    platform::dispatch::testing::AwaitOrEnd(
        [] { return waiter.load() != 0 && Sleeps(waiter.load()); });
  }
  main_returned = std::chrono::steady_clock::now();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--hash-at-exit") {
    std::thread([] {
      JQXLogContext context;
      context.set_log_source(static_cast<LogRequest_LogSource>(1));
      while (true) JQXLogContextHashForFilePath(context);
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--wait-at-exit") return WaitAtExit(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "--killed-writing-context") {
    auto directory = NSURL::fileURLWithPath(argv[2], true);
    auto beside = directory->URLByDeletingLastPathComponent();
    platform::foundation::SetSandboxRoot(beside->path() + "/child-sandbox");
    ZQLMarovicUtil::setDefaultDirectory(beside->URLByAppendingPathComponent("child-marovic", true));
    platform::foundation::SetAtomicWriteFaultHook(
        [](platform::foundation::AtomicWriteStep step, const std::string& temporary) {
          if (step == platform::foundation::AtomicWriteStep::kHalfWritten &&
              temporary.find("/.context.") != std::string::npos) {
            raise(SIGKILL);
          }
          return false;
        });
    auto logger = JQXTrassenLogger::initWithLogSource(700, "", true, directory, {});
    logger->log(logger->newEvent());
    JQXLogWriter::sharedInstance()->waitForQueueToFinish();
    return 0;
  }
  const bool exit_while_writing = argc == 4 && std::string(argv[1]) == "--exit-while-writing";
  const bool exit_mid_lookup = argc == 4 && std::string(argv[1]) == "--exit-mid-lookup";
  if (exit_mid_lookup) {
    dup2(1, 2);
    --argc;
    ++argv;
  } else if (exit_while_writing) {
    --argc;
    ++argv;
    exit_directory = argv[1];
    std::atexit(&PrintBytesAtExit);
  } else if (argc < 4) {
    return 2;
  }
  auto directory = NSURL::fileURLWithPath(argv[1], true);
  // Settings come from an empty flag store beside the log folder.
  auto beside = directory->URLByDeletingLastPathComponent();
  platform::foundation::SetSandboxRoot(beside->path() + "/child-sandbox");
  ZQLMarovicUtil::setDefaultDirectory(beside->URLByAppendingPathComponent("child-marovic", true));
  const long events = std::atol(argv[2]);
  if (exit_mid_lookup) {
    auto store = std::dynamic_pointer_cast<ZQLFlatFileMarovic>(ZQLMarovic::sharedInstance());
    if (store == nullptr) return 4;
    dispatch_async(store->workQueue(),
                   [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    auto started = std::make_shared<WriteStarted>();
    auto logger = JQXTrassenLogger::initWithLogSource(700, "", false, directory,
                                                      {started, JQXLogSampler::init()});
    for (long code = 1; code <= events; ++code) {
      auto event = logger->newEvent();
      event->setEventCode(static_cast<int32_t>(code));
      logger->log(event);
    }
    return started->Await() ? 0 : 5;
  }
  const long batch = exit_while_writing ? events : std::atol(argv[3]);
  if (argc > 4) {
    signal(SIGXFSZ, SIG_IGN);
    rlim_t limit = std::strtoull(argv[4], nullptr, 10);
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 3;
  }
  // Counts the writes the writer reports as failed.
  platform::utility::BaseLoggerCapture capture;

  auto logger = JQXTrassenLogger::initWithLogSource(700, "", true, directory, {});
  auto writer = JQXLogWriter::sharedInstance();
  long logged = 0;
  auto log_next = [&] {
    auto event = logger->newEvent();
    event->setEventCode(static_cast<int32_t>(++logged));
    event->setExtensionData(std::string(40, 'x'));
    logger->log(event);
  };
  if (exit_while_writing) {
    while (logged < events) log_next();
    return 0;
  }
  while (events == 0 || logged < events) {
    for (long i = 0; i < batch && (events == 0 || logged < events); ++i) log_next();
    writer->waitForQueueToFinish();
    long failed = 0;
    for (const auto& line : capture.lines()) {
      if (line.message.rfind("Could not write log", 0) == 0) ++failed;
    }
    std::printf("%ld %ld\n", logged, failed);
    std::fflush(stdout);
  }
  writer->flush();
  return 0;
}
