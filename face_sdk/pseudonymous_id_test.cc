#include "face_sdk/pseudonymous_id.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/ns_data.h"
#include "platform/foundation/ns_date.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/wait_within.h"

namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr double kStart = 1700000000.0;

// A sandbox of its own and a wall clock the test moves.
class PseudonymousIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::foundation::SetSandboxRoot(folder_.Path("sandbox"));
    now_ = kStart;
    platform::foundation::SetWallClock([this] { return now_.load(); });
  }
  void TearDown() override {
    platform::foundation::SetWallClock(nullptr);
    platform::foundation::SetSandboxRoot("");
  }

  std::string SupportFolder() const {
    return platform::foundation::SandboxDirectory(NSApplicationSupportDirectory);
  }
  std::string FilePath() const {
    return SupportFolder() + "/Brenvik/Ostrell/PseudonymousID/value.txt";
  }
  // The identifier in the file, read independently of the store.
  std::shared_ptr<QVXPseudonymousID> Stored() const {
    auto bytes = NSDataWithContentsOfFile(FilePath(), nullptr);
    if (!bytes.has_value()) return nullptr;
    return NSKeyedUnarchiver::unarchivedObjectOfClass<QVXPseudonymousID>(*bytes, nullptr);
  }

  platform::foundation::ScopedTestFolder folder_;
  std::atomic<double> now_{kStart};
};

TEST_F(PseudonymousIDTest, FirstLoadWritesANewIdentifierStampedNow) {
  auto id = QVXPseudonymousIDStore::loadPseudonymousID();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 36u);  // a UUID's text form
  auto stored = Stored();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->uuid(), *id);
  ASSERT_NE(stored->lastActivity(), nullptr);
  EXPECT_EQ(stored->lastActivity()->timeIntervalSince1970(), kStart);
  EXPECT_EQ(QVXPseudonymousIDStore::fileSavePath(), FilePath());
}

// Each step moves the clock from the previous load; every load restarts the 180 days.
TEST_F(PseudonymousIDTest, ValidUpTo180DaysAfterTheLastLoad) {
  struct Step {
    double seconds_after_last_load;
    bool kept;
  };
  const Step steps[] = {
      {0, true},
      {15552000, true},  // exactly 180 days: still valid
      {15552000, true},  // valid again, because the previous load refreshed the date
      {15552001, false},  // one second more: renewed
      {1, true},
  };
  auto previous = QVXPseudonymousIDStore::loadPseudonymousID();
  ASSERT_TRUE(previous.has_value());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.seconds_after_last_load);
    now_ = now_.load() + step.seconds_after_last_load;
    auto id = QVXPseudonymousIDStore::loadPseudonymousID();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id == *previous, step.kept);
    auto stored = Stored();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->uuid(), *id);
    EXPECT_EQ(stored->lastActivity()->timeIntervalSince1970(), now_.load());
    previous = id;
  }
}

TEST_F(PseudonymousIDTest, IdentifierWithoutLastActivityIsNotValid) {
  auto id = QVXPseudonymousID::init();
  EXPECT_FALSE(id->isValid());
  EXPECT_TRUE(QVXPseudonymousID::supportsSecureCoding());
}

// Files the store did not write, or that are not an identifier, count as no file: the load
// makes a new identifier and replaces the file.
TEST_F(PseudonymousIDTest, UnreadableFileGivesANewIdentifier) {
  auto other = std::make_shared<QVXPseudonymousID>("not-a-uuid");  // no lastActivity
  auto other_archive = NSKeyedArchiver::archivedDataWithRootObject(other, true, nullptr);
  ASSERT_TRUE(other_archive.has_value());
  const std::string contents[] = {
      "garbage",
      "QMKA",  // a truncated archive
      std::string(other_archive->begin(), other_archive->end()),
  };
  ASSERT_TRUE(QVXPseudonymousIDStore::fileSavePath().has_value());
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    std::ofstream(FilePath(), std::ios::binary | std::ios::trunc) << content;
    auto id = QVXPseudonymousIDStore::loadPseudonymousID();
    ASSERT_TRUE(id.has_value());
    EXPECT_NE(*id, "not-a-uuid");
    auto stored = Stored();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->uuid(), *id);
  }
}

