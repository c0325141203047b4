#include "usage_log/log_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/exit_handler_testing.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/wait_within.h"
#include "platform/objc/shared_self_testing.h"
#include "platform/uikit/ui_accessibility.h"
#include "platform/uikit/ui_application.h"
#include "platform/utility/base_logger.h"
#include "usage_base/manual_clock_test_util.h"
#include "usage_base/wire_test_util.h"
#include "usage_log/log_transformers.h"

namespace {

using ::platform::foundation::WaitWithin;

namespace fs = std::filesystem;
using platform::foundation::ScopedTestFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The records of a log file; `torn` tells whether bytes after the last whole record remain.
struct Split {
  std::vector<std::string> records;
  bool torn = false;
};
Split SplitRecords(const std::string& bytes) {
  Split split;
  size_t i = 0;
  while (i < bytes.size()) {
    uint64_t length = 0;
    int shift = 0;
    bool complete = false;
    while (i < bytes.size() && shift < 64) {
      auto b = static_cast<unsigned char>(bytes[i++]);
      length |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if (b < 0x80) {
        complete = true;
        break;
      }
    }
    if (!complete || length > bytes.size() - i) {
      split.torn = true;
      break;
    }
    split.records.push_back(bytes.substr(i, length));
    i += length;
  }
  return split;
}

// The log files below `directory` ("context" and "state" left out), sorted.
std::vector<std::string> LogFiles(const std::string& directory) {
  std::vector<std::string> files;
  if (!fs::exists(directory)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    std::string name = entry.path().filename();
    if (entry.is_regular_file() && name != "context" && name != "state") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> ContextFolders(const std::string& directory) {
  std::vector<std::string> folders;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file() && entry.path().filename() == "context") {
      folders.push_back(entry.path().parent_path());
    }
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

bool EndsWithTmp(const std::string& path) {
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".tmp") == 0;
}

// The writer reads the bundle identifier once per process, so the whole process has this one.
class BundleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    platform::foundation::SetMainBundlePath(folder_.path());
    platform::foundation::SetInfoDictionary(
        *NSBundle::mainBundle(), {{kCFBundleIdentifierKey, std::string("com.example.app")}});
  }
  void TearDown() override { platform::foundation::SetMainBundlePath(""); }

