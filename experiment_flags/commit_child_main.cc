// A process that works on a flag store whose roots it is given: commits or registers packages.
//
//   commit_child <default directory> <sandbox root> loop          commits until killed, printing
//                                                                  the count after each commit
//   commit_child <default directory> <sandbox root> limit <bytes>  one commit under a file-size
//                                                                  limit; prints the error code
//                                                                  the committer got (0: none)
//   commit_child <default directory> <sandbox root> register <n>  queues the registration of
//                                                                  packages p1 .. pn and returns
//                                                                  from main at once
// In the last form an exit handler that runs after the store's (as the destructors of static
// objects made before the store do) prints "<entries> <entries>": the number of files and
// folders below the default directory's parent as it starts, and again 300 ms later.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "experiment_flags/fake_flags_test_util.h"
#include "experiment_flags/flat_file_marovic.h"
#include "platform/foundation/sandbox.h"
#include "usage_base/app_groups.h"

namespace {

std::string exit_folder;

long EntriesBelow(const std::string& folder) {
  long entries = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    ++entries;
  }
  return entries;
}

void PrintEntriesAtExit() {
  const long first = EntriesBelow(exit_folder);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("%ld %ld\n", first, EntriesBelow(exit_folder));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 3;
  ZQLMarovicUtil::setDefaultDirectory(NSURL::fileURLWithPath(argv[1], true));
  platform::foundation::SetSandboxRoot(argv[2]);
  const std::string mode = argv[3];
  if (mode == "limit") {
    if (argc < 5) return 3;
    signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = std::strtoull(argv[4], nullptr, 10);
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 4;
  }
  if (mode == "register") {
    exit_folder = std::filesystem::path(argv[1]).parent_path();
    std::atexit(&PrintEntriesAtExit);
  }
  auto clock = JQXSystemClock::systemClock();
  auto ids = ZRBPseudonymousIDStore::init();
  auto flags = std::make_shared<FakeMarovicFlags>();
  auto logger = std::make_shared<ZQLMarovicLoggerProtocol>();  // writes nothing
  auto store = ZQLFlatFileMarovic::initWithClock(clock, ids, logger, flags);
  if (mode == "register") {
    if (argc < 5) return 3;
    // The shared root is the group container beside the default directory.
    platform::foundation::SetAppGroupContainer(ZRBAppGroups::sharedAppGroupName(),
                                               exit_folder + "/group");
    for (long i = 1; i <= std::atol(argv[4]); ++i) {
      store->registerPackage("p" + std::to_string(i), {5}, std::nullopt, nullptr);
    }
    return 0;
  }

  for (long count = 1;; ++count) {
    std::promise<long> done;
    store->commitConfiguration("p", "", std::nullopt, [&](auto, std::shared_ptr<NSError> error) {
      done.set_value(error ? error->code() : 0);
      return true;
    });
    const long code = done.get_future().get();
    if (mode == "limit") {
      std::printf("%ld\n", code);
      return 0;
    }
    std::printf("%ld\n", count);
    std::fflush(stdout);
  }
}