TEST_F(PseudonymousIDTest, FolderThatCannotBeMadeGivesNoIdentifier) {
  // A file where the folder "Brenvik" should be.
  ASSERT_TRUE(NSFileManager::defaultManager()->createDirectoryAtPath(SupportFolder(), true, {},
                                                                     nullptr));
  std::ofstream(SupportFolder() + "/Brenvik") << "in the way";
  platform::foundation::SystemLogCapture capture;
  EXPECT_EQ(QVXPseudonymousIDStore::fileSavePath(), std::nullopt);
  EXPECT_EQ(QVXPseudonymousIDStore::loadPseudonymousID(), std::nullopt);
  EXPECT_THAT(capture.messages(),
              ElementsAre(StartsWith("Unable to create internal state storage: "),
                          StartsWith("Unable to create internal state storage: ")));
}

TEST_F(PseudonymousIDTest, FileThatCannotBeWrittenGivesNoIdentifier) {
  // A folder named like the file: it can be neither read as an identifier nor replaced.
  ASSERT_TRUE(NSFileManager::defaultManager()->createDirectoryAtPath(FilePath(), true, {},
                                                                     nullptr));
  EXPECT_EQ(QVXPseudonymousIDStore::loadPseudonymousID(), std::nullopt);
}

TEST_F(PseudonymousIDTest, AnIdentifierThatCannotBeSavedIsToldOnce) {
  ASSERT_TRUE(QVXPseudonymousIDStore::loadPseudonymousID().has_value());
  // The file is replaced by a folder, as if the disk refused every write from now on.
  ASSERT_TRUE(NSFileManager::defaultManager()->removeItemAtPath(FilePath(), nullptr));
  ASSERT_TRUE(
      NSFileManager::defaultManager()->createDirectoryAtPath(FilePath(), true, {}, nullptr));
  platform::foundation::SystemLogCapture capture;
  for (int load = 0; load < 3; ++load) {
    EXPECT_EQ(QVXPseudonymousIDStore::loadPseudonymousID(), std::nullopt);
  }
  EXPECT_THAT(capture.messages(),
              ElementsAre(StartsWith("Unable to save the pseudonymous identifier to " + FilePath() +
                                     ": ")));

  // Once a save succeeds again, the next failure is told again.
  ASSERT_TRUE(NSFileManager::defaultManager()->removeItemAtPath(FilePath(), nullptr));
  ASSERT_TRUE(QVXPseudonymousIDStore::loadPseudonymousID().has_value());
  ASSERT_TRUE(NSFileManager::defaultManager()->removeItemAtPath(FilePath(), nullptr));
  ASSERT_TRUE(
      NSFileManager::defaultManager()->createDirectoryAtPath(FilePath(), true, {}, nullptr));
  EXPECT_EQ(QVXPseudonymousIDStore::loadPseudonymousID(), std::nullopt);
  EXPECT_EQ(capture.messages().size(), 2u);
}

// A write that dies midway leaves the previous file whole, so the identifier survives.
TEST_F(PseudonymousIDTest, InterruptedWriteKeepsThePreviousFile) {
  auto first = QVXPseudonymousIDStore::loadPseudonymousID();
  ASSERT_TRUE(first.has_value());
  now_ = kStart + 60;
  platform::foundation::SetAtomicWriteFaultHook(
      [](platform::foundation::AtomicWriteStep step, const std::string&) {
        return step == platform::foundation::AtomicWriteStep::kHalfWritten;
      });
  EXPECT_EQ(QVXPseudonymousIDStore::loadPseudonymousID(), std::nullopt);
  platform::foundation::SetAtomicWriteFaultHook(nullptr);
  auto stored = Stored();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->uuid(), *first);
  EXPECT_EQ(stored->lastActivity()->timeIntervalSince1970(), kStart);
  EXPECT_EQ(QVXPseudonymousIDStore::loadPseudonymousID(), first);
}

// Runs the program of QM_PSEUDONYMOUS_ID_CHILD, an application with no root of its own, with
// XDG_DATA_HOME at `data_home`; its output, or a text saying how it failed.
std::string RunApplication(const std::string& data_home) {
  const std::string command = "XDG_DATA_HOME='" + data_home + "' " + QM_PSEUDONYMOUS_ID_CHILD;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "(not started)";
  std::string output;
  char buffer[256];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) output += "(failed)";
  return output;
}

TEST(PseudonymousIDAcrossRunsTest, TheNextRunOfAnApplicationFindsItsIdentifier) {
  platform::foundation::ScopedTestFolder folder;
  const std::string first = platform::foundation::WaitWithin(
      "the first run", [&] { return RunApplication(folder.Path("data")); });
  const std::string root = folder.Path("data/quillmere/face_sdk_pseudonymous_id_child");
  ASSERT_THAT(first, StartsWith(root + "\n"));
  EXPECT_EQ(first.size(), root.size() + 1 + 36 + 1) << first;  // the root, a UUID
  EXPECT_TRUE(NSFileManager::defaultManager()->fileExistsAtPath(
      root + "/Library/Application Support/Brenvik/Ostrell/PseudonymousID/value.txt"));

  const std::string second = platform::foundation::WaitWithin(
      "the second run", [&] { return RunApplication(folder.Path("data")); });
  EXPECT_EQ(second, first);
}

