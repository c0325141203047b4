// The fixed layout of a usage-log directory and the small file operations that the log writer
// and the uploader share.
//
// A log directory D holds the uploader state D/"state", the uploader lock D/"uploader.lock" (only
// used for directories that several processes share) and one folder per log context with its
// log files. The default log directory is a base folder plus "JQXTrassenLogger"; the base is
// the folder given to setDefaultDirectory, else the maker's shared app-group container.
//
//   JQXTrassenFileUtility::setDefaultDirectory(caches->URLByAppendingPathComponent("JQXTrassenLogger"));
//   // .../JQXTrassenLogger/JQXTrassenLogger:
//   auto directory = JQXTrassenFileUtility::defaultLogDirectory();
//   if (JQXTrassenFileUtility::ensureLogDirectory(directory)) ...  // made and kept from backups
//
// Problems are logged at error level through the shared base logger and end in false or null.
//
// `JQXFileLock` lets one uploader at a time work on a shared directory: it holds an exclusive
// advisory lock (flock) on the lock file, taken without waiting, so a second lock on the same file
// fails, in this process or in another, until the first is unlocked:
//
//   auto lock = JQXFileLockProvider().makeUploaderLockForFile(*lockFile);
//   std::shared_ptr<NSError> error;
//   if (!lock->lock(&error)) return;   // error: kJQXTrassenErrorDomain, -2
//   ...
//   lock->unlock();
//
// Null arguments. Allowed: setDefaultDirectory(nullptr) (no base of our own: the app group's
// container), ensureLogDirectory(nullptr) (false, without a log line), a null context in
// JQXLogFile::initWithContext (a file found without its context) and a null URL there (null), and
// a null error out-parameter of lock(). Refused with std::invalid_argument naming the call and the
// parameter (platform/objc/null_argument.h): a null URL in the JQXLogFile and JQXFileLock
// constructors.
#ifndef USAGE_LOG_FILE_UTILITY_H_
#define USAGE_LOG_FILE_UTILITY_H_

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/ns_error.h"
#include "platform/foundation/ns_url.h"
#include "platform/objc/null_argument.h"
#include "usage_log/log_local.pb.h"

// The usage-logging library's error domain and codes.
inline constexpr char kJQXTrassenErrorDomain[] = "com.brenvik.trassen";
enum JQXTrassenErrorCode : long {
  JQXTrassenErrorCodeUploaderLockHeld = -2,
  JQXTrassenErrorCodeLogDirectory = -3,
  JQXTrassenErrorCodeBackgroundTaskRefused = -4,
};

class JQXTrassenFileUtility {
 public:
  static void setDefaultDirectory(std::shared_ptr<NSURL> url);
  // The base plus "JQXTrassenLogger". Null when there is no base (no directory set, no app-group
  // container): logged once per process, by the first call of this function that finds none,
  // also when earlier calls found one (a base that appears later does not re-arm it); never
  // asserted, so a host without the app group goes on.
  static std::shared_ptr<NSURL> defaultLogDirectory();
  // The same directory, or null without a word: for a caller whose failures are silent (events
  // of log source 327). It leaves the once of defaultLogDirectory unspent.
  static std::shared_ptr<NSURL> defaultLogDirectoryQuietly();
  // Creates the directory (with its parents) and marks it excluded from backups. False, after a
  // log line, when either fails; false without one for a URL that is not a file URL.
  static bool ensureLogDirectory(const std::shared_ptr<NSURL>& url);
  static std::shared_ptr<NSURL> uploaderStateFileInLogDirectory(const NSURL& directory);
  static std::shared_ptr<NSURL> uploaderLockFileInLogDirectory(const NSURL& directory);
  // The parsed state file; an empty state when it is missing or empty, and (logged) when it does
  // not parse.
  static std::unique_ptr<JQXUploaderState> uploaderStateInLogDirectory(const NSURL& directory);
  // The folder's entries, hidden ones included; none (logged) when it cannot be read.
  static std::optional<std::vector<std::shared_ptr<NSURL>>> directoryContents(const NSURL& url);