 private:
  ScopedTestFolder folder_;
};
const auto* const bundle_environment = ::testing::AddGlobalTestEnvironment(new BundleEnvironment);

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(JQXUIKitAXUtils::sharedInstance()->isCacheInitialized()); }
  // The writer's queue lets go of its last block, and of the writer that block keeps, only after
  // waitForQueueToFinish has returned; the writer closes and renames its open files when it goes.
  // The case ends once its writer is gone, before its folder goes: nothing of this case comes
  // later, on the writer's thread, into a removed folder or into another case's messages.
  void TearDown() override {
    std::weak_ptr<JQXLogWriter> writer = writer_;
    writer_.reset();
    WaitWithin("the case's writer to go", [&] {
      while (!writer.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }

  std::shared_ptr<NSURL> Directory() { return NSURL::fileURLWithPath(folder_.Path("logs"), true); }
  std::string DirectoryPath() { return folder_.Path("logs"); }

  std::shared_ptr<JQXTrassenLogEvent> Event(int64_t source = 700, bool anonymous = true) {
    auto event = JQXTrassenLogEvent::initWithLogSource(source, anonymous, clock_);
    if (!anonymous) event->setObfuscatedHollinID("acct");
    return event;
  }
  void Write(std::shared_ptr<JQXTrassenLogEvent> event, JQXTrassenLogTransformers list = {}) {
    writer_->writeLog(std::move(event), nullptr, Directory(), clock_, list);
    writer_->waitForQueueToFinish();
  }

  ScopedTestFolder folder_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<JQXLogWriter> writer_ = JQXLogWriter::init();
};

// The file read by an independent reader: Python splits the varint-prefixed records and protoc
// decodes each one without our schema.
TEST_F(LogWriterTest, RecordBytes) {
  Write(Event(700, false));
  auto full = Event(700, false);
  full->setEventCode(3);
  full->addTestCodes({7, 8});
  full->setExtensionData(std::string("\x08\x05", 2));
  full->setComponentID("component");
  full->setEventFlowID(12);
  full->setIsUserInitiated(true);
  full->setTestID("test");
  full->setTovrickOverride("cookie");
  full->addExperimentID(21);
  Write(full);
  writer_->flush();

  auto files = LogFiles(DirectoryPath());
  ASSERT_THAT(files, SizeIs(1));
  EXPECT_FALSE(EndsWithTmp(files[0]));
  const std::string script = folder_.Path("split.py");
  std::ofstream(script) << "import sys\n"
                           "data = open(sys.argv[1], 'rb').read()\n"
                           "i = 0\n"
                           "while i < len(data):\n"
                           "    n = shift = 0\n"
                           "    while True:\n"
                           "        b = data[i]; i += 1; n |= (b & 0x7f) << shift; shift += 7\n"
                           "        if b < 0x80: break\n"
                           "    print(data[i:i + n].hex()); i += n\n";
  FILE* pipe = popen(("python3 " + script + " " + files[0]).c_str(), "r");
  std::vector<std::string> records;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string hex(line);
    while (!hex.empty() && hex.back() == '\n') hex.pop_back();
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    records.push_back(bytes);
  }
  ASSERT_EQ(pclose(pipe), 0);
  ASSERT_THAT(records, SizeIs(2));

  auto top_level_fields = [](const std::string& decoded) {
    std::set<int> fields;
    std::istringstream lines(decoded);
    std::string text;
    while (std::getline(lines, text)) {
      if (!text.empty() && isdigit(static_cast<unsigned char>(text[0]))) {
        fields.insert(std::stoi(text));
      }
    }
    return fields;
  };
  const std::string minimal = qm_wire_test::DecodeRaw(records[0]);
  EXPECT_EQ(top_level_fields(minimal), (std::set<int>{1, 15, 17}));
  EXPECT_THAT(minimal, HasSubstr("1: 1700000000000\n"));
  EXPECT_THAT(minimal, HasSubstr("15: 35999\n"));  // -18000, zigzag
  EXPECT_THAT(minimal, HasSubstr("17: 1000000\n"));

  const std::string decoded = qm_wire_test::DecodeRaw(records[1]);
  std::set<int> fields = top_level_fields(decoded);
  EXPECT_EQ(fields, (std::set<int>{1, 6, 10, 11, 12, 14, 15, 16, 17, 20, 26, 28}));
  for (int never : {2, 4, 8, 13, 21, 22, 24, 25, 27, 29}) EXPECT_EQ(fields.count(never), 0u);
  // One tag per test code.
  EXPECT_THAT(qm_wire_test::Hex(records[1]), HasSubstr("A0 01 07 A0 01 08"));
  LogEvent parsed;
  ASSERT_TRUE(parsed.ParseFromString(records[1]));
  EXPECT_THAT(parsed.test_code(), ElementsAre(7, 8));
}

TEST_F(LogWriterTest, FoldersOfContextsAndTierOverrides) {
  // Two events of one context share a folder and a file.
  Write(Event());
  Write(Event());
  auto folders = ContextFolders(DirectoryPath());
  ASSERT_THAT(folders, SizeIs(1));
  const std::string prefix = DirectoryPath() + "/0/com.example.app-";
  ASSERT_EQ(folders[0].rfind(prefix, 0), 0u) << folders[0];
  const std::string digest = folders[0].substr(prefix.size());
  EXPECT_EQ(digest.size(), 32u);
  FILE* pipe = popen(("md5sum " + folders[0] + "/context").c_str(), "r");
  char sum[33] = {};
  ASSERT_EQ(fread(sum, 1, 32, pipe), 32u);
  pclose(pipe);
  EXPECT_EQ(std::string(sum), digest);
  auto files = LogFiles(DirectoryPath());
  ASSERT_THAT(files, SizeIs(1));
  EXPECT_THAT(SplitRecords(ReadFile(files[0])).records, SizeIs(2));

  JQXLogContext context;
  ASSERT_TRUE(context.ParseFromString(ReadFile(folders[0] + "/context")));
  EXPECT_EQ(context.log_source(), 700);
  EXPECT_TRUE(context.is_anonymous());
  EXPECT_EQ(context.client_info().client_type(), ClientInfo::IosV2);
  EXPECT_FALSE(context.has_pseudonymous_id());
  EXPECT_FALSE(context.has_app_quendal_id_code());

  // The uploader stores an override; later events of the source go to tier 2.
  JQXUploaderState state;
  auto* entry = state.mutable_qos_tier()->add_qos_tier_configuration();
  entry->set_log_source(static_cast<LogRequest_LogSource>(700));
  entry->set_qos_tier(QosTierConfiguration::UnmeteredOrDaily);
  std::ofstream(DirectoryPath() + "/state") << state.SerializeAsString();
  Write(Event());
  EXPECT_THAT(ContextFolders(DirectoryPath()), SizeIs(1));  // overrides are read once
  writer_->invalidateOverridesInLogDirectory(Directory());
  Write(Event());
  folders = ContextFolders(DirectoryPath());
  ASSERT_THAT(folders, SizeIs(2));
  EXPECT_EQ(folders[1].rfind(DirectoryPath() + "/2/com.example.app-", 0), 0u) << folders[1];
}

TEST_F(LogWriterTest, FilesRotateAfterTenMinutes) {
  const int64_t start = clock_->currentTimeMilliseconds();
  Write(Event());
  clock_->set(start + 600000);
  Write(Event());
  auto files = LogFiles(DirectoryPath());
  ASSERT_THAT(files, SizeIs(1));
  EXPECT_TRUE(EndsWithTmp(files[0]));

  clock_->set(start + 600001);
  Write(Event());
  files = LogFiles(DirectoryPath());
  ASSERT_THAT(files, SizeIs(2));
  int finished = 0;
  for (const auto& file : files) {
    if (!EndsWithTmp(file)) {
      ++finished;
      EXPECT_THAT(SplitRecords(ReadFile(file)).records, SizeIs(2));
    }
  }
  EXPECT_EQ(finished, 1);
}

TEST(LogOutputStreamTest, OldFilesKeepTheirTemporaryName) {
  ScopedTestFolder folder;
  auto clock = std::make_shared<ManualClock>();
  const int64_t start = clock->currentTimeMilliseconds();
  for (auto [age, renamed] : {std::pair<int64_t, bool>{1199999, true}, {1200000, false}}) {
    clock->set(start);
    auto url = NSURL::fileURLWithPath(folder.path() + "/log" + std::to_string(age));
    auto stream = JQXLogOutputStream::initWithURL(url, clock);
    ASSERT_NE(stream, nullptr);
    LogEvent event;
    event.set_event_time_ms(1);
    ASSERT_TRUE(stream->writeLogEvent(event));
    EXPECT_EQ(stream->bytesWritten(), event.ByteSizeLong());
    clock->set(start + age);
    stream->closeAndMaybeRename();
    EXPECT_EQ(fs::exists(url->path()), renamed) << age;
    EXPECT_EQ(fs::exists(url->path() + ".tmp"), !renamed) << age;

    auto handler = std::make_shared<platform::foundation::RecordingAssertionHandler>();
    platform::foundation::ScopedAssertionHandler scoped(handler);
    EXPECT_FALSE(stream->writeLogEvent(event));
    EXPECT_EQ(handler->failures().size(), 1u);
  }
}

// On a full disk the first record of a new file fails: the file it would have started goes.
TEST(LogOutputStreamTest, AFileWithoutARecordIsRemovedWhenClosed) {
  ScopedTestFolder folder;
  auto clock = std::make_shared<ManualClock>();
  auto url = NSURL::fileURLWithPath(folder.Path("log"));
  // Every write to the file fails as on a full disk.
  ASSERT_EQ(symlink("/dev/full", (url->path() + ".tmp").c_str()), 0);
  auto stream = JQXLogOutputStream::initWithURL(url, clock);
  ASSERT_NE(stream, nullptr);
  platform::utility::BaseLoggerCapture capture;
  LogEvent event;
  event.set_event_time_ms(1);
  EXPECT_FALSE(stream->writeLogEvent(event));
  stream->closeAndMaybeRename();
  EXPECT_FALSE(fs::exists(fs::symlink_status(url->path())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(url->path() + ".tmp")));
}

// A failed move keeps the ".tmp" file and its events for the uploader.
TEST_F(LogWriterTest, FailedMoveKeepsTheTemporaryFile) {
  Write(Event());
  auto files = LogFiles(DirectoryPath());
  ASSERT_THAT(files, SizeIs(1));
  const std::string destination = files[0].substr(0, files[0].size() - 4);
  fs::create_directory(destination);  // in the way
  platform::utility::BaseLoggerCapture capture;
  writer_->flush();
  EXPECT_TRUE(fs::exists(files[0]));
  ASSERT_THAT(capture.messages(), SizeIs(1));
  EXPECT_THAT(capture.messages()[0], HasSubstr("Could not move file from "));
  EXPECT_THAT(capture.messages()[0], HasSubstr(". Dropping logs"));
}

TEST_F(LogWriterTest, UnusableContextFoldersDropTheirEventsEveryTime) {
  Write(Event(700));
  Write(Event(327));
  writer_->flush();
  for (const auto& folder : ContextFolders(DirectoryPath())) {
    JQXLogContext other;
    other.set_log_source(static_cast<LogRequest_LogSource>(1));
    std::ofstream(folder + "/context", std::ios::trunc) << other.SerializeAsString();
  }
  platform::utility::BaseLoggerCapture capture;
  Write(Event(327));  // silent
  EXPECT_THAT(capture.messages(), IsEmpty());
  Write(Event(700));
  Write(Event(700));
  Write(Event(701));  // another context is unaffected
  EXPECT_THAT(capture.messages(),
              ElementsAre("JQXLogContext hash collision. This should be rare. Dropping log.",
                          "Could not write log for log source 700 to disk, dropping log.",
                          "JQXLogContext hash collision. This should be rare. Dropping log.",
                          "Could not write log for log source 700 to disk, dropping log."));

  writer_->flush();
  for (const auto& folder : ContextFolders(DirectoryPath())) {
    std::ofstream(folder + "/context", std::ios::trunc) << "\xff\xff";
  }
  platform::utility::BaseLoggerCapture garbage;
  Write(Event(700));
  Write(Event(327));
  ASSERT_THAT(garbage.messages(), SizeIs(2));
  EXPECT_THAT(garbage.messages()[0], ::testing::StartsWith("Failed to read JQXLogContext file: "));
}

class Dropper : public JQXTrassenLogTransformer {
 public:
  std::shared_ptr<JQXTrassenLogEvent> transform(std::shared_ptr<JQXTrassenLogEvent>) override {
    return nullptr;
  }
};

// Holds every event until released.
class Gate : public JQXTrassenLogTransformer {
 public:
  std::shared_ptr<JQXTrassenLogEvent> transform(std::shared_ptr<JQXTrassenLogEvent> e) override {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitWithin("the gate to open", [&] { open_condition_.wait(lock, [this] { return open_; }); });
    return e;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    open_condition_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_condition_;
  bool open_ = false;
};

TEST_F(LogWriterTest, DroppedEventsLeaveNoTraceAndGlobalTransformersAreRefused) {
  platform::utility::BaseLoggerCapture capture;
  Write(Event(), {std::make_shared<Dropper>()});
  EXPECT_FALSE(fs::exists(DirectoryPath() + "/0"));
  EXPECT_THAT(capture.messages(), IsEmpty());
  JQXTrassenLogger::addGlobalLogTransformer(std::make_shared<Dropper>());
  EXPECT_THAT(capture.messages(),
              ElementsAre("Cannot add a global log transformer after logs have already been "
                          "written."));
}

TEST_F(LogWriterTest, OneBackgroundTaskSpansOverlappingWrites) {
  auto gate = std::make_shared<Gate>();
  const unsigned long begun = platform::uikit::BackgroundTasksBegun();
  for (int i = 0; i < 3; ++i) writer_->writeLog(Event(), nullptr, Directory(), clock_, {gate});
  EXPECT_THAT(platform::uikit::RunningBackgroundTasks(), ElementsAre("JQXLogWriter"));
  gate->open();
  writer_->waitForQueueToFinish();
  EXPECT_EQ(platform::uikit::BackgroundTasksBegun(), begun + 1);
  EXPECT_THAT(platform::uikit::RunningBackgroundTasks(), IsEmpty());

  // Entering the background closes every file.
  ASSERT_TRUE(EndsWithTmp(LogFiles(DirectoryPath())[0]));
  platform::uikit::MoveApplicationToState(UIApplicationStateBackground);
  writer_->waitForQueueToFinish();
  for (const auto& file : LogFiles(DirectoryPath())) EXPECT_FALSE(EndsWithTmp(file)) << file;
  platform::uikit::MoveApplicationToState(UIApplicationStateActive);
  writer_->waitForQueueToFinish();

  // When time runs out the task ends, and the writes still finish.
  auto slow = std::make_shared<Gate>();
  writer_->writeLog(Event(), nullptr, Directory(), clock_, {slow});
  platform::uikit::ExpireBackgroundTasks();
  EXPECT_THAT(platform::uikit::RunningBackgroundTasks(), IsEmpty());
  slow->open();
  writer_->waitForQueueToFinish();
  EXPECT_THAT(LogFiles(DirectoryPath()), SizeIs(2));
}

// A writer no shared_ptr owns (by value, in a unique_ptr) refuses every call that queues work
// for later, before it counts a write, begins a background task or touches a file; the calls
// that wait for the queue work, so its queue is always found empty.
TEST_F(LogWriterTest, AWriterNoSharedPtrOwnsWaitsButNeverQueuesWork) {
  struct Case {
    std::string name;
    std::function<void(JQXLogWriter& writer)> call;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"writeLog", [&](JQXLogWriter& w) { w.writeLog(Event(), nullptr, Directory(), clock_, {}); },
       "JQXLogWriter::writeLog"},
      {"invalidateOverridesInLogDirectory",
       [&](JQXLogWriter& w) { w.invalidateOverridesInLogDirectory(Directory()); },
       "JQXLogWriter::invalidateOverridesInLogDirectory"},
      {"applicationDidEnterBackground", [](JQXLogWriter& w) { w.applicationDidEnterBackground(); },
       "JQXLogWriter::applicationDidEnterBackground"},
      {"applicationWillEnterForeground",
       [](JQXLogWriter& w) { w.applicationWillEnterForeground(); },
       "JQXLogWriter::applicationWillEnterForeground"},
      {"flush", [](JQXLogWriter& w) { w.flush(); }, "works"},
      {"applicationWillTerminate", [](JQXLogWriter& w) { w.applicationWillTerminate(); }, "works"},
      {"waitForQueueToFinish", [](JQXLogWriter& w) { w.waitForQueueToFinish(); }, "works"},
  };
  // What a call may leave behind: background tasks, files, a queue that never empties.
  auto state = [&](JQXLogWriter& writer) {
    WaitWithin("the unowned writer's queue", [&] { writer.waitForQueueToFinish(); });
    std::ostringstream s;
    s << platform::uikit::RunningBackgroundTasks().size() << " tasks, "
      << LogFiles(DirectoryPath()).size() << " files";
    return s.str();
  };
  for (const Case& c : cases) {
    JQXLogWriter by_value;
    auto in_unique_ptr = std::make_unique<JQXLogWriter>();
    for (JQXLogWriter* writer : {&by_value, in_unique_ptr.get()}) {
      SCOPED_TRACE(c.name + (writer == &by_value ? ", by value" : ", in a unique_ptr"));
      const std::string before = state(*writer);
      EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { c.call(*writer); }), c.outcome);
      EXPECT_EQ(state(*writer), before);
    }
  }
  // The shared writer was not disturbed: it still writes.
  Write(Event());
  EXPECT_THAT(LogFiles(DirectoryPath()), SizeIs(1));
}

