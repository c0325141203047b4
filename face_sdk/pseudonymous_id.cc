#include "face_sdk/pseudonymous_id.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "platform/foundation/ns_data.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/ns_uuid.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/system_log.h"
#include "platform/objc/null_argument.h"
#include "platform/utility/format.h"

namespace {

constexpr char kFolder[] = "Brenvik/Ostrell/PseudonymousID";
constexpr char kFileName[] = "value.txt";
constexpr char kUuidKey[] = "uuid";
constexpr char kLastActivityKey[] = "lastActivity";

NSCodingDate CodingDate(const NSDate& date) {
  return NSCodingDate(std::chrono::duration_cast<NSCodingDate::duration>(
      std::chrono::duration<double>(date.timeIntervalSince1970())));
}

std::shared_ptr<NSDate> DateFromCoding(NSCodingDate date) {
  return NSDate::dateWithTimeIntervalSince1970(
      std::chrono::duration<double>(date.time_since_epoch()).count());
}

// Tells the system log when the identifier cannot be saved (a full disk, a folder that may not
// be written), once: a program that loads the identifier at every session would otherwise
// repeat the line. A later save that succeeds makes the next failure heard again.
void ReportSaved(bool saved, const std::string& path, const std::shared_ptr<NSError>& error) {
  static std::atomic<bool> failure_reported{false};
  if (saved) {
    failure_reported = false;
  } else if (!failure_reported.exchange(true)) {
    NSLog("%s", platform::utility::StringWithFormat(
                    "Unable to save the pseudonymous identifier to %@: %@", {path, error})
                    .c_str());
  }
}

// An exclusive advisory lock on a folder, held while the object lives, in this process and
// against every other one. Where the folder cannot be opened or the file system has no such
// locks, it holds none, and its owner goes on unguarded as it would alone.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder)
      : fd_(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) break;
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);  // lets the lock go
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  const int fd_;
};

}  // namespace

std::shared_ptr<QVXPseudonymousID> QVXPseudonymousID::init() {
  return std::make_shared<QVXPseudonymousID>(NSUUID::UUID()->UUIDString());
}

std::shared_ptr<QVXPseudonymousID> QVXPseudonymousID::initWithCoder(NSCoder* coder) {
  platform::objc::RequireArgument(coder, "QVXPseudonymousID::initWithCoder", "coder");
  auto uuid = coder->decodeObjectOfClass<std::string>(kUuidKey);
  auto last_activity = coder->decodeObjectOfClass<NSCodingDate>(kLastActivityKey);
  if (coder->error() != nullptr || !uuid.has_value()) return nullptr;
  auto id = std::make_shared<QVXPseudonymousID>(std::move(*uuid));
  if (last_activity.has_value()) id->setLastActivity(DateFromCoding(*last_activity));
  return id;
}

void QVXPseudonymousID::encodeWithCoder(NSCoder* coder) const {
  platform::objc::RequireArgument(coder, "QVXPseudonymousID::encodeWithCoder", "coder");
  coder->encodeObject(uuid_, kUuidKey);
  if (last_activity_ != nullptr) coder->encodeObject(CodingDate(*last_activity_), kLastActivityKey);
}

bool QVXPseudonymousID::isValid() const {
  if (last_activity_ == nullptr) return false;
  return NSDate::date()->timeIntervalSinceDate(*last_activity_) <=
         kQVXPseudonymousIDLifetimeSeconds;
}

std::optional<std::string> QVXPseudonymousIDStore::fileSavePath() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  auto folders =
      NSSearchPathForDirectoriesInDomains(NSApplicationSupportDirectory, NSUserDomainMask, true);
  if (folders.empty()) return std::nullopt;
  const std::string folder = folders.front() + "/" + kFolder;
  auto manager = NSFileManager::defaultManager();
  bool is_directory = false;
  if (!manager->fileExistsAtPath(folder, &is_directory) || !is_directory) {
    std::shared_ptr<NSError> error;
    if (!manager->createDirectoryAtPath(folder, true, {}, &error)) {
      NSLog("%s", platform::utility::StringWithFormat(
                      "Unable to create internal state storage: %@", {error})
                      .c_str());
      return std::nullopt;
    }
  }
  return folder + "/" + kFileName;
}

std::optional<std::string> QVXPseudonymousIDStore::loadPseudonymousID() {
  auto path = fileSavePath();
  if (!path.has_value() || path->empty()) return std::nullopt;

  // Copies of a program that start together all find the same file. Where it has expired or is
  // damaged, each would make an identifier of its own and replace the file with it, so the
  // copies answered different identifiers and all but the last one written were lost. The
  // read, the check and the write therefore run under a lock on the file's folder: the first
  // copy renews the file, and the others find the renewed one valid and keep it. The lock is on
  // the folder, not on the file, because every write replaces the file.
  FolderLock lock(path->substr(0, path->find_last_of('/')));
  // A missing file is created only where none exists, so that copies on a file system without
  // locks still agree on the first identifier: the first one to create it wins, and the others
  // go round once more to take the winner's identifier.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<QVXPseudonymousID> id;
    std::shared_ptr<NSError> error;
    auto bytes = NSDataWithContentsOfFile(*path, &error);
    if (bytes.has_value()) {
      // A file that is not an identifier archive counts as no file.
      id = NSKeyedUnarchiver::unarchivedObjectOfClass<QVXPseudonymousID>(*bytes, &error);
    }
    if (id == nullptr || !id->isValid()) id = QVXPseudonymousID::init();
    id->setLastActivity(NSDate::date());

    auto archive = NSKeyedArchiver::archivedDataWithRootObject(id, true, &error);
    if (!archive.has_value()) return std::nullopt;
    const bool create = !bytes.has_value() && attempt == 0;
    unsigned long options = NSDataWritingAtomic;
    if (create) options |= NSDataWritingWithoutOverwriting;
    if (NSDataWriteToFile(*archive, *path, options, &error)) {
      ReportSaved(true, *path, error);
      return id->uuid();
    }
    if (!create || error == nullptr || error->code() != NSFileWriteFileExistsError) {
      ReportSaved(false, *path, error);
      return std::nullopt;
    }
  }
}
