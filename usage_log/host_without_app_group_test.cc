// A host that sets a sandbox and no app-group container, and names no default log directory
// and no flag-store directory: what it logs into a folder of its own is written and uploaded from
// there, what has no folder is dropped and said once, and nothing ends the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "experiment_flags/dunsfell_syncer.h"
#include "experiment_flags/experiment_tokens.h"
#include "platform/fetcher/http_fetcher.h"
#include "platform/foundation/local_http_server.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/wait_within.h"
#include "platform/utility/base_logger.h"
#include "usage_base/app_groups.h"
#include "usage_base/system_clock.h"
#include "usage_log/file_utility.h"
#include "usage_log/log_writer.h"
#include "usage_log/trassen_logger.h"
#include "usage_log/trassen_uploader.h"

namespace {

using platform::foundation::ScopedTestFolder;

struct HostCase {
  const char* name;
  bool own_folder;   // the host hands its loggers and its uploader a folder of its own, else none
  bool success;      // the upload call's answer
  long error_code;   // of the answer's error; 0: none
  int requests;      // batch requests the service received
  int drop_reports;  // times the logger said it drops its events
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

// The shared flag store, settings, identifier store and log writer keep the folders of the
// sandbox they were first made in, so every test of this file runs in one sandbox made for the
// process.
class HostWithoutAppGroup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::foundation::SetSandboxRoot(ScopedTestFolder::ForProcess().Path("sandbox"));
  }
  static void TearDownTestSuite() { platform::foundation::SetSandboxRoot(""); }

  void SetUp() override {
    // The usage-logging and experiment services are this test's loopback server.
    platform::fetcher::SetHostMap(
        {{kZQLDunsfellServiceHost, server_.Base()}, {"trassen.brenvik.com", server_.Base()}});
    server_.Script("/log", {200, ""});
    server_.Script("/log/batch", {200, ""});
  }
  void TearDown() override { platform::fetcher::SetHostMap({}); }

  // Log files (as the writer names them) below `folder`.
  static int LogFilesIn(const std::string& folder) {
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      files += entry.is_regular_file() &&
               JQXTrassenFileUtility::isLogFileName(entry.path().filename().string());
    }
    return files;
  }

  // Asks the uploader for one upload and waits for its answer.
  static std::pair<bool, std::shared_ptr<NSError>> Upload(JQXTrassenUploader& uploader) {
    std::promise<std::pair<bool, std::shared_ptr<NSError>>> answered;
    uploader.uploadWithCompletionHandler([&](bool success, std::shared_ptr<NSError> error) {
      answered.set_value({success, std::move(error)});
    });
    return platform::foundation::WaitWithin("the upload call's answer",
                                            [&] { return answered.get_future().get(); });
  }

  ScopedTestFolder folder_;
  platform::foundation::LocalHttpServer server_;
};

class HostWithoutAppGroupTest : public HostWithoutAppGroup,
                                public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostWithoutAppGroupTest, LogsAndUploadsWhereItHasAFolderAndDropsTheRest) {
  const HostCase& c = GetParam();
  ASSERT_EQ(platform::foundation::AppGroupContainer(ZRBAppGroups::sharedAppGroupName()),
            std::nullopt);
  ASSERT_EQ(JQXTrassenFileUtility::defaultLogDirectory(), nullptr);
  std::shared_ptr<NSURL> directory =
      c.own_folder ? NSURL::fileURLWithPath(folder_.Path("logs"), true) : nullptr;
  platform::utility::BaseLoggerCapture capture;

  auto logger = JQXTrassenLogger::initWithLogSource(700, kJQXTrassenNoAccount, directory);
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->logDirectory() != nullptr, c.own_folder);
  logger->logWithExtension(nullptr);
  logger->logWithExtension(nullptr);

  auto uploader = JQXTrassenUploader::initWithAuthorizer(nullptr, std::nullopt, directory, false);
  ASSERT_NE(uploader, nullptr);
  // The uploader's own counters have no folder here: they are dropped, never put into the
  // host's folder.
  const auto& meta_directory = uploader->metaLogger()->logger()->logDirectory();
  EXPECT_TRUE(meta_directory == nullptr) << "meta counters go to " << meta_directory->path();
  auto [success, error] = Upload(*uploader);

  EXPECT_EQ(success, c.success);
  EXPECT_EQ(error == nullptr ? 0 : error->code(), c.error_code);
  EXPECT_EQ(server_.RequestCount("/log/batch"), c.requests);
  if (c.own_folder) {
    EXPECT_EQ(LogFilesIn(directory->path()), 0);  // sent and deleted
  }
  int drop_reports = 0;
  for (const auto& message : capture.messages()) {
    drop_reports += message == "Could not access log directory, dropping logs of log source 700.";
  }
  EXPECT_EQ(drop_reports, c.drop_reports);
}

