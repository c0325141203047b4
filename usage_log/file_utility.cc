/*
 * Implements the log-directory helpers, the log-file record and the uploader locks. The default
 * directory comes from a process-wide override behind a mutex, else from the shared app-group
 * container, and a missing base is logged once. ensureLogDirectory then creates the directory and
 * marks it excluded from backups. JQXLogFile keeps a file's statx status taken at creation.
 * JQXFileLock holds a non-blocking exclusive flock on a descriptor until unlock or destruction.
 */
#include "usage_log/file_utility.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <mutex>
#include <string_view>

#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/ns_data.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/ns_process_info.h"
#include "platform/utility/base_logger.h"
#include "usage_base/app_groups.h"

using platform::utility::LogError;

namespace {

// Guards only the read and the write of the override; the app-group lookup runs outside it.
std::mutex default_directory_mutex;
std::shared_ptr<NSURL>& DefaultDirectory() {
  // Allocated and never freed, so the override stays usable during static destruction at exit.
  static auto* directory = new std::shared_ptr<NSURL>;
  return *directory;
}
// Set by the lookup that found no base and logged it: every event of a host without the app
// group asks again. A lookup that finds a base, or looks quietly, leaves it alone.
std::atomic<bool> reported_missing_base{false};

}  // namespace

void JQXTrassenFileUtility::setDefaultDirectory(std::shared_ptr<NSURL> url) {
  std::lock_guard<std::mutex> lock(default_directory_mutex);
  DefaultDirectory() = std::move(url);
}

std::shared_ptr<NSURL> JQXTrassenFileUtility::defaultLogDirectory() {
  std::shared_ptr<NSURL> directory = defaultLogDirectoryQuietly();
  // Logged, not asserted: a host without the app group still runs.
  if (directory == nullptr && !reported_missing_base.exchange(true)) {
    LogError(__func__, "Trassen could not access Shared App Group: %@",
             {ZRBAppGroups::sharedAppGroupName()});
  }
  return directory;
}

std::shared_ptr<NSURL> JQXTrassenFileUtility::defaultLogDirectoryQuietly() {
  std::shared_ptr<NSURL> base;
  {
    std::lock_guard<std::mutex> lock(default_directory_mutex);
    // Copies the pointer under the lock, so a concurrent setDefaultDirectory cannot release the
    // URL while it is in use.
    base = DefaultDirectory();
  }
  // An override takes precedence; the app-group container is asked only when none is set.
  if (base == nullptr) base = zrb_brenvikSharedAppGroupContainer();
  if (base == nullptr) return nullptr;
  return base->URLByAppendingPathComponent("JQXTrassenLogger", true);
}

bool JQXTrassenFileUtility::ensureLogDirectory(const std::shared_ptr<NSURL>& url) {
  // Non-file URLs are refused before the disk is touched, so they produce no log line.
  if (url == nullptr || !url->isFileURL()) return false;
  std::shared_ptr<NSError> error;
  // With parents requested, an existing directory is accepted, so calling this again returns true.
  if (!NSFileManager::defaultManager()->createDirectoryAtURL(*url, true, {}, &error)) {
    LogError(__func__, "Failed to create Trassen log directory: %@", {error});
    return false;
  }
  std::any excluded;
  // The attribute is written only when it is unknown, not a bool, or false, so an already excluded
  // folder keeps its change time.
  bool known = url->getResourceValue(&excluded, NSURLIsExcludedFromBackupKey, nullptr);
  const bool* flag = std::any_cast<bool>(&excluded);
  if (!known || flag == nullptr || !*flag) {
    // Drops any error object from the creation step, so a failed set reports only its own error.
    error.reset();
    if (!url->setResourceValue(true, NSURLIsExcludedFromBackupKey, &error)) {
      LogError(__func__, "Failed to exclude Trassen log from backup: %@", {error});
      return false;
    }
  }
  return true;
}

std::shared_ptr<NSURL> JQXTrassenFileUtility::uploaderStateFileInLogDirectory(
    const NSURL& directory) {
  return directory.URLByAppendingPathComponent("state", false);
}

std::shared_ptr<NSURL> JQXTrassenFileUtility::uploaderLockFileInLogDirectory(
    const NSURL& directory) {
  return directory.URLByAppendingPathComponent("uploader.lock", false);
}

std::unique_ptr<JQXUploaderState> JQXTrassenFileUtility::uploaderStateInLogDirectory(
    const NSURL& directory) {
  auto state = std::make_unique<JQXUploaderState>();
  // A missing file gives no value and is handled like an empty one: a default state.
  auto bytes = NSDataWithContentsOfURL(*uploaderStateFileInLogDirectory(directory), nullptr);
  if (!bytes.has_value() || bytes->empty()) return state;
  if (!state->ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    LogError(__func__, "Could not read Trassen state file: %@",
             {"the bytes are not a JQXUploaderState"});
    // Returns a fresh state rather than the partly filled one, so no field from a file that failed
    // to parse is kept.
    return std::make_unique<JQXUploaderState>();
  }
  return state;
}