  // The name of a new log file: a globally unique string (ns_process_info.h). The file carries
  // it with ".tmp" while it is written, and keeps ".tmp" when it is closed late (log_writer.h).
  static std::string newLogFileName();
  // Whether `name` is a log file's: one newLogFileName gave, with or without ".tmp". Nothing else
  // in a context folder is: not its "context" file, not the hidden temporary of an atomic write
  // (".context.<unique>.tmp"), not a file someone else put there.
  static bool isLogFileName(const std::string& name);
  // Removes the hidden temporaries that atomic writes left in the directory (its state file's)
  // and in its context folders ("context" files') when their process no longer runs
  // (ns_data.h); a write another running process has under way keeps its temporary. The log
  // writer and the uploader call it when they start on a directory: nothing else removes them.
  static void removeStaleTemporariesInLogDirectory(const NSURL& directory);
};

// One log file found on disk, with its status taken when the object is made.
class JQXLogFile {
 public:
  // Null when the file's status cannot be read (it is gone).
  static std::shared_ptr<JQXLogFile> initWithContext(std::shared_ptr<const JQXLogContext> context,
                                                     std::shared_ptr<NSURL> url);

  const struct statx& statInfo() const { return stat_info_; }
  const std::shared_ptr<const JQXLogContext>& context() const { return context_; }
  const std::shared_ptr<NSURL>& url() const { return url_; }
  // The file's birth time in milliseconds since 1970; its modification time where the file
  // system reports no birth time.
  int64_t creationTimeMilliseconds() const;
  // The size in bytes, 0 when the recorded size is negative.
  uint64_t fileSize() const;

  JQXLogFile(std::shared_ptr<const JQXLogContext> context, std::shared_ptr<NSURL> url,
             const struct statx& info)
      : stat_info_(info),
        context_(std::move(context)),
        url_((platform::objc::RequireArgument(url, "JQXLogFile::JQXLogFile", "url"),
              std::move(url))) {}

 private:
  struct statx stat_info_;
  std::shared_ptr<const JQXLogContext> context_;
  std::shared_ptr<NSURL> url_;
};

class JQXUploaderLock {
 public:
  virtual ~JQXUploaderLock() = default;
  virtual bool lock(std::shared_ptr<NSError>* error) = 0;
  virtual void unlock() = 0;
};

class JQXUploaderLockProvider {
 public:
  virtual ~JQXUploaderLockProvider() = default;
  virtual std::shared_ptr<JQXUploaderLock> makeUploaderLockForFile(const NSURL& file) = 0;
};

class JQXFileLock : public JQXUploaderLock {
 public:
  explicit JQXFileLock(std::shared_ptr<NSURL> file)
      : file_((platform::objc::RequireArgument(file, "JQXFileLock::JQXFileLock", "file"),
               std::move(file))) {}
  ~JQXFileLock() override { unlock(); }

  // Opens (creating it with mode 0600) and locks the file without waiting. False with -2 when
  // another open file holds the lock. Locking again while held is a misuse that answers true.
  bool lock(std::shared_ptr<NSError>* error) override;
  void unlock() override;

  int fd() const { return fd_; }
  const std::shared_ptr<NSURL>& file() const { return file_; }

 private:
  int fd_ = -1;
  const std::shared_ptr<NSURL> file_;
};

class JQXNoOpLock : public JQXUploaderLock {
 public:
  bool lock(std::shared_ptr<NSError>*) override { return true; }
  void unlock() override {}
};

class JQXFileLockProvider : public JQXUploaderLockProvider {
 public:
  std::shared_ptr<JQXUploaderLock> makeUploaderLockForFile(const NSURL& file) override;
};

class JQXNoOpLockProvider : public JQXUploaderLockProvider {
 public:
  std::shared_ptr<JQXUploaderLock> makeUploaderLockForFile(const NSURL& file) override;
};

#endif  // USAGE_LOG_FILE_UTILITY_H_