// Copies of a program built like QM_PSEUDONYMOUS_ID_CHILD, each started with
// "--after-input-ends" and XDG_DATA_HOME at one folder. They share one input, so `Release` lets
// them all go at once.
class WaitingCopies {
 public:
  explicit WaitingCopies(const std::string& data_home) {
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::strncmp(*variable, "XDG_DATA_HOME=", 14) != 0) environment_.push_back(*variable);
    }
    environment_.push_back("XDG_DATA_HOME=" + data_home);
    int input[2];
    if (pipe2(input, O_CLOEXEC) == 0) {
      input_ = input[0];
      release_ = input[1];
    }
  }
  ~WaitingCopies() {
    Release();
    if (input_ >= 0) close(input_);
  }
  WaitingCopies(const WaitingCopies&) = delete;
  WaitingCopies& operator=(const WaitingCopies&) = delete;

  // Starts the program file `program` with `name` as its argv[0]; false when it cannot start.
  bool Start(const std::string& program, std::string name) {
    int output[2];
    if (input_ < 0 || pipe2(output, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input_, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::string option = "--after-input-ends";
    char* argv[] = {name.data(), option.data(), nullptr};
    std::vector<char*> envp;
    for (std::string& variable : environment_) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    if (started != 0) {
      close(output[0]);
      return false;
    }
    copies_.push_back({pid, output[0], ""});
    return true;
  }

  // Waits until every copy has said "ready"; false when one ended before.
  bool WaitUntilReady() {
    for (Copy& copy : copies_) {
      while (copy.output.find('\n') == std::string::npos) {
        if (!ReadSome(copy)) return false;
      }
    }
    return true;
  }

  // Ends the copies' input and waits for their ends: what each printed after "ready", with
  // "(failed)" added when it did not exit with 0.
  std::vector<std::string> Release() {
    if (release_ >= 0) close(release_);
    release_ = -1;
    std::vector<std::string> outputs;
    for (Copy& copy : copies_) {
      while (ReadSome(copy)) {
      }
      close(copy.fd);
      int status = 0;
      const bool exited = waitpid(copy.pid, &status, 0) == copy.pid && WIFEXITED(status) &&
                          WEXITSTATUS(status) == 0;
      std::string output = copy.output;
      if (output.starts_with("ready\n")) output.erase(0, 6);
      outputs.push_back(output + (exited ? "" : "(failed)"));
    }
    copies_.clear();
    return outputs;
  }

 private:
  struct Copy {
    pid_t pid;
    int fd;  // the read end of its standard output
    std::string output;
  };

  // Adds what the copy printed next; false at the end of its output.
  static bool ReadSome(Copy& copy) {
    char buffer[256];
    const ssize_t n = read(copy.fd, buffer, sizeof(buffer));
    if (n <= 0) return false;
    copy.output.append(buffer, static_cast<size_t>(n));
    return true;
  }

  std::vector<std::string> environment_;
  int input_ = -1;    // the copies' standard input
  int release_ = -1;  // its other end, closed to let them go
  std::vector<Copy> copies_;
};

// Copies of an application that start together all find no identifier they can keep: no file
// in a fresh data folder, a file last loaded 181 days ago, or a damaged file. They must end with
// one new identifier in the file, each answering it. Rounds make a lost race show in a single
// run.
TEST(PseudonymousIDAcrossRunsTest, CopiesStartedTogetherEndWithOneIdentifier) {
  constexpr int kCopies = 8;
  constexpr int kRounds = 5;
  auto expired = std::make_shared<QVXPseudonymousID>("expired");
  expired->setLastActivity(NSDate::dateWithTimeIntervalSinceNow(-181 * 86400.0));
  const auto expired_archive = NSKeyedArchiver::archivedDataWithRootObject(expired, true, nullptr);
  ASSERT_TRUE(expired_archive.has_value());
  struct Case {
    const char* what;
    std::optional<std::string> file;  // the file the copies find; none: no file
  } cases[] = {
      {"no file", std::nullopt},
      {"an expired file", std::string(expired_archive->begin(), expired_archive->end())},
      {"a damaged file", "QMKA damaged"},
  };
  platform::foundation::ScopedTestFolder folder;
  int index = 0;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      const std::string data_home = folder.Path("data" + std::to_string(index++));
      const std::string root = data_home + "/quillmere/face_sdk_pseudonymous_id_child";
      const std::string id_folder =
          root + "/Library/Application Support/Brenvik/Ostrell/PseudonymousID";
      if (c.file.has_value()) {
        ASSERT_TRUE(std::filesystem::create_directories(id_folder));
        std::ofstream(id_folder + "/value.txt", std::ios::binary) << *c.file;
      }
      WaitingCopies copies(data_home);
      for (int i = 0; i < kCopies; ++i) {
        ASSERT_TRUE(copies.Start(QM_PSEUDONYMOUS_ID_CHILD, QM_PSEUDONYMOUS_ID_CHILD));
      }
      ASSERT_TRUE(platform::foundation::WaitWithin("the copies to be ready",
                                                   [&] { return copies.WaitUntilReady(); }));
      const std::vector<std::string> outputs =
          platform::foundation::WaitWithin("the copies to end", [&] { return copies.Release(); });

      auto bytes = NSDataWithContentsOfFile(id_folder + "/value.txt", nullptr);
      ASSERT_TRUE(bytes.has_value());
      auto stored = NSKeyedUnarchiver::unarchivedObjectOfClass<QVXPseudonymousID>(*bytes, nullptr);
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(stored->uuid().size(), 36u);  // a new UUID, not the expired one
      ASSERT_EQ(outputs.size(), static_cast<size_t>(kCopies));
      EXPECT_THAT(outputs, Each(root + "\n" + stored->uuid() + "\n"));
      // The losers' writes leave nothing beside the file.
      std::vector<std::string> entries;
      for (const auto& entry : std::filesystem::directory_iterator(id_folder)) {
        entries.push_back(entry.path().filename().string());
      }
      EXPECT_THAT(entries, ElementsAre("value.txt"));
    }
  }
}