// A host that never runs the main loop still gets its events written, in order, and their
// contexts carry the accessibility state read on the writer's queue. Runs in a process of its
// own, whose accessibility cache starts empty and which no test has filled.
TEST(LogWriterCacheTest, WritesWithoutAMainLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Worked out in a scope of its own: std::exit unwinds nothing, and the folder must go
        // before it.
        const int exit_code = [] {
          ScopedTestFolder folder;
          auto directory = NSURL::fileURLWithPath(folder.path(), true);
          auto clock = std::make_shared<ManualClock>();
          platform::uikit::SetAccessibilityFeature(UIAccessibilityFeature::kVoiceOver, true);
          auto writer = JQXLogWriter::init();
          auto write = [&](int code) {
            auto e = JQXTrassenLogEvent::initWithLogSource(700, true, clock);
            e->setEventCode(code);
            writer->writeLog(e, nullptr, directory, clock, {});
          };
          auto check = [&](const char* when, std::vector<int> expected) {
            WaitWithin(
                "the writes of a process without a main loop",
                [&] { writer->waitForQueueToFinish(); }, std::chrono::seconds(30));
            auto files = LogFiles(folder.path());
            auto folders = ContextFolders(folder.path());
            if (files.size() != 1 || folders.size() != 1) {
              fprintf(stderr, "%s: %zu files in %zu folders\n", when, files.size(), folders.size());
              return false;
            }
            std::vector<int> codes;
            for (const auto& record : SplitRecords(ReadFile(files[0])).records) {
              LogEvent parsed;
              parsed.ParseFromString(record);
              codes.push_back(parsed.event_code());
            }
            JQXLogContext context;
            context.ParseFromString(ReadFile(folders[0] + "/context"));
            const auto& state = context.client_info().ios_client_info().accessibility_state();
            if (codes != expected || !state.voice_over_running() || state.has_bold_text_enabled()) {
              fprintf(stderr, "%s: %zu records, voice over %d, bold text %d\n", when, codes.size(),
                      state.voice_over_running(), state.has_bold_text_enabled());
              return false;
            }
            return true;
          };
          for (int code = 1; code <= 3; ++code) write(code);
          if (!check("without a main loop", {1, 2, 3})) return 1;
          // A main loop that runs later changes nothing: the same context, the same file.
          platform::dispatch::RunUntilIdle();
          write(4);
          return check("after the main loop ran", {1, 2, 3, 4}) ? 0 : 1;
        }();
        std::exit(exit_code);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- Child processes -----------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child StartChild(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    std::string program = QM_LOG_WRITER_CHILD;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  return {pid, fdopen(fds[0], "r")};
}

// The event codes of every whole record below `directory`, and how many files end torn.
std::multiset<int> EventCodes(const std::string& directory, int* torn_files) {
  std::multiset<int> codes;
  *torn_files = 0;
  for (const auto& file : LogFiles(directory)) {
    Split split = SplitRecords(ReadFile(file));
    if (split.torn) ++*torn_files;
    for (const auto& record : split.records) {
      LogEvent event;
      EXPECT_TRUE(event.ParseFromString(record)) << file;
      codes.insert(event.event_code());
    }
  }
  return codes;
}

// A writer that cannot keep up holds a bounded number of events: those beyond are dropped, the
// first of each run of drops is logged, and once the writer has caught up it takes events again.
TEST_F(LogWriterTest, EventsBeyondTheQueueLimitAreDroppedAndSaidOncePerRun) {
  const int limit = static_cast<int>(JQXLogWriter::kMaxQueuedWrites);
  auto write = [&](int code, const JQXTrassenLogTransformers& transformers = {}) {
    auto event = Event();
    event->setEventCode(code);
    writer_->writeLog(event, nullptr, Directory(), clock_, transformers);
  };
  platform::utility::BaseLoggerCapture capture;
  for (int run = 0; run < 2; ++run) {
    auto stuck = std::make_shared<Gate>();
    const int first = run * (limit + 1) + 1;
    // The first event holds the queue, and all behind it wait.
    write(first, {stuck});
    for (int code = first + 1; code < first + limit + 50; ++code) write(code);
    ASSERT_THAT(capture.messages(), SizeIs(run + 1));
    EXPECT_EQ(capture.messages()[run],
              "Log writer is " + std::to_string(limit) +
                  " events behind, dropping new logs until it catches up.");
    stuck->open();
    writer_->waitForQueueToFinish();
    write(first + limit);  // caught up: taken again
    writer_->waitForQueueToFinish();
  }
  int torn = 0;
  std::multiset<int> codes = EventCodes(DirectoryPath(), &torn);
  std::multiset<int> expected;
  for (int code = 1; code <= 2 * (limit + 1); ++code) expected.insert(code);
  EXPECT_EQ(codes, expected);
  EXPECT_THAT(capture.messages(), SizeIs(2));
}

TEST_F(LogWriterTest, ChildOverItsFileSizeLimitKeepsWholeRecords) {
  Child child = StartChild({DirectoryPath(), "200", "10", "2000"});
  ASSERT_GT(child.pid, 0);
  long logged = 0;
  long failed = 0;
  char line[128];
  while (fgets(line, sizeof line, child.out) != nullptr) sscanf(line, "%ld %ld", &logged, &failed);
  fclose(child.out);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(logged, 200);
  EXPECT_GT(failed, 0);  // the limit was reached

  int torn = 0;
  std::multiset<int> codes = EventCodes(DirectoryPath(), &torn);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(static_cast<long>(codes.size()), logged - failed);
  EXPECT_EQ(std::set<int>(codes.begin(), codes.end()).size(), codes.size());
  EXPECT_GT(LogFiles(DirectoryPath()).size(), 1u);
  for (const auto& file : LogFiles(DirectoryPath())) EXPECT_LE(fs::file_size(file), 2000u);
}

TEST_F(LogWriterTest, KilledChildKeepsEveryReportedEvent) {
  Child child = StartChild({DirectoryPath(), "0", "7"});
  ASSERT_GT(child.pid, 0);
  long reported = 0;
  long failed = 0;
  char line[128];
  while (reported < 500 && fgets(line, sizeof line, child.out) != nullptr) {
    sscanf(line, "%ld %ld", &reported, &failed);
  }
  kill(child.pid, SIGKILL);
  // Lines written before the kill may still be in the pipe.
  while (fgets(line, sizeof line, child.out) != nullptr)
    sscanf(line, "%ld %ld", &reported, &failed);
  fclose(child.out);
  int status = 0;
  waitpid(child.pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(failed, 0);

  int torn = 0;
  std::multiset<int> codes = EventCodes(DirectoryPath(), &torn);
  EXPECT_LE(torn, 1);
  for (int code = 1; code <= reported; ++code) {
    ASSERT_EQ(codes.count(code), 1u) << "event " << code << " of " << reported;
  }
}

TEST_F(LogWriterTest, TwoProcessesShareOneContextFolder) {
  Child first = StartChild({DirectoryPath(), "300", "50"});
  Child second = StartChild({DirectoryPath(), "300", "50"});
  for (Child* child : {&first, &second}) {
    char line[128];
    while (fgets(line, sizeof line, child->out) != nullptr) {
    }
    fclose(child->out);
    int status = 0;
    waitpid(child->pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto folders = ContextFolders(DirectoryPath());
  ASSERT_THAT(folders, SizeIs(1));
  auto files = LogFiles(DirectoryPath());
  EXPECT_THAT(files, SizeIs(2));
  int torn = 0;
  std::multiset<int> codes = EventCodes(DirectoryPath(), &torn);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(codes.size(), 600u);
  for (int code = 1; code <= 300; ++code) EXPECT_EQ(codes.count(code), 2u) << code;
  // The folder's name is the digest of its "context" file.
  JQXLogContext context;
  ASSERT_TRUE(context.ParseFromString(ReadFile(folders[0] + "/context")));
  EXPECT_EQ("-" + JQXLogContextHashForFilePath(context), folders[0].substr(folders[0].rfind('-')));
}

// A process that returns from main while its writer is busy: once the exit has begun, nothing
// more is written (as the program's static objects go), and what was written is whole.
TEST_F(LogWriterTest, NothingIsWrittenOnceTheExitHasBegun) {
  Child child = StartChild({"--exit-while-writing", DirectoryPath(), "5000"});
  ASSERT_GT(child.pid, 0);
  uintmax_t first = 0, second = 0;
  const int read = fscanf(child.out, "%ju %ju", &first, &second);
  fclose(child.out);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ASSERT_EQ(read, 2);
  EXPECT_EQ(first, second) << "the writer went on writing during the exit";
  int torn = 0;
  std::multiset<int> codes = EventCodes(DirectoryPath(), &torn);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(std::set<int>(codes.begin(), codes.end()).size(), codes.size());
}

// Everything the child prints until it ends, and how it ended; a child still running after a
// minute is killed and reported as such.
struct Ended {
  std::string output;
  int status = 0;
  bool in_time = false;
};

Ended RunToEnd(const std::vector<std::string>& args) {
  Ended ended;
  Child child = StartChild(args);
  if (child.pid <= 0) return ended;
  const int fd = fileno(child.out);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      ended.in_time = true;
      break;
    }
    ended.output.append(buffer, static_cast<size_t>(got));
  }
  if (!ended.in_time) kill(child.pid, SIGKILL);
  fclose(child.out);
  waitpid(child.pid, &ended.status, 0);
  return ended;
}

// A process returns from main while its write waits for the experiment tokens of the shared flag
// store, which is busy: the exit lets the store answer, so the write under way ends, and nothing
// is left running. A second start over the same folders ends as well.
TEST_F(LogWriterTest, TheWriteUnderWayAtTheEndGetsItsTokensAndEnds) {
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const Ended ended = RunToEnd({"--exit-mid-lookup", DirectoryPath(), "200"});
    ASSERT_TRUE(ended.in_time) << ended.output;
    ASSERT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0)
        << "status " << ended.status << "\n"
        << ended.output;
    EXPECT_THAT(ended.output, Not(HasSubstr("still runs a block at exit")));
    int torn = 0;
    std::multiset<int> codes = EventCodes(DirectoryPath(), &torn);
    EXPECT_EQ(torn, 0);
    // Every start wrote its first event, the one under way as the exit began.
    EXPECT_EQ(codes.count(1), static_cast<size_t>(start));
  }
}

