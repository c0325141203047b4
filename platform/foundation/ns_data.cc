/*
 * Reads and writes whole files as byte vectors or UTF-8 strings, with plain or atomic writes
 * chosen by option bits. An atomic write creates a uniquely named hidden temporary in the
 * destination's folder, writes and syncs it, renames it over the destination, then syncs the
 * folder. A process-wide fault hook, asked at each step, can stop the write there and leave the
 * temporary behind. RemoveStaleAtomicWriteTemporaries later finds such temporaries by name, reads
 * the writer's process id from the unique part, and deletes those whose writer is gone or that are
 * over an hour old.
 */
#include "platform/foundation/ns_data.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/foundation/file_system.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/ns_process_info.h"
#include "platform/foundation/process_liveness.h"

namespace platform::foundation {
namespace {

std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}

AtomicWriteFaultHook& Hook() {
  // Never destroyed, so writes made during exit can still consult it.
  static auto* hook = new AtomicWriteFaultHook();
  return *hook;
}

bool StopsAt(AtomicWriteStep step, const std::string& path) {
  // The hook is copied under the lock and called after the lock is released, so a hook may itself
  // call SetAtomicWriteFaultHook without deadlocking.
  AtomicWriteFaultHook hook;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    hook = Hook();
  }
  // An empty hook never stops a write.
  return hook && hook(step, path);
}

bool WriteBytes(int fd, const uint8_t* data, size_t size) {
  // write may accept fewer bytes than asked, so the loop continues from where it stopped. An
  // interrupted call is retried, and any other failure ends the write.
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::pair<std::string, std::string> SplitFolderAndName(const std::string& path) {
  size_t slash = path.rfind('/');
  // "notes.txt" splits into {".", "notes.txt"} and "/notes.txt" into {"/", "notes.txt"}, so the
  // folder is never empty.
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool WritePlain(const std::vector<uint8_t>& data, const std::string& path, bool exclusive,
                std::shared_ptr<NSError>* error) {
  // Exclusive mode relies on O_EXCL to fail when the file exists; otherwise an existing file is
  // truncated in place.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) {
    NSErrorAssign(error, internal::WriteError("write", path));
    return false;
  }
  bool written = WriteBytes(fd, data.data(), data.size());
  if (!written) NSErrorAssign(error, internal::WriteError("write", path));
  // A close failure is reported only when writing had succeeded, so the first error stays in the
  // out-parameter.
  if (close(fd) != 0 && written) {
    NSErrorAssign(error, internal::WriteError("write", path));
    written = false;
  }
  return written;
}

bool WriteAtomically(const std::vector<uint8_t>& data, const std::string& path, bool exclusive,
                     std::shared_ptr<NSError>* error) {
  auto [folder, name] = SplitFolderAndName(path);
  auto stopped = [&](AtomicWriteStep step, const std::string& temporary) {
    if (!StopsAt(step, temporary)) return false;
    // A stopped write is reported as an error that names the destination, not the temporary.
    NSErrorAssign(error, internal::FileError(NSFileWriteUnknownError, path, 0,
                                             "The write of \u201c" + path + "\u201d was stopped"));
    return true;
  };
  // The temporary name keeps at most 100 bytes of the destination's name, well inside the
  // file-name limit.
  std::string temporary;
  int fd = -1;
  // The temporary sits in the destination's folder, so the final rename stays within one file
  // system. A name clash retries with a fresh unique string; any other open failure ends the
  // write.
  do {
    temporary = folder + "/." + name.substr(0, 100) + "." +
                NSProcessInfo::processInfo()->globallyUniqueString() + ".tmp";
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EEXIST);
  if (fd < 0) {
    NSErrorAssign(error, internal::WriteError("write", path));
    return false;
  }
  // Used once the temporary exists: it records the error, closes the descriptor if still open, and
  // removes the temporary.
  auto fail = [&](const char* operation) {
    NSErrorAssign(error, internal::WriteError(operation, path));
    if (fd >= 0) close(fd);
    unlink(temporary.c_str());
    return false;
  };
  // A stop returns at once without removing the temporary, leaving it for
  // RemoveStaleAtomicWriteTemporaries.
  if (stopped(AtomicWriteStep::kTemporaryFileCreated, temporary)) return false;
  // Writing in two halves gives the hook a point where the temporary is only partly filled; for 5
  // bytes the halves are 2 and 3.
  size_t half = data.size() / 2;
  if (!WriteBytes(fd, data.data(), half)) return fail("write");
  if (stopped(AtomicWriteStep::kHalfWritten, temporary)) return false;
  if (!WriteBytes(fd, data.data() + half, data.size() - half)) return fail("write");
  if (stopped(AtomicWriteStep::kWritten, temporary)) return false;
  // The data is synced before the rename, so the destination never names a file whose contents are
  // not yet on disk.
  if (fsync(fd) != 0) return fail("flush");
  int closed = close(fd);
  // Marked closed so that fail does not close the descriptor a second time.
  fd = -1;
  if (closed != 0) return fail("write");
  if (stopped(AtomicWriteStep::kFlushed, temporary)) return false;
  int renamed =
      exclusive ? renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE)
                : rename(temporary.c_str(), path.c_str());
  if (renamed != 0) return fail("replace");
  if (stopped(AtomicWriteStep::kRenamed, path)) return false;
  // Syncing the folder makes the rename itself durable. A failure here is reported even though the
  // destination already holds the new data.
  int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0 || fsync(folder_fd) != 0) {
    NSErrorAssign(error, internal::WriteError("flush the folder of", path));
    if (folder_fd >= 0) close(folder_fd);
    return false;
  }
  close(folder_fd);
  return !stopped(AtomicWriteStep::kFolderFlushed, path);
}