std::optional<std::vector<std::shared_ptr<NSURL>>> JQXTrassenFileUtility::directoryContents(
    const NSURL& url) {
  std::shared_ptr<NSError> error;
  auto entries = NSFileManager::defaultManager()->contentsOfDirectoryAtURL(url, 0, &error);
  // Returns the empty optional after logging, so callers can tell an unreadable folder from an
  // empty one.
  if (!entries.has_value()) {
    LogError(__func__, "Could not read contents of directory %@. Error: %@", {url, error});
  }
  return entries;
}

std::string JQXTrassenFileUtility::newLogFileName() {
  return NSProcessInfo::processInfo()->globallyUniqueString();
}

bool JQXTrassenFileUtility::isLogFileName(const std::string& name) {
  constexpr std::string_view kOpenSuffix = ".tmp";
  std::string_view stem = name;
  // Strips at most one ".tmp": "X.tmp" is checked as "X", and "X.tmp.tmp" as "X.tmp".
  if (stem.ends_with(kOpenSuffix)) stem.remove_suffix(kOpenSuffix.size());
  return NSProcessInfo::processIdentifierOfGloballyUniqueString(stem).has_value();
}

void JQXTrassenFileUtility::removeStaleTemporariesInLogDirectory(const NSURL& directory) {
  // D/"state" and D/<tier>/<context folder>/"context" are the files written atomically.
  constexpr int kContextFileDepth = 2;
  platform::foundation::RemoveStaleAtomicWriteTemporaries(directory.path(), kContextFileDepth);
}

// --- JQXLogFile ----------------------------------------------------------------------------------

std::shared_ptr<JQXLogFile> JQXLogFile::initWithContext(
    std::shared_ptr<const JQXLogContext> context, std::shared_ptr<NSURL> url) {
  if (url == nullptr) return nullptr;
  struct statx info {};
  // STATX_BTIME is requested but may not be filled, so creationTimeMilliseconds checks stx_mask. A
  // file that cannot be stat'ed, such as one already removed, gives null.
  if (statx(AT_FDCWD, url->path().c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    return nullptr;
  }
  return std::make_shared<JQXLogFile>(std::move(context), std::move(url), info);
}

int64_t JQXLogFile::creationTimeMilliseconds() const {
  const struct statx_timestamp& time =
      (stat_info_.stx_mask & STATX_BTIME) != 0 ? stat_info_.stx_btime : stat_info_.stx_mtime;
  // Example: tv_sec 2 and tv_nsec 750000000 give 2750; sub-millisecond nanoseconds are truncated.
  return time.tv_sec * 1000 + time.tv_nsec / 1000000;
}

uint64_t JQXLogFile::fileSize() const { return stat_info_.stx_size; }

// --- Locks ---------------------------------------------------------------------------------------

bool JQXFileLock::lock(std::shared_ptr<NSError>* error) {
  // A second open on the same object would conflict with its own flock, so relocking is asserted
  // and answered as held.
  if (fd_ != -1) {
    NSAssert(false, "Trassen uploader lock already locked.");
    return true;
  }
  // O_CLOEXEC keeps child processes from inheriting the descriptor, and with it the lock.
  int fd = open(file_->path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // LOCK_NB makes a held lock fail at once instead of waiting; the descriptor is closed so no
  // unlocked one is kept.
  if (fd != -1 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    fd = -1;
  }
  // A failed open and a held lock both reach this point and are reported with the same held-lock
  // code.
  if (fd == -1) {
    if (error != nullptr) {
      *error = NSError::errorWithDomain(kJQXTrassenErrorDomain, JQXTrassenErrorCodeUploaderLockHeld);
    }
    return false;
  }
  fd_ = fd;
  return true;
}

void JQXFileLock::unlock() {
  if (fd_ == -1) return;
  // Closing the descriptor releases the flock, so no LOCK_UN call is needed.
  close(fd_);
  fd_ = -1;
}

std::shared_ptr<JQXUploaderLock> JQXFileLockProvider::makeUploaderLockForFile(const NSURL& file) {
  // Builds a new file URL from the path for the lock to keep.
  return std::make_shared<JQXFileLock>(NSURL::fileURLWithPath(file.path()));
}

std::shared_ptr<JQXUploaderLock> JQXNoOpLockProvider::makeUploaderLockForFile(const NSURL&) {
  // Every lock and unlock on the no-op lock succeeds.
  return std::make_shared<JQXNoOpLock>();
}
