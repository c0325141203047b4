#include "experiment_flags/breakable_lock.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/saturating_arithmetic.h"
#include "experiment_flags/configuration.h"
#include "experiment_flags/experiment_tokens.h"
#include "experiment_flags/marovic_error.h"
#include "experiment_flags/zql_url.h"
#include "infra/log_multiplexer.h"
#include "platform/dispatch/stop_at_exit.h"
#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/ns_data.h"
#include "platform/foundation/ns_file_manager.h"

namespace {

std::vector<uint8_t> Bytes(const XVNBreakableLockData& stamp) {
  std::string text = stamp.SerializeAsString();
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Whether a holder's stamp `held` still keeps the lock at the uptime `now`.
bool LeaseRuns(int64_t held, int64_t now) {
  // Another application may have written any stamp: the sum saturates at the extremes.
  return held <= now && now <= base::SaturatingAdd(held, ZQLBreakableLock::kLeaseMilliseconds);
}

// A lock this process holds, as the exit handler needs it: copies, so that the handler touches
// no lock object, which a queue that did not stop in time may still use.
struct HeldLock {
  uint64_t ticket = 0;  // the holding object's
  std::string record;   // the bytes written to the lock file
  int64_t stamp = 0;
  std::shared_ptr<ZRBClock> clock;
  pid_t holder = 0;
};

// Never destroyed: the handler runs while static objects are destroyed.
struct HeldLocks {
  std::mutex mu;
  std::map<std::string, HeldLock> by_file;  // the latest lock taken for each file
  uint64_t last_ticket = 0;
  // The process that took a lock last: a forked child that took none returns from the handler
  // before it waits for the mutex, which a thread of its parent may have held at the fork.
  std::atomic<pid_t> owner{0};
};

HeldLocks& GetHeldLocks() {
  static HeldLocks* const locks = new HeldLocks;
  return *locks;
}

void ReleaseHeldLocksAtExit() {
  HeldLocks& locks = GetHeldLocks();
  const pid_t self = getpid();
  if (locks.owner.load() != self) return;
  // Runs after the queues' stop, so no step that uses a lock runs once its file is gone.
  std::map<std::string, HeldLock> held;
  {
    std::lock_guard<std::mutex> lock(locks.mu);
    held.swap(locks.by_file);
  }
  for (const auto& [file, entry] : held) {
    if (entry.holder != self) continue;
    // Once the lease is over, another process may break the lock at any moment.
    if (!LeaseRuns(entry.stamp, entry.clock->uptimeMilliseconds())) continue;
    const auto content = NSDataWithContentsOfFile(file, nullptr);
    if (content.has_value() && std::string(content->begin(), content->end()) == entry.record) {
      unlink(file.c_str());
    }
  }
}

}  // namespace

std::shared_ptr<ZQLBreakableLock> ZQLBreakableLock::initWithFile(std::shared_ptr<NSURL> file,
                                                                  std::shared_ptr<ZRBClock> clock) {
  platform::objc::RequireArgument(file, "ZQLBreakableLock::initWithFile", "file");
  platform::objc::RequireArgument(clock, "ZQLBreakableLock::initWithFile", "clock");
  return std::make_shared<ZQLBreakableLock>(std::move(file), std::move(clock));
}

bool ZQLBreakableLock::lockWithError(std::shared_ptr<NSError>* error) {
  NSAssert(lock_data_ == nullptr, "Already locked!");
  if (lock_data_ != nullptr) return ZQLMarovicError::error(error, ZQLMarovicErrorCodeLockMisuse);

  auto stamp = std::make_shared<XVNBreakableLockData>();
  const int64_t now = clock_->uptimeMilliseconds();
  stamp->set_lock_uptime_milliseconds(now);
  return Take(stamp, error);
}

bool ZQLBreakableLock::Take(const std::shared_ptr<XVNBreakableLockData>& stamp,
                            std::shared_ptr<NSError>* error) {
  auto manager = NSFileManager::defaultManager();
  std::shared_ptr<NSError> cause;
  auto temporary = temporaryFileWithError(&cause);
  if (temporary == nullptr || !NSDataWriteToURL(Bytes(*stamp), *temporary, 0, &cause)) {
    if (error != nullptr) *error = cause;
    return ZQLMarovicError::fileError(error);
  }
  // The folder made for this attempt goes with it, whatever happens below.
  auto replacement_folder = temporary->URLByDeletingLastPathComponent()
                                ->URLByDeletingLastPathComponent();
  struct FolderRemover {
    std::shared_ptr<NSURL> folder;
    ~FolderRemover() { NSFileManager::defaultManager()->removeItemAtURL(*folder, nullptr); }
  } remover{replacement_folder};

  if (manager->moveItemAtURL(*temporary, *file_, nullptr)) {
    Hold(stamp);
    return true;
  }
  if (!manager->removeItemAtURL(*temporary, nullptr)) {
    ZRB_LOG_MESSAGE(3, ZQLStandardZRBLogMetadata(), "Couldn't remove temporary file");
  }

  // The uptime now, not the stamp's: a competitor that stamped a moment after this object and
  // won the move must not look like a holder from before a restart.
  const int64_t now = clock_->uptimeMilliseconds();
  if (auto current = fileLockData()) {
    if (LeaseRuns(current->lock_uptime_milliseconds(), now)) {
      return ZQLMarovicError::error(error, ZQLMarovicErrorCodeLockHeldElsewhere);
    }
  }
  // No readable stamp, an expired one, or one from before a restart: break the lock.
  cause = nullptr;
  if (!NSDataWriteToURL(Bytes(*stamp), *file_, NSDataWritingAtomic, &cause)) {
    if (error != nullptr) *error = cause;
    return ZQLMarovicError::fileError(error);
  }
  Hold(stamp);
  return true;
}

void ZQLBreakableLock::Hold(std::shared_ptr<XVNBreakableLockData> stamp) {
  HeldLocks& locks = GetHeldLocks();
  {
    std::lock_guard<std::mutex> lock(locks.mu);
    exit_release_ticket_ = ++locks.last_ticket;
    locks.by_file[file_->path()] = {exit_release_ticket_, stamp->SerializeAsString(),
                                    stamp->lock_uptime_milliseconds(), clock_, getpid()};
    locks.owner.store(getpid());
  }
  // Once for the process: the entry is a copy that keeps its clock.
  platform::dispatch::RunAtExitAfterQueuesStop(&ReleaseHeldLocksAtExit);
  lock_data_ = std::move(stamp);
}

void ZQLBreakableLock::Forget() {
  HeldLocks& locks = GetHeldLocks();
  {
    std::lock_guard<std::mutex> lock(locks.mu);
    auto it = locks.by_file.find(file_->path());
    if (it != locks.by_file.end() && it->second.ticket == exit_release_ticket_) {
      locks.by_file.erase(it);
    }
  }
  lock_data_ = nullptr;
}

bool ZQLBreakableLock::haveLock() {
  if (lock_data_ == nullptr) return false;
  auto current = fileLockData();
  if (current != nullptr &&
      current->lock_uptime_milliseconds() == lock_data_->lock_uptime_milliseconds()) {
    return true;
  }
  Forget();
  return false;
}

void ZQLBreakableLock::unlock() {
  if (!haveLock()) return;
  std::shared_ptr<NSError> error;
  if (!NSFileManager::defaultManager()->removeItemAtURL(*file_, &error)) {
    ZRB_LOG_MESSAGE(3, ZQLStandardZRBLogMetadata(), "Could not delete lock file: %@", error);
  }
  Forget();
}

std::shared_ptr<XVNBreakableLockData> ZQLBreakableLock::fileLockData() {
  auto bytes = NSDataWithContentsOfURL(*file_, nullptr);
  if (!bytes.has_value()) return nullptr;
  auto record = std::make_shared<XVNBreakableLockData>();
  if (record->ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) return record;
  ZRB_LOG_MESSAGE(3, ZQLStandardZRBLogMetadata(), "Lock file corrupt. Error = %@",
                  ZQLSnapshot::parseError(*file_));
  std::shared_ptr<NSError> error;
  if (!NSFileManager::defaultManager()->removeItemAtURL(*file_, &error)) {
    ZRB_LOG_MESSAGE(3, ZQLStandardZRBLogMetadata(), "Could not delete corrupt lock file: %@",
                    error);
  }
  return nullptr;
}

std::shared_ptr<NSURL> ZQLBreakableLock::temporaryFileWithError(std::shared_ptr<NSError>* error) {
  auto manager = NSFileManager::defaultManager();
  auto folder = manager->URLForDirectory(NSItemReplacementDirectory, NSUserDomainMask, file_.get(),
                                         true, error);
  if (folder == nullptr) return nullptr;
  folder = folder->URLByAppendingPathComponent("marovic", true);
  if (!manager->createDirectoryAtURL(*folder, true, {}, error)) return nullptr;
  return folder->URLByAppendingPathComponent(ZQLMarovicUtil::uuid(), false);
}
