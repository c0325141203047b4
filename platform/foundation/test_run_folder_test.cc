// The folder every test program writes in (test_run_folder.cc) belongs to the program: a forked
// child that ends normally, running the exit handlers and static destructors it inherited,
// leaves it in place for the parent.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace {

TEST(TestRunFolderTest, AForkedChildThatEndsNormallyLeavesItsParentsFolder) {
  const char* run = getenv("TEST_TMPDIR");
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(std::filesystem::is_directory(run));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::exit(0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the child did not end within 60 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::is_directory(run)) << run;
}

}  // namespace
