#include "platform/zipfoundation/unzip.h"

#include <errno.h>
#include <sys/stat.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

const std::string ZIPArchiveErrorDomain = "ZIPArchiveErrorDomain";

namespace {

namespace fs = std::filesystem;

constexpr unsigned kMadeByUnix = 3;
// As many symbolic links as one path may pass through before it counts as a loop.
constexpr int kMaxLinksFollowed = 40;

bool Fail(std::shared_ptr<NSError>* error, ZIPArchiveError code, const std::string& text) {
  if (error != nullptr) {
    *error =
        NSError::errorWithDomain(ZIPArchiveErrorDomain, code, {{NSLocalizedDescriptionKey, text}});
  }
  return false;
}

struct Entry {
  std::string name;
  fs::path target;  // where it is written, with the links already on disk followed
  bool directory = false;
  uint64_t size = 0;  // as declared
  uint32_t crc = 0;
};

// Closes the archive on every path.
struct Archive {
  explicit Archive(const std::string& path) : file(unzOpen64(path.c_str())) {}
  ~Archive() {
    if (file != nullptr) unzClose(file);
  }
  unzFile file;
};

// What the writing pass made, so that an archive refused half-way leaves nothing behind.
struct Written {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;  // in the order made

  void Remove() {
    std::error_code ec;
    for (const auto& file : files) fs::remove(file, ec);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) fs::remove(*it, ec);
  }
  // Makes `folder` and the folders missing above it, and notes each one this call made itself:
  // an item that was there before (a dangling symbolic link too) is never taken for one made here.
  bool MakeFolders(fs::path folder, std::error_code& ec) {
    while (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
    if (mkdir(folder.c_str(), 0755) == 0) {
      folders.push_back(folder);
      return true;
    }
    int cause = errno;
    if (cause == ENOENT && folder.has_relative_path() && folder.has_parent_path()) {
      if (!MakeFolders(folder.parent_path(), ec)) return false;
      if (mkdir(folder.c_str(), 0755) == 0) {
        folders.push_back(folder);
        return true;
      }
      cause = errno;
    }
    if (cause == EEXIST) {  // a folder, or a link to one, that may be used
      struct stat status {};
      if (stat(folder.c_str(), &status) != 0) {
        cause = errno;
      } else if (S_ISDIR(status.st_mode)) {
        return true;
      } else {
        cause = ENOTDIR;
      }
    }
    ec = std::error_code(cause, std::generic_category());
    return false;
  }
};

// minizip opens no archive whose end record starts at its first byte, yet that is exactly an
// archive without entries: the 22-byte end record alone (all counts, sizes and offsets zero),
// followed by as much comment as it declares.
bool IsEmptyArchive(const std::string& path) {
  constexpr size_t kEndRecordSize = 22;
  std::ifstream in(path, std::ios::binary);
  std::string bytes(kEndRecordSize + 0xFFFF + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() < kEndRecordSize || bytes.compare(0, 4, "PK\x05\x06") != 0) return false;
  const size_t comment = static_cast<unsigned char>(bytes[20]) |
                         static_cast<size_t>(static_cast<unsigned char>(bytes[21])) << 8;
  return std::all_of(bytes.begin() + 4, bytes.begin() + 20, [](char c) { return c == 0; }) &&
         bytes.size() == kEndRecordSize + comment;
}

bool ValidName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
  for (absl::string_view part : absl::StrSplit(name, '/')) {
    if (part == "..") return false;
  }
  return true;
}

// The path `relative` names below `root` (which holds no links itself) once every symbolic link on
// the way, the last component's too, is followed; nothing for a loop or an unreadable link.
std::optional<fs::path> FollowLinks(const fs::path& root, const std::string& relative) {
  const fs::path given(relative);
  std::deque<fs::path> pending(given.begin(), given.end());
  fs::path at = root;
  int followed = 0;
  while (!pending.empty()) {
    const fs::path part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    if (part == part.root_path()) {  // an absolute link target starts again at the top
      at = part;
      continue;
    }
    fs::path next = at / part;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(next, ec))) {
      at = std::move(next);
      continue;
    }
    const fs::path link = fs::read_symlink(next, ec);
    if (ec || ++followed > kMaxLinksFollowed) return std::nullopt;
    pending.insert(pending.begin(), link.begin(), link.end());
  }
  return at;
}

bool Inside(const fs::path& root, const fs::path& path) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// Ends an inflate stream on every path.
struct Inflater {
  Inflater() : ready(inflateInit2(&stream, -MAX_WBITS) == Z_OK) {}
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
  z_stream stream = {};
  bool ready;
};

