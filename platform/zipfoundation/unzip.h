#ifndef PLATFORM_ZIPFOUNDATION_UNZIP_H_
#define PLATFORM_ZIPFOUNDATION_UNZIP_H_

// Unpacking ZIP archives through a file manager, in the shape of the ZIP library the views
// use on the platform (an unzipItem extension of the file manager), over minizip.
//
//   std::shared_ptr<NSError> error;
//   if (!unzipItem(*NSFileManager::defaultManager(), *archive_url, *folder_url,
//                  /*skipCRC32=*/true, &error)) {
//     print("Extraction of ZIP archive failed with error:" + error->description());
//   }
//
// Every entry is checked before anything is written, and the archive is refused as a whole (nothing
// written) when an entry name is empty, absolute, contains a ".." component, a backslash or a NUL
// byte, is a symbolic link, would land outside the destination through a symbolic link already
// there (links that stay inside are followed, and their targets written), names the archive itself
// (an archive unpacked into its own folder), or names an item that already exists at the
// destination, and when the entries declare more than kZIPArchiveMaxUncompressedBytes together (too
// large). Then directories are made and files written below the destination folder, which is
// created when missing (also for an archive without entries, which unpacks to nothing). A directory
// entry makes its folder, empty or not; a file in its way fails the unpack with
// ZIPArchiveErrorWriteFailed. A file must unpack to exactly the size it declares, checksum checked
// or not: more or fewer bytes, like a stream that cannot be inflated, make the archive damaged.
// With skipCRC32 false a file whose checksum does not match fails the unpack too. Whenever the
// unpack fails while writing, every file and folder this call made is removed again; what was there
// before stays, in the destination and above it, dangling symbolic links too. A destination that
// cannot be reached or made (through a loop of symbolic links, a path too long for the system,
// below a folder that may not be entered, a dangling link) fails the unpack with
// ZIPArchiveErrorWriteFailed. Every error is an NSError of the domain ZIPArchiveErrorDomain, with a
// description that names the entry or the destination; no exception leaves the call. Thread-safe
// (no shared state).

#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/ns_error.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/ns_url.h"

extern const std::string ZIPArchiveErrorDomain;

enum ZIPArchiveError : long {
  ZIPArchiveErrorUnreadableArchive = 1,
  ZIPArchiveErrorInvalidEntryPath = 2,
  ZIPArchiveErrorSymbolicLinkEntry = 3,
  ZIPArchiveErrorEntryExists = 4,
  ZIPArchiveErrorInvalidCRC32 = 5,
  ZIPArchiveErrorWriteFailed = 6,
  ZIPArchiveErrorTooLarge = 7,
};

// The most bytes the entries of one archive may unpack to, together.
inline constexpr uint64_t kZIPArchiveMaxUncompressedBytes = uint64_t{512} << 20;

// `error` may be null (the failure is then only the false answer).
bool unzipItem(const NSFileManager& file_manager, const NSURL& source, const NSURL& destination,
               bool skipCRC32, std::shared_ptr<NSError>* error);

#endif  // PLATFORM_ZIPFOUNDATION_UNZIP_H_