// The process id inside the unique part "<32 hex digits>-<pid>-<hex>" of a temporary's name
// ".<name>.<unique>.tmp"; none for a name of another form.
std::optional<pid_t> TemporaryWriterProcess(const std::string& name) {
  constexpr std::string_view kSuffix = ".tmp";
  // The name must start with a dot, end in ".tmp" and leave room for at least one character in
  // between.
  if (name.size() < 2 + kSuffix.size() || name[0] != '.' ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return std::nullopt;
  }
  const std::string stem = name.substr(0, name.size() - kSuffix.size());
  const size_t dot = stem.rfind('.');
  // For ".notes.txt.<unique>.tmp" the stem's last dot comes just before "<unique>". A stem whose
  // only dot is the leading one has no unique part.
  if (dot == 0 || dot == std::string::npos) return std::nullopt;
  return NSProcessInfo::processIdentifierOfGloballyUniqueString(
      std::string_view(stem).substr(dot + 1));
}

}  // namespace

int RemoveStaleAtomicWriteTemporaries(const std::string& folder, int depth) {
  constexpr auto kStaleAge = std::chrono::hours(1);
  int removed = 0;
  std::error_code ec;
  // A listing error ends the scan quietly, and the count covers only what was removed before it.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    std::error_code entry_ec;
    // Symbolic links to folders are not followed, and recursion stops once depth reaches zero, so
    // depth 0 scans only this folder.
    if (entry.is_directory(entry_ec) && !entry.is_symlink(entry_ec)) {
      if (depth > 0) removed += RemoveStaleAtomicWriteTemporaries(entry.path(), depth - 1);
      continue;
    }
    if (!entry.is_regular_file(entry_ec)) continue;
    std::optional<pid_t> writer = TemporaryWriterProcess(entry.path().filename());
    if (!writer.has_value()) continue;
    const bool writer_gone = ProcessGone(*writer);
    const auto modified = entry.last_write_time(entry_ec);
    // If the modification time cannot be read the file is not treated as old, and it is removed
    // only when its writer is gone.
    const bool old = !entry_ec && std::filesystem::file_time_type::clock::now() - modified > kStaleAge;
    // A failed unlink is not counted.
    if ((writer_gone || old) && unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

void SetAtomicWriteFaultHook(AtomicWriteFaultHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  Hook() = std::move(hook);
}

}  // namespace platform::foundation

std::optional<std::vector<uint8_t>> NSDataWithContentsOfFile(const std::string& path,
                                                             std::shared_ptr<NSError>* error) {
  auto bytes = NSFileManager::defaultManager()->contentsAtPath(path);
  if (!bytes.has_value())
    NSErrorAssign(error, platform::foundation::internal::ReadError("read", path));
  return bytes;
}

std::optional<std::vector<uint8_t>> NSDataWithContentsOfURL(const NSURL& url,
                                                            std::shared_ptr<NSError>* error) {
  if (!url.isFileURL()) {
    NSErrorAssign(error, platform::foundation::internal::FileError(
                             NSFileReadUnsupportedSchemeError, url.absoluteString(), 0,
                             "Not a file URL: " + url.absoluteString()));
    return std::nullopt;
  }
  return NSDataWithContentsOfFile(url.path(), error);
}

namespace {

bool IsValidUTF8(const std::vector<uint8_t>& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint8_t lead = bytes[i];
    // The lead byte fixes the length: below 0x80 is one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four. Anything else, including a stray continuation byte, is invalid.
    int length = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 0;
    if (length == 0 || i + length > bytes.size()) return false;
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. For
    // C3 A9 the code is (0x03 << 6) | 0x29 = 0xE9.
    uint32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (int k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms below each length's smallest value, values past the Unicode maximum,
    // and UTF-16 surrogate code points.
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += static_cast<size_t>(length);
  }
  return true;
}

}  // namespace

std::optional<std::string> NSStringWithContentsOfFile(const std::string& path,
                                                      std::shared_ptr<NSError>* error) {
  auto bytes = NSDataWithContentsOfFile(path, error);
  if (!bytes.has_value()) return std::nullopt;
  if (!IsValidUTF8(*bytes)) {
    NSErrorAssign(error, platform::foundation::internal::FileError(
                             NSFileReadInapplicableStringEncodingError, path, 0,
                             "The file \u201c" + path + "\u201d is not UTF-8 text"));
    return std::nullopt;
  }
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> NSStringWithContentsOfURL(const NSURL& url,
                                                     std::shared_ptr<NSError>* error) {
  if (!url.isFileURL()) {
    // Called only for its error, so a non-file URL gets the same unsupported-scheme error here as
    // when reading data.
    NSDataWithContentsOfURL(url, error);  // fills in the error
    return std::nullopt;
  }
  return NSStringWithContentsOfFile(url.path(), error);
}

bool NSDataWriteToFile(const std::vector<uint8_t>& data, const std::string& path,
                       unsigned long options, std::shared_ptr<NSError>* error) {
  // WithoutOverwriting applies to both kinds of write: O_EXCL for plain writes, a no-replace
  // rename for atomic ones.
  bool exclusive = (options & NSDataWritingWithoutOverwriting) != 0;
  if ((options & NSDataWritingAtomic) != 0) {
    return platform::foundation::WriteAtomically(data, path, exclusive, error);
  }
  return platform::foundation::WritePlain(data, path, exclusive, error);
}

bool NSDataWriteToURL(const std::vector<uint8_t>& data, const NSURL& url, unsigned long options,
                      std::shared_ptr<NSError>* error) {
  if (!url.isFileURL()) {
    NSErrorAssign(error, platform::foundation::internal::FileError(
                             NSFileWriteUnknownError, url.absoluteString(), 0,
                             "Not a file URL: " + url.absoluteString()));
    return false;
  }
  return NSDataWriteToFile(data, url.path(), options, error);
}

bool NSDataWriteToFile(const std::vector<uint8_t>& data, const std::string& path, bool atomically) {
  return NSDataWriteToFile(
      data, path, atomically ? static_cast<unsigned long>(NSDataWritingAtomic) : 0UL, nullptr);
}