const HostCase kHostCases[] = {
    {"NoFolderAtAll", false, false, JQXTrassenErrorCodeLogDirectory, 0, 1},
    {"TheHostsOwnFolder", true, true, 0, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(UsageLog, HostWithoutAppGroupTest, ::testing::ValuesIn(kHostCases),
                         [](const ::testing::TestParamInfo<HostCase>& info) {
                           return std::string(info.param.name);
                         });

// Every event of such a host meets the missing app group (the flag store's shared records, the
// default log directory of the store's own events): each is said once, not once per event.
TEST_F(HostWithoutAppGroup, OneUploadOfManyEventsSaysEachMissingFolderOnce) {
  const std::string group = ZRBAppGroups::sharedAppGroupName();
  const std::string kTexts[] = {
      "The flag store cannot access the shared app group; the app's entitlements must allow the "
      "group " +
          group,
      "Trassen could not access Shared App Group: " + group,
      "Could not access log directory, dropping log",
  };
  constexpr int kEvents = 20;
  auto directory = NSURL::fileURLWithPath(folder_.Path("logs"), true);
  platform::utility::BaseLoggerCapture capture;

  auto logger = JQXTrassenLogger::initWithLogSource(700, kJQXTrassenNoAccount, directory);
  ASSERT_NE(logger, nullptr);
  for (int i = 0; i < kEvents; ++i) logger->logWithExtension(nullptr);
  auto uploader = JQXTrassenUploader::initWithAuthorizer(nullptr, std::nullopt, directory, false);
  ASSERT_NE(uploader, nullptr);
  auto [success, error] = Upload(*uploader);

  EXPECT_TRUE(success) << (error ? error->description() : "");
  EXPECT_EQ(server_.RequestCount("/log/batch"), 1);
  EXPECT_EQ(LogFilesIn(directory->path()), 0);  // sent and deleted
  std::string errors;
  int error_lines = 0;
  std::map<std::string, int> times;
  for (const auto& line : capture.lines()) {
    if (line.level < platform::utility::kLogLevelError) continue;
    ++error_lines;
    ++times[line.message];
    errors += "\n  " + line.message;
  }
  for (const std::string& text : kTexts) EXPECT_LE(times[text], 1) << text;
  EXPECT_LE(error_lines, 10) << "error lines:" << errors;
}

// What a host does at one step of a case: run() answers what went wrong in the step itself,
// else nothing.
struct Step {
  const char* name;
  std::string (*run)(JQXLogWriter& writer, const std::string& folder);
};

// Writes an event of `source` without a directory and waits until it is written or dropped.
void WriteWithoutDirectory(JQXLogWriter& writer, int64_t source) {
  auto clock = JQXSystemClock::systemClock();
  writer.writeLog(JQXTrassenLogEvent::initWithLogSource(source, true, clock), nullptr, nullptr,
                  clock, {});
  writer.waitForQueueToFinish();
}

// Makes a logger of `source` without a directory and logs with it (the logger drops the event).
void LogWithoutDirectory(int64_t source) {
  JQXTrassenLogger::initWithLogSource(source, kJQXTrassenNoAccount, nullptr)
      ->logWithExtension(nullptr);
}

// Looks both directories up with a base set, then with the app group's container, then takes
// both away.
const Step kFoundThenLost{
    "found then lost", [](JQXLogWriter&, const std::string& folder) {
      auto both_found = [] {
        return JQXTrassenFileUtility::defaultLogDirectory() != nullptr &&
               ZQLMarovicUtil::defaultMarovicDirectory() != nullptr;
      };
      JQXTrassenFileUtility::setDefaultDirectory(NSURL::fileURLWithPath(folder + "/logs", true));
      ZQLMarovicUtil::setDefaultDirectory(NSURL::fileURLWithPath(folder + "/flags", true));
      const bool found_set = both_found();
      JQXTrassenFileUtility::setDefaultDirectory(nullptr);
      ZQLMarovicUtil::setDefaultDirectory(nullptr);
      const std::string group = ZRBAppGroups::sharedAppGroupName();
      platform::foundation::SetAppGroupContainer(group, folder + "/group");
      const bool found_in_group = both_found();
      platform::foundation::SetAppGroupContainer(group, "");
      return std::string(found_set && found_in_group ? "" : " | a directory there was not found");
    }};
// Looks up the default log directory, then the flag store's directory.
const Step kLookups{"lookups", [](JQXLogWriter&, const std::string&) {
                      JQXTrassenFileUtility::defaultLogDirectory();
                      ZQLMarovicUtil::defaultMarovicDirectory();
                      return std::string();
                    }};
const Step kSilentEvent{"silent event", [](JQXLogWriter& writer, const std::string&) {
                          WriteWithoutDirectory(writer, 327);
                          return std::string();
                        }};
const Step kEvent{"event", [](JQXLogWriter& writer, const std::string&) {
                    WriteWithoutDirectory(writer, 700);
                    return std::string();
                  }};
const Step kSilentLogger{"silent logger", [](JQXLogWriter&, const std::string&) {
                           LogWithoutDirectory(327);
                           return std::string();
                         }};
const Step kLogger{"logger", [](JQXLogWriter&, const std::string&) {
                     LogWithoutDirectory(700);
                     return std::string();
                   }};

struct OnceCase {
  const char* name;
  std::vector<Step> steps;
  // Per step, "<step>:" and the error texts said during it, each after " | ".
  const char* said;
};

void PrintTo(const OnceCase& c, std::ostream* os) { *os << c.name; }

// The once of each text is the process's (or one writer's, or one logger's), so every case runs
// in a process of its own: the death test's child, which runs this case alone.
class SaidOnceTest : public ::testing::TestWithParam<OnceCase> {};

// Short names for the texts, so the table reads.
std::string Abbreviated(const std::string& text) {
  const std::string group = ZRBAppGroups::sharedAppGroupName();
  const std::map<std::string, std::string> names = {
      {"Trassen could not access Shared App Group: " + group, "group"},
      {"The flag store cannot access the shared app group; the app's entitlements must allow the "
       "group " +
           group,
       "flag store group"},
      {"Could not access log directory, dropping log", "writer drops"},
      {"Could not access log directory, dropping logs of log source 700.", "logger 700 drops"},
      {"Could not access log directory, dropping logs of log source 327.", "logger 327 drops"},
  };
  auto it = names.find(text);
  return it == names.end() ? text : it->second;
}

// Each missing folder is said by the first lookup that finds none and says it: not by one that
// found a folder (a host that had one and lost it still hears of it), and not by anything of
// log source 327, whose failures are silent and leave every text to the next event that is not.
TEST_P(SaidOnceTest, TheFirstLookupThatFindsNoneAndMaySpeakSaysIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const OnceCase& c = GetParam();
  EXPECT_EXIT(
      {
        alarm(60);  // a hang fails the case instead of holding it
        const ScopedTestFolder& folder = ScopedTestFolder::ForProcess();
        platform::foundation::SetSandboxRoot(folder.Path("sandbox"));
        auto writer = JQXLogWriter::init();
        std::string said;
        for (const Step& step : c.steps) {
          platform::utility::BaseLoggerCapture capture;
          const std::string wrong = step.run(*writer, folder.path());
          said += std::string(step.name) + ":" + wrong;
          for (const auto& line : capture.lines()) {
            if (line.level >= platform::utility::kLogLevelError) {
              said += " | " + Abbreviated(line.message);
            }
          }
          said += "\n";
        }
        std::fprintf(stderr, "said:\n%s", said.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::HasSubstr(std::string("said:\n") + c.said));
}

const OnceCase kOnceCases[] = {
    {"FoundThenLost",
     {kFoundThenLost, kLookups, kLookups},
     "found then lost:\nlookups: | group | flag store group\nlookups:\n"},
    {"SilentEventFirst",
     {kSilentEvent, kEvent, kSilentEvent, kEvent},
     "silent event:\nevent: | group | writer drops\nsilent event:\nevent:\n"},
    {"SilentLoggerFirst",
     {kSilentLogger, kLogger},
     "silent logger:\nlogger: | group | logger 700 drops\n"},
    {"FoundThenLostThenSilent",
     {kFoundThenLost, kSilentEvent, kSilentLogger, kEvent},
     "found then lost:\nsilent event:\nsilent logger:\nevent: | group | writer drops\n"},
};

INSTANTIATE_TEST_SUITE_P(UsageLog, SaidOnceTest, ::testing::ValuesIn(kOnceCases),
                         [](const ::testing::TestParamInfo<OnceCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
