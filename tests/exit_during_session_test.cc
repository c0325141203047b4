// A host may call exit() at any moment, also while its face session's graph starts, its models
// load or its frames flow, and from a thread other than the one that sends the frames. The
// graph's threads go on until the process is gone, so nothing they read may be destroyed as the
// process exits. The program of QM_EXIT_DURING_SESSION_CHILD is such a host; its exit waits,
// after the program's static objects are destroyed, until the graph has found the face again.
// The sanitizer builds see every object read after it was destroyed.

#include <string>

#include "gtest/gtest.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/wait_within.h"
#include "tests/run_program.h"

namespace {

// Runs the child in `mode` over the build tree's bundles; its output, then "exit <status>" or
// "signal <number>".
std::string RunChild(const std::string& sandbox, const std::string& mode) {
  return quillmere_testing::RunProgram(std::string("'") + QM_EXIT_DURING_SESSION_CHILD + "' '" +
                                       QM_RESOURCES_ROOT + "' '" + sandbox + "' " + mode);
}

class ExitDuringSessionTest : public ::testing::TestWithParam<const char*> {};

// starting: exit() from the main thread right after the session is made, while the graph
// starts and the models load. running: exit() from another thread while frames flow.
TEST_P(ExitDuringSessionTest, TheGraphRunsOnUntilTheProcessIsGone) {
  platform::foundation::ScopedTestFolder folder;
  EXPECT_EQ(
      platform::foundation::WaitWithin(
          "the host program to end", [&] { return RunChild(folder.Path("sandbox"), GetParam()); }),
      "the graph ran on during exit\nexit 0");
}

INSTANTIATE_TEST_SUITE_P(Modes, ExitDuringSessionTest, ::testing::Values("starting", "running"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
