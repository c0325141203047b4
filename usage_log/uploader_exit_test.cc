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
  const char* then = "";    // after it
};

// An upload asked for once the process's end has stopped the uploader's queue.
constexpr char kUploadAnsweredAtOnce[] =
    "answered 1 time(s): NO, NSURLErrorDomain -999, on the calling thread; 0 task(s) begun\n";
// An upload asked for just before main returns, whose request the end keeps from going out.
constexpr char kUploadPending[] = "not answered yet\n";
constexpr char kUploadCutOff[] = "answered later: NO, NSURLErrorDomain -999, on another thread\n";

void PrintTo(const CleanUp& clean_up, std::ostream* out) {
  *out << clean_up.call << "_" << clean_up.how;
}

class UploaderCleanUpAtExitTest : public UploaderExitTest,
                                  public ::testing::WithParamInterface<CleanUp> {};

// The host's own clean-up runs after the library's exit handler (or the host's own
// StopQueuesForExit()) has stopped the uploader's and the log writer's queues: each call still
// returns, and the process ends. An upload call is answered before it returns and starts nothing.
// An upload asked for just before main returns, whose step is under way as the end begins, sends
// nothing and is answered NO: the host can tell it from a delivered run.
TEST_P(UploaderCleanUpAtExitTest, ACallFromTheHostsCleanUpReturns) {
  ScriptAnswers(std::chrono::milliseconds(0));
  const CleanUp clean_up = GetParam();
  EXPECT_EQ(
      quillmere_testing::RunProgram(Child() + " --clean-up " + clean_up.call + " " + clean_up.how +
                                    " " + Quoted(directory_) + " " + Quoted(server_.Base())),
      std::string(clean_up.prints) + clean_up.call + " returned\n" + clean_up.then + "exit 0");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, UploaderCleanUpAtExitTest,
    ::testing::Values(CleanUp{"cancelUpload", "handler"}, CleanUp{"cancelUpload", "static"},
                      CleanUp{"setServerURL", "handler"}, CleanUp{"setServerURL", "static"},
                      CleanUp{"flush", "handler"}, CleanUp{"flush", "static"},
                      CleanUp{"TerminateApplication", "handler"},
                      CleanUp{"TerminateApplication", "static"},
                      CleanUp{"upload", "handler", kUploadAnsweredAtOnce},
                      CleanUp{"upload", "static", kUploadAnsweredAtOnce},
                      CleanUp{"upload", "early_stop", kUploadAnsweredAtOnce},
                      CleanUp{"upload", "before_return", kUploadPending, kUploadCutOff}),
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

struct QueuedBlock {
  const char* behind;  // the upload's block queued behind the one that holds the queue
  const char* prints;  // the handlers' answers
  int requests;
  bool files_stay;
};

void PrintTo(const QueuedBlock& queued, std::ostream* out) { *out << queued.behind; }

class UploaderBlockQueuedAtTheEndTest : public UploaderExitTest,
                                        public ::testing::WithParamInterface<QueuedBlock> {};

// The process ends while a block holds the uploader's queue until the end stops it, and a block of
// an upload waits behind it: the step of a second upload call, the block that goes on with a run
// after a dropped request, or the block that acts on a request's answer. The end waits for that
// block, which runs, and every handler is answered once: a run cut off before its request goes
// answers NO, cancelled, and keeps its files for the next start; one with nothing left to send
// ends as usual.
TEST_P(UploaderBlockQueuedAtTheEndTest, TheEndWaitsForItAndEveryHandlerIsAnsweredOnce) {
  ScriptAnswers(std::chrono::milliseconds(0));
  EXPECT_EQ(
      quillmere_testing::RunProgram(Child() + " --exit-with-block-queued " + Quoted(directory_) +
                                    " " + Quoted(server_.Base()) + " " + GetParam().behind),
      std::string(GetParam().prints) + "exit 0");
  EXPECT_EQ(server_.RequestCount(), GetParam().requests);
  EXPECT_EQ(LogFiles().empty(), !GetParam().files_stay);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, UploaderBlockQueuedAtTheEndTest,
    ::testing::Values(QueuedBlock{"call",
                                  "upload 1 answered NO, NSURLErrorDomain -999\n"
                                  "upload 2 answered NO, NSURLErrorDomain -999\n",
                                  0, true},
                      QueuedBlock{"next", "upload 1 answered YES, no error\n", 0, false},
                      QueuedBlock{"answer", "upload 1 answered YES, no error\n", 1, false}),
    [](const ::testing::TestParamInfo<QueuedBlock>& info) {
      return std::string(info.param.behind);
    });

struct StepAtTheEnd {
  const char* request;  // what the step does with its request: "keep" or "drop"
  const char* answer;   // the upload's answer
};

void PrintTo(const StepAtTheEnd& step, std::ostream* out) { *out << step.request; }

class UploaderStepAtTheEndTest : public UploaderExitTest,
                                 public ::testing::WithParamInterface<StepAtTheEnd> {};

// The uploader's queue stops before the log writer's: a step under way as the process ends, which
// logs and flushes, still has its event written. The request it lets go no longer starts: the run
// is cut off and answers NO. A run left with nothing to send once its queue has stopped still
// ends and answers, as it would have.
TEST_P(UploaderStepAtTheEndTest, AStepUnderWayAtTheEndStillHasTheWriterAndAnswers) {
  ScriptAnswers(std::chrono::milliseconds(0));
  const std::string other = folder_.Path("other");
  EXPECT_EQ(quillmere_testing::RunProgram(Child() + " --exit-during-step " + Quoted(directory_) +
                                          " " + Quoted(server_.Base()) + " " + Quoted(other) + " " +
                                          GetParam().request),
            std::string("flushed\nupload answered ") + GetParam().answer + "\nexit 0");
  EXPECT_EQ(server_.RequestCount(), 0);
  EXPECT_THAT(LogFiles(other), SizeIs(1));
}

INSTANTIATE_TEST_SUITE_P(Requests, UploaderStepAtTheEndTest,
                         ::testing::Values(StepAtTheEnd{"keep", "NO, NSURLErrorDomain -999"},
                                           StepAtTheEnd{"drop", "YES, no error"}),
                         [](const ::testing::TestParamInfo<StepAtTheEnd>& info) {
                           return std::string(info.param.request);
                         });

}  // namespace