// Writes the current entry, which must hold exactly its declared size. The entry is read raw and
// inflated here: minizip stops at the declared size, which would hide a stream that holds more.
bool WriteFile(unzFile archive, const Entry& entry, bool skipCRC32, Written& written,
               std::shared_ptr<NSError>* error) {
  int method = 0;
  if (unzOpenCurrentFile2(archive, &method, nullptr, /*raw=*/1) != UNZ_OK) {
    return Fail(error, ZIPArchiveErrorUnreadableArchive,
                absl::StrCat("The entry \"", entry.name, "\" cannot be read."));
  }
  Inflater inflater;
  if ((method != 0 && method != Z_DEFLATED) || !inflater.ready) {
    unzCloseCurrentFile(archive);
    return Fail(error, ZIPArchiveErrorUnreadableArchive,
                absl::StrCat("The entry \"", entry.name, "\" cannot be read."));
  }
  FILE* out = std::fopen(entry.target.c_str(), "wb");
  if (out == nullptr) {
    unzCloseCurrentFile(archive);
    return Fail(error, ZIPArchiveErrorWriteFailed,
                absl::StrCat("Cannot write \"", entry.name, "\"."));
  }
  written.files.push_back(entry.target);

  uint64_t unpacked = 0;
  uLong crc = crc32(0, nullptr, 0);
  bool damaged = false;
  bool write_ok = true;
  // Takes `count` unpacked bytes; false when they pass the declared size.
  auto take = [&](const unsigned char* bytes, size_t count) {
    if (count > entry.size - unpacked) return false;
    unpacked += count;
    crc = crc32(crc, bytes, static_cast<uInt>(count));
    write_ok = write_ok && std::fwrite(bytes, 1, count, out) == count;
    return true;
  };
  z_stream& stream = inflater.stream;
  unsigned char packed[1 << 15];
  unsigned char buffer[1 << 15];
  bool ended = false;  // the deflate stream's own end; bytes after it are not read
  int n = 0;
  while (!damaged && !ended && (n = unzReadCurrentFile(archive, packed, sizeof(packed))) > 0) {
    if (method == 0) {
      damaged = !take(packed, static_cast<size_t>(n));
      continue;
    }
    stream.next_in = packed;
    stream.avail_in = static_cast<uInt>(n);
    do {
      stream.next_out = buffer;
      stream.avail_out = sizeof(buffer);
      const int z = inflate(&stream, Z_NO_FLUSH);
      damaged = (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) ||
                !take(buffer, sizeof(buffer) - stream.avail_out);
      ended = z == Z_STREAM_END;
    } while (!damaged && !ended && stream.avail_out == 0);
  }
  damaged = damaged || n < 0 || (method != 0 && !ended) || unpacked != entry.size;
  write_ok = std::fclose(out) == 0 && write_ok;
  unzCloseCurrentFile(archive);
  if (damaged) {
    return Fail(error, ZIPArchiveErrorUnreadableArchive,
                absl::StrCat("The entry \"", entry.name, "\" is damaged."));
  }
  if (!write_ok) {
    return Fail(error, ZIPArchiveErrorWriteFailed,
                absl::StrCat("Cannot write \"", entry.name, "\"."));
  }
  if (crc != entry.crc && !skipCRC32) {
    return Fail(error, ZIPArchiveErrorInvalidCRC32,
                absl::StrCat("The entry \"", entry.name, "\" fails its checksum."));
  }
  return true;
}

// The writing pass, over entries already checked; `written` learns everything it makes.
bool WriteEntries(unzFile archive, const std::vector<Entry>& entries, const fs::path& root,
                  const std::string& archive_path, bool skipCRC32, Written& written,
                  std::shared_ptr<NSError>* error) {
  std::error_code made;
  if (!written.MakeFolders(root, made)) {
    return Fail(
        error, ZIPArchiveErrorWriteFailed,
        absl::StrCat("Cannot create the destination ", root.string(), ": ", made.message(), "."));
  }
  int status = entries.empty() ? UNZ_END_OF_LIST_OF_FILE : unzGoToFirstFile(archive);
  for (const Entry& entry : entries) {
    if (status != UNZ_OK) {
      return Fail(error, ZIPArchiveErrorUnreadableArchive,
                  absl::StrCat("The archive at ", archive_path, " is damaged."));
    }
    std::error_code ec;
    if (!written.MakeFolders(entry.directory ? entry.target : entry.target.parent_path(), ec)) {
      return Fail(
          error, ZIPArchiveErrorWriteFailed,
          absl::StrCat("Cannot create the folder for \"", entry.name, "\": ", ec.message()));
    }
    if (!entry.directory && !WriteFile(archive, entry, skipCRC32, written, error)) return false;
    status = unzGoToNextFile(archive);
  }
  return true;
}

}  // namespace

