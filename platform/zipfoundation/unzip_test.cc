#include "platform/zipfoundation/unzip.h"

#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/scoped_test_folder.h"

namespace {

namespace fs = std::filesystem;

struct ZipEntry {
  std::string name;
  std::string data;
  bool symlink = false;
  bool stored = false;  // no compression, so a test can corrupt the bytes in place
  // Written as given, under this size and the checksum of as much of `data` as it covers, so
  // that the stream holds more or less than the entry declares.
  std::optional<uLong> declared_size;
};

std::string RawDeflate(const std::string& data) {
  z_stream stream = {};
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// minizip takes entry names as C strings, so a NUL byte in a name is written as \x01 and patched
// in afterwards, in the local and the central header.
constexpr char kNulStandIn = '\x01';

void WriteZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  std::vector<std::pair<std::string, std::string>> patches;
  for (ZipEntry e : entries) {
    if (e.name.find('\0') != std::string::npos) {
      const std::string name = e.name;
      std::replace(e.name.begin(), e.name.end(), '\0', kNulStandIn);
      patches.emplace_back(e.name, name);
    }
    zip_fileinfo info = {};
    if (e.symlink) info.external_fa = static_cast<uLong>(S_IFLNK | 0777) << 16;
    const bool raw = e.declared_size.has_value();
    ASSERT_EQ(zipOpenNewFileInZip4(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                   e.stored ? 0 : Z_DEFLATED, Z_DEFAULT_COMPRESSION, raw,
                                   -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                   /*versionMadeBy=*/3 << 8, 0),
              ZIP_OK);
    const std::string bytes = raw && !e.stored ? RawDeflate(e.data) : e.data;
    ASSERT_EQ(zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())), ZIP_OK);
    if (raw) {
      const uLong covered = std::min<uLong>(*e.declared_size, e.data.size());
      const uLong crc =
          crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(covered));
      ASSERT_EQ(zipCloseFileInZipRaw(zip, *e.declared_size, crc), ZIP_OK);
    } else {
      ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
  }
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
  if (patches.empty()) return;
  std::string bytes = Read(path);
  for (const auto& [written, wanted] : patches) {
    int patched = 0;
    for (size_t at = bytes.find(written); at != std::string::npos;
         at = bytes.find(written, at + 1), ++patched) {
      bytes.replace(at, wanted.size(), wanted);
    }
    ASSERT_EQ(patched, 2) << testing::PrintToString(written);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// How an unpack run in a child process ended.
struct ChildUnpack {
  std::string ended;         // empty when the call returned, else how the child ended
  std::string not_prepared;  // why the child could not set up what the case needs
  bool unpacked = false;
  std::string domain;
  long code = 0;
  std::string description;
};

// The child is stopped after this long: a call that never returns fails its test instead.
constexpr unsigned kChildSeconds = 30;

// Runs `unpack` in a child process, after `prepare` (which answers why it could not prepare, or
// nothing), so that a call that aborts, is killed or never returns fails the test that made it
// and nothing else.
ChildUnpack RunInChild(const std::function<std::string()>& prepare,
                       const std::function<bool(std::shared_ptr<NSError>*)>& unpack) {
  ChildUnpack outcome;
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) {
    outcome.ended = std::string("no pipe: ") + strerror(errno);
    return outcome;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    outcome.ended = std::string("no child: ") + strerror(errno);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    return outcome;
  }
  if (pid == 0) {
    close(pipe_ends[0]);
    alarm(kChildSeconds);
    // Whatever happens, the child never returns into the test program.
    std::string report;
    try {
      if (std::string why = prepare ? prepare() : ""; !why.empty()) {
        report = "not prepared\n" + why;
      } else if (std::shared_ptr<NSError> error; unpack(&error)) {
        report = "unpacked";
      } else if (error == nullptr) {
        report = "no error";
      } else {
        report = "error\n" + error->domain() + "\n" + std::to_string(error->code()) + "\n" +
                 error->localizedDescription();
      }
    } catch (const std::exception& e) {
      report = std::string("threw ") + e.what();
    } catch (...) {
      report = "threw";
    }
    for (size_t at = 0; at < report.size();) {
      const ssize_t n = write(pipe_ends[1], report.data() + at, report.size() - at);
      if (n <= 0) _exit(2);
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(pipe_ends[1]);
  std::string report;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildSeconds + 30);
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable = {pipe_ends[0], POLLIN, 0};
    if (const int ready = poll(&readable, 1, static_cast<int>(left.count())); ready <= 0) {
      if (ready < 0 && errno == EINTR) continue;
      break;
    }
    char buffer[4096];
    const ssize_t n = read(pipe_ends[0], buffer, sizeof(buffer));
    if (n > 0) report.append(buffer, static_cast<size_t>(n));
    ended = n == 0 || (n < 0 && errno != EINTR);
  }
  close(pipe_ends[0]);
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ended) {
    outcome.ended = "still running after " + std::to_string(kChildSeconds + 30) + " s";
  } else if (WIFSIGNALED(status)) {
    outcome.ended = std::string("killed by ") + strsignal(WTERMSIG(status));
  } else if (WEXITSTATUS(status) != 0) {
    outcome.ended = "exited with " + std::to_string(WEXITSTATUS(status));
  }
  std::istringstream lines(report);
  std::string kind, code;
  std::getline(lines, kind);
  if (kind == "not prepared") {
    std::getline(lines, outcome.not_prepared);
  } else if (kind == "unpacked") {
    outcome.unpacked = true;
  } else if (kind == "error") {
    std::getline(lines, outcome.domain);
    std::getline(lines, code);
    outcome.code = std::stol(code);
    std::getline(lines, outcome.description, '\0');
  } else if (kind.starts_with("threw") && outcome.ended.empty()) {
    outcome.ended = kind;
  } else if (outcome.ended.empty()) {
    outcome.ended = "reported \"" + report + "\"";
  }
  return outcome;
}