// The process ends while a write is under way and two wait behind it, never to run: a wait for the
// writer's queue returns once the queue has stopped, before the stop's limit runs out, whether it
// was waiting as the end came or was called after the stop (from the host's exit handler).
TEST_F(LogWriterTest, AWaitForTheQueueReturnsOnceTheEndHasStoppedIt) {
  for (const char* when : {"waiting", "after"}) {
    SCOPED_TRACE(when);
    const std::string directory = folder_.Path(when);
    const Ended ended = RunToEnd({"--wait-at-exit", directory, when});
    ASSERT_TRUE(ended.in_time) << ended.output;
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0)
        << "status " << ended.status;
    EXPECT_EQ(ended.output, "waitForQueueToFinish returned in time\n");
    int torn = 0;
    EXPECT_EQ(EventCodes(directory, &torn), std::multiset<int>{1});
  }
}

// A process killed while it writes a context file leaves the write's hidden temporary. A writer
// removes those of processes that no longer run at its first write into each log directory it
// writes into; the temporary of a running process (this one) stays.
TEST_F(LogWriterTest, EachLogDirectoryLosesTheTemporariesOfKilledWritesAtItsFirstWrite) {
  auto hidden = [](const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
      const std::string name = entry.path().filename();
      if (name[0] == '.') names.insert(name);
    }
    return names;
  };
  const std::string live =
      ".state." + std::string(32, 'A') + "-" + std::to_string(getpid()) + "-1.tmp";
  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    const std::string directory = folder_.Path(name);
    const Ended killed = RunToEnd({"--killed-writing-context", directory});
    ASSERT_TRUE(killed.in_time) << killed.output;
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
        << "status " << killed.status;
    ASSERT_THAT(hidden(directory), SizeIs(1));
    std::ofstream(fs::path(directory) / live) << "x";

    writer_->writeLog(Event(), nullptr, NSURL::fileURLWithPath(directory, true), clock_, {});
    writer_->waitForQueueToFinish();
    EXPECT_THAT(hidden(directory), ElementsAre(live));
  }
}

