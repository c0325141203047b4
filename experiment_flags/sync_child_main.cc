// A process that runs one sync of a flag store whose roots it is given, after a barrier, on a
// work queue that stops when the process ends, as the store's does.
//
//   sync_child <default directory> <sandbox root> <service base URL> <barrier read fd> [end]
//
// Exit status: 0 a request was made, 1 the lock was held elsewhere (-11), 2 no request for
// another reason. With "end" it starts the sync, reads a second byte of the barrier and returns
// from main with 4, whatever the sync has come to.
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include "experiment_flags/dunsfell_syncer.h"
#include "experiment_flags/experiment_tokens.h"
#include "experiment_flags/marovic_error.h"
#include "platform/dispatch/stop_at_exit.h"
#include "platform/fetcher/http_fetcher.h"
#include "platform/foundation/sandbox.h"

namespace {

// The system clock with the uptime every process reads alike (CLOCK_BOOTTIME). The system
// clock's own uptime is the wall time less a boot time that each process works out for itself,
// which can differ by a millisecond between two processes started together, enough to make a
// fresh stamp of one look like a stamp from before a restart to the other.
class BootClock : public JQXSystemClock {
 public:
  int64_t uptimeMilliseconds() override {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "end")) return 3;
  ZQLMarovicUtil::setDefaultDirectory(NSURL::fileURLWithPath(argv[1], true));
  platform::foundation::SetSandboxRoot(argv[2]);
  platform::fetcher::SetHostMap({{kZQLDunsfellServiceHost, argv[3]}});
  const int barrier = std::atoi(argv[4]);
  char byte;
  (void)read(barrier, &byte, 1);

  auto queue = dispatch_queue_create("ZQLFlatFileMarovic", DISPATCH_QUEUE_SERIAL);
  platform::dispatch::StopAtExit(queue);
  auto syncer =
      ZQLDunsfellSyncer::initWithAccounts({}, nullptr, false, std::make_shared<BootClock>(),
                                          ZRBPseudonymousIDStore::init(), nullptr, false, queue);
  // Kept by the sync: it may outlive main.
  auto result = std::make_shared<std::promise<int>>();
  dispatch_async(queue, [syncer, result] {
    syncer->syncWithCallback(
        [result](bool attempted, const std::shared_ptr<NSError>& error, bool, auto) {
          if (attempted) return result->set_value(0);
          result->set_value(error && error->code() == ZQLMarovicErrorCodeLockHeldElsewhere ? 1 : 2);
        });
  });
  if (argc == 6) {
    (void)read(barrier, &byte, 1);
    return 4;
  }
  return result->get_future().get();
}