// Caps the size of every file the process writes at 1 MiB; writing past it kills the process.
std::string CapFileSize() {
  const rlimit cap = {1 << 20, 1 << 20};
  if (setrlimit(RLIMIT_FSIZE, &cap) != 0) return std::string("setrlimit: ") + strerror(errno);
  signal(SIGXFSZ, SIG_DFL);
  return "";
}

// Drops the capabilities that let the superuser read and enter every folder, so that a folder's
// permissions hold for the calling thread as for anyone else.
std::string DropFolderCapabilities() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return std::string("capget: ") + strerror(errno);
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  if (syscall(SYS_capset, &header, data) != 0) return std::string("capset: ") + strerror(errno);
  return "";
}

class UnzipTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    root_ = folder_.path();
    fs::create_directories(root_ / "NAME");
    archive_ = root_ / "NAME" / "NAME.zip";
  }

  // Unpacks the archive into its own folder, as the loader does.
  bool Unzip(bool skip_crc, std::shared_ptr<NSError>* error) {
    return unzipItem(*NSFileManager::defaultManager(), *NSURL::fileURLWithPath(archive_.string()),
                     *NSURL::fileURLWithPath((root_ / "NAME").string(), true), skip_crc, error);
  }
  // Unpacks the archive into `destination` in a child process (see RunInChild).
  ChildUnpack UnzipInChild(const fs::path& destination, bool skip_crc,
                           const std::function<std::string()>& prepare = {}) {
    return RunInChild(prepare, [&](std::shared_ptr<NSError>* error) {
      return unzipItem(*NSFileManager::defaultManager(), *NSURL::fileURLWithPath(archive_.string()),
                       *NSURL::fileURLWithPath(destination.string(), true), skip_crc, error);
    });
  }
  // What the folder holds besides the archive.
  std::vector<std::string> Unpacked() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "NAME")) {
      if (e.path() != archive_)
        names.push_back(e.path().lexically_relative(root_ / "NAME").string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  platform::foundation::ScopedTestFolder folder_;
  fs::path root_;
  fs::path archive_;
};

TEST_F(UnzipTest, WritesEveryEntryBelowTheDestination) {
  WriteZip(archive_, {{"a.scn", "quillmere-scene 1\n"},
                      {"textures/", ""},
                      {"textures/wood.png", std::string(5000, 'w')},
                      {"sub/b.scn", "x"}});
  std::shared_ptr<NSError> error;
  ASSERT_TRUE(Unzip(true, &error)) << error->localizedDescription();
  EXPECT_EQ(Unpacked(), (std::vector<std::string>{"a.scn", "sub", "sub/b.scn", "textures",
                                                  "textures/wood.png"}));
  EXPECT_EQ(Read(root_ / "NAME" / "textures" / "wood.png"), std::string(5000, 'w'));
}

struct RefusedCase {
  std::string label;
  std::vector<ZipEntry> entries;
  ZIPArchiveError code;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class UnzipRefuses : public UnzipTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(UnzipRefuses, WholeArchiveBeforeWritingAnything) {
  // A harmless first entry shows that nothing at all is written.
  std::vector<ZipEntry> entries = {{"a.scn", "ok"}};
  for (const auto& e : GetParam().entries) entries.push_back(e);
  WriteZip(archive_, entries);
  fs::create_directories(root_ / "NAME" / "existing");
  std::ofstream(root_ / "NAME" / "existing" / "taken.txt") << "mine";
  std::shared_ptr<NSError> error;
  EXPECT_FALSE(Unzip(true, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), ZIPArchiveErrorDomain);
  EXPECT_EQ(error->code(), GetParam().code) << error->localizedDescription();
  EXPECT_EQ(Unpacked(), (std::vector<std::string>{"existing", "existing/taken.txt"}));
  EXPECT_EQ(Read(root_ / "NAME" / "existing" / "taken.txt"), "mine");
  EXPECT_FALSE(fs::exists(root_ / "outside.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, UnzipRefuses,
    testing::Values(
        RefusedCase{"ParentComponent", {{"../outside.txt", "x"}}, ZIPArchiveErrorInvalidEntryPath},
        RefusedCase{
            "NestedParent", {{"sub/../../outside.txt", "x"}}, ZIPArchiveErrorInvalidEntryPath},
        RefusedCase{"Absolute", {{"/tmp/outside.txt", "x"}}, ZIPArchiveErrorInvalidEntryPath},
        RefusedCase{"Backslash", {{"..\\outside.txt", "x"}}, ZIPArchiveErrorInvalidEntryPath},
        RefusedCase{
            "SymbolicLink", {{"link", "/etc/passwd", true}}, ZIPArchiveErrorSymbolicLinkEntry},
        RefusedCase{"ArchiveItself", {{"NAME.zip", "x"}}, ZIPArchiveErrorInvalidEntryPath},
        RefusedCase{
            "NulEndsName", {{std::string("new\0", 4), "x"}}, ZIPArchiveErrorInvalidEntryPath},
        RefusedCase{
            "NulInName", {{std::string("new\0x", 5), "x"}}, ZIPArchiveErrorInvalidEntryPath},
        RefusedCase{
            "ExistingFile", {{"existing/taken.txt", "theirs"}}, ZIPArchiveErrorEntryExists}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

// Sizes an archive declares are read before anything is written: entries that together would
// pass the limit are refused, though each alone would not, and the destination is not even made.
TEST_F(UnzipTest, ArchivesDeclaringMoreThanTheLimitAreRefused) {
  WriteZip(archive_, {{"a.bin", "small", false, true}, {"b.bin", "small", false, true}});
  std::string bytes = Read(archive_);
  const uint32_t declared = static_cast<uint32_t>(kZIPArchiveMaxUncompressedBytes / 2 + 1);
  // The uncompressed size sits 22 bytes into a local header and 24 into a central one.
  auto patch = [&](const std::string& signature, size_t offset) {
    int patched = 0;
    for (size_t at = bytes.find(signature); at != std::string::npos;
         at = bytes.find(signature, at + 4), ++patched) {
      for (int i = 0; i < 4; ++i) bytes[at + offset + i] = static_cast<char>(declared >> (8 * i));
    }
    EXPECT_EQ(patched, 2) << "headers " << testing::PrintToString(signature);
  };
  patch(std::string("PK\x03\x04", 4), 22);
  patch(std::string("PK\x01\x02", 4), 24);
  std::ofstream(archive_, std::ios::binary | std::ios::trunc) << bytes;

  const fs::path destination = root_ / "unpacked";
  std::shared_ptr<NSError> error;
  EXPECT_FALSE(unzipItem(*NSFileManager::defaultManager(),
                         *NSURL::fileURLWithPath(archive_.string()),
                         *NSURL::fileURLWithPath(destination.string(), true), true, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), ZIPArchiveErrorDomain);
  EXPECT_EQ(error->code(), ZIPArchiveErrorTooLarge);
  EXPECT_NE(error->localizedDescription().find("more than 536870912 bytes"), std::string::npos)
      << error->localizedDescription();
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(UnzipTest, NotAnArchiveAndChecksums) {
  std::ofstream(archive_) << "<html><body>404 Not Found</body></html>";
  std::shared_ptr<NSError> error;
  EXPECT_FALSE(Unzip(true, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), ZIPArchiveErrorUnreadableArchive);

  fs::remove(archive_);
  WriteZip(archive_, {{"a.scn", "ORIGINAL-CONTENT", false, true}});
  std::string bytes = Read(archive_);
  const size_t at = bytes.find("ORIGINAL-CONTENT");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';
  std::ofstream(archive_, std::ios::binary | std::ios::trunc) << bytes;

  error = nullptr;
  EXPECT_FALSE(Unzip(false, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), ZIPArchiveErrorInvalidCRC32);
  EXPECT_EQ(Unpacked(), std::vector<std::string>{});
  EXPECT_TRUE(Unzip(true, &error));  // the loader skips the check
  EXPECT_EQ(Read(root_ / "NAME" / "a.scn"), "XRIGINAL-CONTENT");
}

// Faults that show only while writing fail the unpack whether or not checksums are checked, and
// take back everything the call wrote, the folders it made for a destination that was not there
// too, but nothing that was there before it. Files are capped at 1 MiB meanwhile: an entry that
// holds far more than it declares is refused before its bytes reach the cap.
struct UndoneCase {
  std::string label;
  ZipEntry last;
  ZIPArchiveError code;
};
void PrintTo(const UndoneCase& c, std::ostream* os) { *os << c.label; }

class UnzipUndoes : public UnzipTest, public testing::WithParamInterface<UndoneCase> {};

TEST_P(UnzipUndoes, EverythingTheCallWrote) {
  const fs::path destination = root_ / "NAME";
  fs::create_directories(destination / "existing");
  std::ofstream(destination / "existing" / "taken.txt") << "mine";
  fs::create_symlink("existing/linked.scn", destination / "linked.scn");
  WriteZip(archive_, {{"a.scn", "ok"},
                      {"sub/deeper/b.scn", "x"},
                      {"existing/new.scn", "y"},
                      {"linked.scn", "through the link"},
                      GetParam().last});
  const std::vector<std::string> before = Unpacked();
  const fs::path fresh = root_ / "fresh" / "deeper";
  for (bool skip_crc : {true, false}) {
    for (const fs::path& into : {destination, fresh}) {
      SCOPED_TRACE(testing::Message()
                   << (skip_crc ? "checksums skipped" : "checksums checked") << ", into " << into);
      const ChildUnpack run = UnzipInChild(into, skip_crc, CapFileSize);
      ASSERT_EQ(run.ended, "");
      ASSERT_EQ(run.not_prepared, "");
      EXPECT_FALSE(run.unpacked);
      EXPECT_EQ(run.domain, ZIPArchiveErrorDomain);
      EXPECT_EQ(run.code, GetParam().code) << run.description;
      EXPECT_EQ(Unpacked(), before);
      EXPECT_TRUE(fs::is_symlink(destination / "linked.scn"));
      EXPECT_EQ(Read(destination / "existing" / "taken.txt"), "mine");
      EXPECT_FALSE(fs::exists(root_ / "fresh"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, UnzipUndoes,
    testing::Values(UndoneCase{"StoredHoldsMore",
                               {"c.bin", "0123456789", false, true, 4},
                               ZIPArchiveErrorUnreadableArchive},
                    UndoneCase{"DeflatedHoldsMore",
                               {"c.bin", std::string(100000, 'z') + "tail", false, false, 100000},
                               ZIPArchiveErrorUnreadableArchive},
                    UndoneCase{"StoredHoldsLess",
                               {"c.bin", "0123", false, true, 10},
                               ZIPArchiveErrorUnreadableArchive},
                    UndoneCase{"DeflatedHoldsLess",
                               {"c.bin", "0123", false, false, 10},
                               ZIPArchiveErrorUnreadableArchive},
                    UndoneCase{"DeflatedHoldsMegabytes",
                               {"c.bin", std::string(8 << 20, 'z'), false, false, 10},
                               ZIPArchiveErrorUnreadableArchive},
                    UndoneCase{
                        "FileInTheWayOfAFolder", {"a.scn/c.bin", "x"}, ZIPArchiveErrorWriteFailed}),
    [](const testing::TestParamInfo<UndoneCase>& info) { return info.param.label; });

// An archive without entries, as archivers write it (the end record alone, or with a comment),
// unpacks to nothing into a destination it makes; one that only looks like it is refused before
// the destination is made.
struct EmptyArchiveCase {
  std::string label;
  std::string bytes;
  long code;  // 0 when it unpacks
};
void PrintTo(const EmptyArchiveCase& c, std::ostream* os) { *os << c.label; }

class UnzipEmptyArchive : public UnzipTest, public testing::WithParamInterface<EmptyArchiveCase> {};

TEST_P(UnzipEmptyArchive, UnpacksToNothingWhenWellFormed) {
  std::ofstream(archive_, std::ios::binary) << GetParam().bytes;
  const fs::path destination = root_ / "fresh" / "deeper";
  const ChildUnpack run = UnzipInChild(destination, true);
  ASSERT_EQ(run.ended, "");
  EXPECT_EQ(run.unpacked, GetParam().code == 0) << run.description;
  EXPECT_EQ(run.code, GetParam().code) << run.description;
  EXPECT_EQ(fs::is_directory(destination), GetParam().code == 0);
  EXPECT_TRUE(!fs::is_directory(destination) || fs::is_empty(destination));
}

// An end record alone: `entries` entries on this disk and in all, a comment of `comment_size`
// bytes declared and `comment` after it.
std::string EndRecord(char entries, char comment_size, const std::string& comment) {
  std::string record("PK\x05\x06", 4);
  record += std::string(4, '\0') + entries + '\0' + entries + '\0';
  record += std::string(8, '\0') + comment_size + '\0';
  return record + comment;
}

INSTANTIATE_TEST_SUITE_P(
    Archives, UnzipEmptyArchive,
    testing::Values(EmptyArchiveCase{"EndRecordAlone", EndRecord(0, 0, ""), 0},
                    EmptyArchiveCase{"WithComment", EndRecord(0, 5, "hello"), 0},
                    EmptyArchiveCase{"CommentShorterThanDeclared", EndRecord(0, 6, "hello"),
                                     ZIPArchiveErrorUnreadableArchive},
                    EmptyArchiveCase{"CommentLongerThanDeclared", EndRecord(0, 4, "hello"),
                                     ZIPArchiveErrorUnreadableArchive},
                    EmptyArchiveCase{"DeclaresAnEntry", EndRecord(1, 0, ""),
                                     ZIPArchiveErrorUnreadableArchive},
                    EmptyArchiveCase{"CutShort", EndRecord(0, 0, "").substr(0, 21),
                                     ZIPArchiveErrorUnreadableArchive}),
    [](const testing::TestParamInfo<EmptyArchiveCase>& info) { return info.param.label; });

// What the destination holds after an unpack: the folders it names or meets, a link to a folder
// as the destination, and the empty folders that were there before a failed unpack.
struct FoldersCase {
  std::string label;
  // Sets up the test folder and answers the destination in it.
  std::function<fs::path(const fs::path& folder)> make;
  std::vector<ZipEntry> entries;
  long code;                       // 0 when the unpack succeeds
  std::vector<std::string> after;  // below the destination; folders end in "/"
};
void PrintTo(const FoldersCase& c, std::ostream* os) { *os << c.label; }

class UnzipFolders : public UnzipTest, public testing::WithParamInterface<FoldersCase> {};

TEST_P(UnzipFolders, LeaveTheDestinationAsExpected) {
  WriteZip(archive_, GetParam().entries);
  const fs::path destination = GetParam().make(root_);
  const ChildUnpack run = UnzipInChild(destination, true);
  ASSERT_EQ(run.ended, "");
  EXPECT_EQ(run.unpacked, GetParam().code == 0) << run.description;
  EXPECT_EQ(run.code, GetParam().code) << run.description;
  ASSERT_TRUE(fs::is_directory(destination));
  std::vector<std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(destination)) {
    after.push_back(e.path().lexically_relative(destination).string() +
                    (e.symlink_status().type() == fs::file_type::directory ? "/" : ""));
  }
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UnzipFolders,
    testing::Values(
        FoldersCase{"DestinationIsALinkToAFolder",
                    [](const fs::path& folder) {
                      fs::create_directory(folder / "real");
                      fs::create_directory_symlink("real", folder / "dest");
                      return folder / "dest";
                    },
                    {{"a.scn", "a"}, {"sub/b.scn", "b"}},
                    0,
                    {"a.scn", "sub/", "sub/b.scn"}},
        FoldersCase{"EmptyFolderEntry",
                    [](const fs::path& folder) { return folder / "dest"; },
                    {{"empty/", ""}, {"a.scn", "a"}},
                    0,
                    {"a.scn", "empty/"}},
        FoldersCase{"FolderEntryOverAFile",
                    [](const fs::path& folder) {
                      fs::create_directory(folder / "dest");
                      std::ofstream(folder / "dest" / "x") << "mine";
                      return folder / "dest";
                    },
                    {{"x/", ""}},
                    ZIPArchiveErrorWriteFailed,
                    {"x"}},
        FoldersCase{"FailureKeepsEmptyFolders",
                    [](const fs::path& folder) {
                      fs::create_directories(folder / "dest" / "kept" / "inner");
                      return folder / "dest";
                    },
                    {{"kept/", ""}, {"kept/inner/new.scn", "n"}, {"a.scn", "a"}, {"a.scn/c", "c"}},
                    ZIPArchiveErrorWriteFailed,
                    {"kept/", "kept/inner/"}},
        FoldersCase{"FailureKeepsAnEmptyDestination",
                    [](const fs::path& folder) {
                      fs::create_directory(folder / "dest");
                      return folder / "dest";
                    },
                    {{"a.scn", "a"}, {"a.scn/c", "c"}},
                    ZIPArchiveErrorWriteFailed,
                    {}}),
    [](const testing::TestParamInfo<FoldersCase>& info) { return info.param.label; });

// Symbolic links already in the destination are followed, but an entry that would land outside
// the destination through one, or that meets a loop of them, is refused, and nothing is written
// anywhere. The unpack runs in a child process, so that a loop followed for ever fails the test.
struct LinkCase {
  std::string label;
  std::vector<std::pair<std::string, std::string>> links;  // a target "/x" is the test folder's x
  ZipEntry entry;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.label; }

class UnzipRefusesLinks : public UnzipTest, public testing::WithParamInterface<LinkCase> {};

TEST_P(UnzipRefusesLinks, WithoutWritingAnything) {
  const fs::path destination = root_ / "NAME";
  fs::create_directories(root_ / "outside");
  for (const auto& [link, target] : GetParam().links) {
    fs::create_directories((destination / link).parent_path());
    fs::create_symlink(target[0] == '/' ? root_.string() + target : target, destination / link);
  }
  WriteZip(archive_, {{"a.scn", "ok"}, GetParam().entry});
  const std::vector<std::string> before = Unpacked();
  const ChildUnpack run = UnzipInChild(destination, true);
  ASSERT_EQ(run.ended, "");
  EXPECT_FALSE(run.unpacked);
  EXPECT_EQ(run.domain, ZIPArchiveErrorDomain);
  EXPECT_EQ(run.code, ZIPArchiveErrorInvalidEntryPath) << run.description;
  EXPECT_EQ(Unpacked(), before);
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

INSTANTIATE_TEST_SUITE_P(
    Links, UnzipRefusesLinks,
    testing::Values(LinkCase{"RelativeFolderLink", {{"link", "../outside"}}, {"link/x.scn", "x"}},
                    LinkCase{"AbsoluteFolderLink", {{"link", "/outside"}}, {"link/x.scn", "x"}},
                    LinkCase{"DanglingFileLink", {{"link", "../outside/x.scn"}}, {"link", "x"}},
                    LinkCase{"FolderEntry", {{"link", "../outside"}}, {"link/made/", ""}},
                    LinkCase{
                        "LinkInASubfolder", {{"sub/up", "../.."}}, {"sub/up/outside/x.scn", "x"}},
                    LinkCase{"ChainOfLinks", {{"a", "b"}, {"b", "../outside"}}, {"a/x.scn", "x"}},
                    LinkCase{"LinkToItself", {{"loop", "loop"}}, {"loop/x.scn", "x"}},
                    LinkCase{"LoopOfTwoLinks", {{"a", "sub/b"}, {"sub/b", "../a"}}, {"a", "x"}}),
    [](const testing::TestParamInfo<LinkCase>& info) { return info.param.label; });

// A destination that cannot be reached or made is an error of the unpack, never an exception,
// and the call takes away nothing that was there: neither the destination nor a folder above it.
struct DestinationCase {
  std::string label;
  // Sets up the test folder and answers the destination in it.
  std::function<fs::path(const fs::path& folder)> make;
};
void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.label; }

class UnzipUnusableDestination : public UnzipTest,
                                 public testing::WithParamInterface<DestinationCase> {
 protected:
  // Everything below the test folder, links not followed, with each item's kind.
  std::vector<std::string> Everything() {
    std::vector<std::string> items;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::file_type type = it->symlink_status(ec).type();
      items.push_back(it->path().lexically_relative(root_).string() + " " +
                      std::to_string(static_cast<int>(type)));
    }
    std::sort(items.begin(), items.end());
    return items;
  }
};

TEST_P(UnzipUnusableDestination, IsAnErrorThatRemovesNothing) {
  WriteZip(archive_, {{"a.scn", "ok"}, {"sub/b.scn", "x"}});
  const fs::path destination = GetParam().make(root_);
  const std::vector<std::string> before = Everything();
  const fs::path shut = root_ / "shut";
  const ChildUnpack run = UnzipInChild(destination, true, [&]() -> std::string {
    if (std::string why = DropFolderCapabilities(); !why.empty()) return why;
    struct stat status {};
    if (fs::exists(shut) && (stat((shut / "dest").c_str(), &status) == 0 || errno != EACCES)) {
      return "this process may enter every folder whatever its permissions";
    }
    return "";
  });
  if (!run.not_prepared.empty()) GTEST_SKIP() << run.not_prepared;
  ASSERT_EQ(run.ended, "");
  EXPECT_FALSE(run.unpacked);
  EXPECT_EQ(run.domain, ZIPArchiveErrorDomain);
  EXPECT_EQ(run.code, ZIPArchiveErrorWriteFailed) << run.description;
  EXPECT_EQ(Everything(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, UnzipUnusableDestination,
    testing::Values(DestinationCase{"ThroughALinkLoop",
                                    [](const fs::path& folder) {
                                      fs::create_symlink("loop", folder / "loop");
                                      return folder / "loop" / "dest";
                                    }},
                    DestinationCase{"PathTooLong",
                                    [](const fs::path& folder) {
                                      fs::path long_path = folder;
                                      for (int i = 0; i < 2100; ++i) long_path /= "d";
                                      return long_path;
                                    }},
                    DestinationCase{"BelowAFolderThatMayNotBeEntered",
                                    [](const fs::path& folder) {
                                      fs::create_directory(folder / "shut");
                                      fs::permissions(folder / "shut", fs::perms::none);
                                      return folder / "shut" / "dest";
                                    }},
                    DestinationCase{"DanglingLink",
                                    [](const fs::path& folder) {
                                      fs::create_symlink("nowhere", folder / "dest");
                                      return folder / "dest";
                                    }},
                    DestinationCase{"BelowADanglingLink",
                                    [](const fs::path& folder) {
                                      fs::create_symlink("nowhere", folder / "up");
                                      return folder / "up" / "dest";
                                    }}),
    [](const testing::TestParamInfo<DestinationCase>& info) { return info.param.label; });

TEST_F(UnzipTest, FollowsLinksThatStayInside) {
  const fs::path destination = root_ / "NAME";
  fs::create_directories(destination / "v2");
  fs::create_symlink("v2", destination / "current");
  fs::create_symlink(destination / "v2", destination / "absolute");
  fs::create_symlink("v2/later.scn", destination / "later.scn");
  WriteZip(archive_, {{"current/a.scn", "a"}, {"absolute/c/d.scn", "d"}, {"later.scn", "later"}});
  std::shared_ptr<NSError> error;
  ASSERT_TRUE(Unzip(true, &error)) << error->localizedDescription();
  EXPECT_EQ(Read(destination / "v2" / "a.scn"), "a");
  EXPECT_EQ(Read(destination / "v2" / "c" / "d.scn"), "d");
  EXPECT_EQ(Read(destination / "v2" / "later.scn"), "later");
  EXPECT_TRUE(fs::is_symlink(destination / "later.scn"));
}

}  // namespace