// Events are hashed on background queues, which may still be busy while the process exits:
// the exit must not tear the digest down under them.
TEST(LogWriterExitTest, HashingWhileTheProcessExitsDoesNotCrash) {
  for (int round = 0; round < 50; ++round) {
    Child child = StartChild({"--hash-at-exit"});
    ASSERT_GT(child.pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    if (child.out != nullptr) fclose(child.out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << ", status " << status;
  }
}

// A write may still run while the process's static objects go, so the bundle identifier that
// names the context folders lasts until the end. An identifier too long to sit inside a
// std::string is gone once a plain static is destroyed, and a write at exit then reads what is
// gone.
TEST(LogWriterExitTest, BundleIdentifierOutlivesAnExitHandlerRegisteredBeforeItWasRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::foundation::SetInfoDictionary(
            *NSBundle::mainBundle(),
            {{kCFBundleIdentifierKey,
              std::string("com.example.an-identifier-past-a-short-string")}});
        // Made before the handler, so that they go after it: the folder, and the writer's queue
        // that stops at exit.
        const std::string directory = ScopedTestFolder::ForProcess().Path("logs");
        auto writer = JQXLogWriter::sharedInstance();
        // Each write goes to a directory of its own, so that it opens a file and names its folder.
        platform::foundation::ExitReadingAgainAtExit([directory, writer] {
          static int writes = 0;
          const std::string own = directory + "/" + std::to_string(++writes);
          auto clock = std::make_shared<ManualClock>();
          writer->writeLog(JQXTrassenLogEvent::initWithLogSource(700, true, clock), nullptr,
                           NSURL::fileURLWithPath(own, true), clock, {});
          WaitWithin("the write", [&] { writer->waitForQueueToFinish(); });
          std::string folders;
          for (const auto& folder : ContextFolders(own)) {
            folders += folder.substr(own.size()) + "\n";
          }
          return folders;
        });
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