// The data folder of an application without a bundle identifier is named after its program
// file: not after the name it was started under, and the same after an upgrade replaced or
// removed the file while it runs.
TEST(ApplicationDataFolderTest, IsNamedAfterTheProgramsFile) {
  namespace fs = std::filesystem;
  enum class Change { kNone, kReplaced, kRemoved };
  const std::string built = QM_PSEUDONYMOUS_ID_CHILD;
  const std::string built_name = fs::path(built).filename().string();
  struct Case {
    const char* what;
    std::string file;    // a copy of the program in bin/ that runs; empty: the built program
    std::string link;    // a link in bin/ to the program that is started; empty: none
    std::string argv0;   // empty: the path started
    Change change;       // done to the file after the program started
    std::string folder;  // the application's folder expected
  } cases[] = {
      {"started through a link", "", "alias", "", Change::kNone, built_name},
      {"started by a launcher under another name", "", "", "launcher", Change::kNone, built_name},
      {"its file replaced while it runs", "app", "", "", Change::kReplaced, "app"},
      {"its file removed while it runs", "app", "", "", Change::kRemoved, "app"},
      {"its file named like a removed one", "app (deleted)", "", "", Change::kNone,
       "app (deleted)"},
  };
  platform::foundation::ScopedTestFolder folder;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = folder.Path(std::to_string(index++));
    ASSERT_TRUE(fs::create_directories(base + "/bin"));
    std::string file = built;
    if (!c.file.empty()) {
      file = base + "/bin/" + c.file;
      fs::copy_file(built, file);
    }
    std::string started = file;
    if (!c.link.empty()) {
      started = base + "/bin/" + c.link;
      fs::create_symlink(file, started);
    }
    WaitingCopies copies(base + "/data");
    ASSERT_TRUE(copies.Start(started, c.argv0.empty() ? started : c.argv0));
    ASSERT_TRUE(platform::foundation::WaitWithin("the program to be ready",
                                                 [&] { return copies.WaitUntilReady(); }));
    if (c.change == Change::kReplaced) {
      fs::copy_file(built, file + ".new");
      fs::rename(file + ".new", file);
    } else if (c.change == Change::kRemoved) {
      fs::remove(file);
    }
    const std::vector<std::string> outputs =
        platform::foundation::WaitWithin("the program to end", [&] { return copies.Release(); });
    ASSERT_EQ(outputs.size(), 1u);
    const std::string root = base + "/data/quillmere/" + c.folder;
    EXPECT_THAT(outputs[0], StartsWith(root + "\n"));
    EXPECT_EQ(outputs[0].size(), root.size() + 1 + 36 + 1) << outputs[0];  // the root, a UUID
  }
}

}  // namespace
