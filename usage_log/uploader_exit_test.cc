// A usage-log host's end, as the host meets it: its own clean-up that calls the library, and an
// upload whose answer comes while the process ends. Each case runs the host as a child process
// (uploader_exit_child_main.cc) against a local server.
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/local_http_server.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/wait_within.h"
#include "tests/run_program.h"
#include "usage_base/log_wire.pb.h"
#include "usage_log/file_utility.h"

namespace {

using platform::foundation::LocalHttpServer;
using platform::foundation::ScopedTestFolder;
using platform::foundation::WaitWithin;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A child that outlives this is killed, and the case fails on its status.
constexpr char kChildDeadline[] = "timeout -s KILL 60 ";

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

class UploaderExitTest : public ::testing::Test {
 protected:
  void ScriptAnswers(std::chrono::milliseconds delay) {
    const std::string empty = LogResponse().SerializeAsString();
    server_.Script("/log", {.status = 200, .body = empty, .delay = delay});
    server_.Script("/log/batch", {.status = 200, .body = empty, .delay = delay});
  }

  // The finished log files below `directory` (by default the log directory).
  std::vector<std::string> LogFiles(std::string directory = "") const {
    if (directory.empty()) directory = directory_;
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      const std::string name = it->path().filename();
      if (it->is_regular_file() && JQXTrassenFileUtility::isLogFileName(name) &&
          !name.ends_with(".tmp")) {
        files.push_back(it->path());
      }
    }
    return files;
  }

  std::string Child() const { return kChildDeadline + Quoted(QM_UPLOADER_EXIT_CHILD); }

  ScopedTestFolder folder_;
  const std::string directory_ = folder_.Path("logs");
  LocalHttpServer server_;
};

struct CleanUp {
  const char* call;
  const char* how;
  const char* prints = "";  // before "<call> returned"
};

// An upload asked for once the process's end has stopped the uploader's queue.
constexpr char kUploadAnsweredAtOnce[] =
    "answered 1 time(s): NO, NSURLErrorDomain -999, on the calling thread; 0 task(s) begun\n";

void PrintTo(const CleanUp& clean_up, std::ostream* out) {
  *out << clean_up.call << "_" << clean_up.how;
}

class UploaderCleanUpAtExitTest : public UploaderExitTest,
                                  public ::testing::WithParamInterface<CleanUp> {};

// The host's own clean-up runs after the library's exit handler (or the host's own
// StopQueuesForExit()) has stopped the uploader's and the log writer's queues: each call still
// returns, and the process ends. An upload call is answered before it returns and starts nothing.
TEST_P(UploaderCleanUpAtExitTest, ACallFromTheHostsCleanUpReturns) {
  ScriptAnswers(std::chrono::milliseconds(0));
  const CleanUp clean_up = GetParam();
  EXPECT_EQ(
      quillmere_testing::RunProgram(Child() + " --clean-up " + clean_up.call + " " + clean_up.how +
                                    " " + Quoted(directory_) + " " + Quoted(server_.Base())),
      std::string(clean_up.prints) + clean_up.call + " returned\nexit 0");
}

INSTANTIATE_TEST_SUITE_P(Calls, UploaderCleanUpAtExitTest,
                         ::testing::Values(CleanUp{"cancelUpload", "handler"},
                                           CleanUp{"cancelUpload", "static"},
                                           CleanUp{"setServerURL", "handler"},
                                           CleanUp{"setServerURL", "static"},
                                           CleanUp{"flush", "handler"}, CleanUp{"flush", "static"},
                                           CleanUp{"TerminateApplication", "handler"},
                                           CleanUp{"TerminateApplication", "static"},
                                           CleanUp{"upload", "handler", kUploadAnsweredAtOnce},
                                           CleanUp{"upload", "static", kUploadAnsweredAtOnce},
                                           CleanUp{"upload", "early_stop", kUploadAnsweredAtOnce}),
                         [](const ::testing::TestParamInfo<CleanUp>& info) {
                           return std::string(info.param.call) + "_" + info.param.how;
                         });

// The process ends while the server holds its answer back: the end waits for the answer, acts on
// it and deletes the files it covers, so the next start does not send them again.
TEST_F(UploaderExitTest, AnAnswerThatComesWhileTheProcessEndsDeletesTheFilesItCovers) {
  ScriptAnswers(std::chrono::milliseconds(300));
  FILE* child = popen(
      (Child() + " --exit-awaiting-answer " + Quoted(directory_) + " " + Quoted(server_.Base()))
          .c_str(),
      "w");
  ASSERT_NE(child, nullptr);
  WaitWithin("the upload's request", [&] {
    while (server_.RequestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const std::vector<std::string> sent = LogFiles();
  std::fputs("end\n", child);
  const int status = WaitWithin("the child's end", [&] { return pclose(child); });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_THAT(sent, SizeIs(1));
  for (const std::string& file : sent) {
    EXPECT_FALSE(std::filesystem::exists(file)) << file << " stays and would be sent again";
  }
  EXPECT_EQ(server_.RequestCount(), 1);
}

// The process ends while a step of one upload is under way and the step of a second waits behind
// it: the end waits for both, and each call is answered (its run cut off before a request goes).
TEST_F(UploaderExitTest, UploadsAskedForBeforeTheEndAreAnswered) {
  ScriptAnswers(std::chrono::milliseconds(0));
  EXPECT_EQ(quillmere_testing::RunProgram(Child() + " --exit-with-upload-queued " +
                                          Quoted(directory_) + " " + Quoted(server_.Base())),
            "upload 1 answered YES\nupload 2 answered YES\nexit 0");
  EXPECT_EQ(server_.RequestCount(), 0);
}

// The uploader's queue stops before the log writer's: a step under way as the process ends, which
// logs and flushes, still has its event written. The request it lets go no longer starts, and the
// upload still answers its handler.
TEST_F(UploaderExitTest, AStepUnderWayAtTheEndStillHasTheWriter) {
  ScriptAnswers(std::chrono::milliseconds(0));
  const std::string other = folder_.Path("other");
  EXPECT_EQ(quillmere_testing::RunProgram(Child() + " --exit-during-step " + Quoted(directory_) +
                                          " " + Quoted(server_.Base()) + " " + Quoted(other)),
            "flushed\nupload answered\nexit 0");
  EXPECT_EQ(server_.RequestCount(), 0);
  EXPECT_THAT(LogFiles(other), SizeIs(1));
}

}  // namespace
