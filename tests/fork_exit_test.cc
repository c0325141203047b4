// Forked children that end with exit() while threads of their parent work with the library: the
// child's exit must never wait on a lock a parent thread held at the fork (the library's exit
// handler checks which process it runs in first, and the library adds no exit handlers as it
// works).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sanitizers.h"
#include "experiment_flags/breakable_lock.h"
#include "experiment_flags/fake_flags_test_util.h"
#include "experiment_flags/marovic_stub_test_util.h"
#include "gtest/gtest.h"
#include "platform/dispatch/stop_at_exit.h"
#include "platform/foundation/local_http_server.h"
#include "platform/foundation/ns_url_session.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/wait_within.h"
#include "usage_base/pseudonymous_id_store.h"
#include "usage_base/system_clock.h"
#include "usage_log/trassen_logger.h"
#include "usage_log/trassen_uploader.h"

// The process the tests run in; its forked children are the others.
const pid_t test_process = getpid();

// LeakSanitizer's hook, asked as a process ends (in builds with it; elsewhere nothing calls it).
// Its leak check stops every thread of the process it runs in, and in a child forked while other
// threads worked it can hang in what those threads held: the children leave it out, and the test
// process's own end is still checked.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name LeakSanitizer asks for
extern "C" __attribute__((used)) int __lsan_is_turned_off() {
  return getpid() != test_process ? 1 : 0;
}

namespace {

using platform::foundation::LocalHttpServer;
using platform::foundation::ScopedTestFolder;

constexpr int kWorkers = 3;
// A sanitizer's fork copies its large shadow mappings: fewer children there.
constexpr int kChildren = QM_ADDRESS_SANITIZER || QM_THREAD_SANITIZER ? 15 : 60;
// A child still alive this long after its fork counts as hung; its exit takes no time at all.
constexpr auto kHung = std::chrono::seconds(60);

// What the parent's threads do while it forks, each in a loop: one round.
struct Work {
  const char* name;
  std::function<void(const std::string& folder, const LocalHttpServer& server, int thread)> round;
};

void PrintTo(const Work& work, std::ostream* out) { *out << work.name; }

void RegisterAQueue(const std::string&, const LocalHttpServer&, int) {
  dispatch_queue_t queue = dispatch_queue_create("brief", DISPATCH_QUEUE_SERIAL);
  platform::dispatch::StopAtExit(queue);
  dispatch_async(queue, [] {});
}

void TakeALock(const std::string& folder, const LocalHttpServer&, int thread) {
  auto lock = ZQLBreakableLock::initWithFile(
      NSURL::fileURLWithPath(folder + "/lock" + std::to_string(thread) + ".pb"),
      JQXSystemClock::systemClock());
  if (lock->lockWithError(nullptr)) lock->unlock();
}

void Download(const std::string&, const LocalHttpServer& server, int) {
  auto done = dispatch_semaphore_create(0);
  NSURLSession::sharedSession()
      ->downloadTaskWithURL(
          server.URL("/kib"),
          [done](const std::string&, const std::shared_ptr<NSURLResponse>&,
                 const std::shared_ptr<NSError>&) { dispatch_semaphore_signal(done); })
      ->resume();
  dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, 60 * NSEC_PER_SEC));
}

void MakeAnUploader(const std::string& folder, const LocalHttpServer& server, int) {
  auto directory = NSURL::fileURLWithPath(folder + "/logs", true);
  std::make_shared<JQXTrassenUploader>(
      nullptr, JQXTrassenUploaderListeners{}, directory, NSURL::URLWithString(server.URL("/log")),
      NSURL::URLWithString(server.URL("/log/batch")), nullptr, ZRBPseudonymousIDStore::init(),
      JQXSystemClock::systemClock(), std::make_shared<JQXNoOpLockProvider>(),
      JQXTrassenFlags::initWithMarovicFlags(std::make_shared<FakeMarovicFlags>()),
      std::make_shared<ZQLMarovicStub>(),
      JQXTrassenLogger::initWithLogSource(103, "", true, directory, {}));
}

class ForkedChildExitTest : public ::testing::TestWithParam<Work> {};

TEST_P(ForkedChildExitTest, AChildThatCallsExitEndsWhileParentThreadsWork) {
  ScopedTestFolder folder;
  platform::foundation::SetSandboxRoot(folder.Path("sandbox"));
  LocalHttpServer server({{"/kib", {200, std::string(1024, 'k')}}});
  std::atomic<bool> working{true};
  std::vector<std::thread> workers;
  workers.reserve(kWorkers);
  for (int thread = 0; thread < kWorkers; ++thread) {
    workers.emplace_back([&, thread] {
      while (working.load()) GetParam().round(folder.path(), server, thread);
    });
  }
  int hung = 0;
  for (int i = 0; i < kChildren && hung == 0; ++i) {
    std::fflush(nullptr);  // the child's exit() flushes what it inherited
    const pid_t child = fork();
    if (child == 0) std::exit(0);
    ASSERT_GT(child, 0);
    const auto give_up = std::chrono::steady_clock::now() + kHung;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ++hung;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  working.store(false);
  platform::foundation::WaitWithin("the parent's threads", [&] {
    for (std::thread& worker : workers) worker.join();
  });
  EXPECT_EQ(hung, 0) << "of " << kChildren << " children";
}

INSTANTIATE_TEST_SUITE_P(
    WhileThreads, ForkedChildExitTest,
    ::testing::Values(Work{"RegisterQueues", &RegisterAQueue}, Work{"TakeLocks", &TakeALock},
                      Work{"Download", &Download}, Work{"MakeUploaders", &MakeAnUploader}),
    [](const ::testing::TestParamInfo<Work>& info) { return std::string(info.param.name); });

}  // namespace