bool unzipItem(const NSFileManager& file_manager, const NSURL& source, const NSURL& destination,
               bool skipCRC32, std::shared_ptr<NSError>* error) {
  const std::string archive_path = source.path();
  const fs::path root(destination.path());
  Archive archive(archive_path);
  const bool empty = archive.file == nullptr && IsEmptyArchive(archive_path);
  if (archive.file == nullptr && !empty) {
    return Fail(error, ZIPArchiveErrorUnreadableArchive,
                absl::StrCat("The archive at ", archive_path, " cannot be read."));
  }
  const std::string archive_name = fs::path(archive_path).filename().string();
  // A loop of links on the way, a path too long or a folder that may not be entered.
  std::error_code unusable;
  fs::path real_root = fs::weakly_canonical(root, unusable);
  if (unusable) {
    return Fail(error, ZIPArchiveErrorWriteFailed,
                absl::StrCat("The destination ", root.string(),
                             " cannot be used: ", unusable.message(), "."));
  }
  if (real_root.filename().empty()) real_root = real_root.parent_path();
  // The archive's folder was reached to open it; should it fail here after all, an entry that
  // names the archive is still refused as an existing item.
  std::error_code ignored;
  const bool into_own_folder =
      fs::weakly_canonical(fs::path(archive_path).parent_path(), ignored) == real_root;

  // First pass: every entry is checked before anything is written.
  std::vector<Entry> entries;
  uint64_t declared_bytes = 0;
  int status = empty ? UNZ_END_OF_LIST_OF_FILE : unzGoToFirstFile(archive.file);
  while (status == UNZ_OK) {
    unz_file_info64 info;
    char name[4096];
    if (unzGetCurrentFileInfo64(archive.file, &info, name, sizeof(name), nullptr, 0, nullptr, 0) !=
            UNZ_OK ||
        info.size_filename >= sizeof(name)) {
      return Fail(error, ZIPArchiveErrorUnreadableArchive,
                  absl::StrCat("The archive at ", archive_path, " has an unreadable entry."));
    }
    if (__builtin_add_overflow(declared_bytes, info.uncompressed_size, &declared_bytes) ||
        declared_bytes > kZIPArchiveMaxUncompressedBytes) {
      return Fail(error, ZIPArchiveErrorTooLarge,
                  absl::StrCat("The archive at ", archive_path, " unpacks to more than ",
                               kZIPArchiveMaxUncompressedBytes, " bytes."));
    }
    Entry entry;
    entry.name = std::string(name, info.size_filename);
    entry.size = info.uncompressed_size;
    entry.crc = static_cast<uint32_t>(info.crc);
    // Paths end at a NUL byte, so a name that holds one would write some other, shorter name.
    if (entry.name.find('\0') != std::string::npos) {
      return Fail(error, ZIPArchiveErrorInvalidEntryPath,
                  absl::StrCat("The entry \"", absl::CEscape(entry.name),
                               "\" holds a NUL byte in its name."));
    }
    if (!ValidName(entry.name)) {
      return Fail(error, ZIPArchiveErrorInvalidEntryPath,
                  absl::StrCat("The entry \"", entry.name, "\" would be written outside ",
                               root.string(), "."));
    }
    const unsigned mode = static_cast<unsigned>(info.external_fa >> 16);
    if ((info.version >> 8) == kMadeByUnix && S_ISLNK(mode)) {
      return Fail(error, ZIPArchiveErrorSymbolicLinkEntry,
                  absl::StrCat("The entry \"", entry.name, "\" is a symbolic link."));
    }
    entry.directory = entry.name.back() == '/';
    std::string relative = entry.name;
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    std::optional<fs::path> target = FollowLinks(real_root, relative);
    if (!target || !Inside(real_root, *target)) {
      return Fail(error, ZIPArchiveErrorInvalidEntryPath,
                  absl::StrCat("The entry \"", entry.name, "\" would be written outside ",
                               root.string(), " through a symbolic link."));
    }
    entry.target = std::move(*target);
    if (into_own_folder && relative == archive_name) {
      return Fail(error, ZIPArchiveErrorInvalidEntryPath,
                  absl::StrCat("The entry \"", entry.name, "\" would replace the archive."));
    }
    if (!entry.directory && file_manager.fileExistsAtPath(entry.target.string())) {
      return Fail(error, ZIPArchiveErrorEntryExists,
                  absl::StrCat("The entry \"", entry.name, "\" already exists at ",
                               (root / relative).string(), "."));
    }
    entries.push_back(std::move(entry));
    status = unzGoToNextFile(archive.file);
  }
  if (status != UNZ_END_OF_LIST_OF_FILE) {
    return Fail(error, ZIPArchiveErrorUnreadableArchive,
                absl::StrCat("The archive at ", archive_path, " is damaged."));
  }

  // Second pass: write; a failure anywhere takes back what this call made.
  Written written;
  if (!WriteEntries(archive.file, entries, root, archive_path, skipCRC32, written, error)) {
    written.Remove();
    return false;
  }
  return true;
}
