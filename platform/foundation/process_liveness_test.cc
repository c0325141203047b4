#include "platform/foundation/process_liveness.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/boot_clock_testing.h"
#include "platform/foundation/wait_within.h"

namespace {

using platform::foundation::BootClockTicks;
using platform::foundation::ProcessGone;
using platform::foundation::ProcessStartTicks;
using platform::foundation::WaitWithin;

// A process runs under its own start time only; one that has ended is gone from the moment it
// ended, before its parent collects it, and after.
TEST(ProcessLivenessTest, TellsARunningProcessFromAnEndedOneAndALaterOneWithItsId) {
  const std::optional<uint64_t> started = ProcessStartTicks(getpid());
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(ProcessGone(getpid()));
  EXPECT_FALSE(ProcessGone(getpid(), started));
  EXPECT_TRUE(ProcessGone(getpid(), *started + 1));
  EXPECT_TRUE(ProcessGone(getpid(), *started - 1));
  EXPECT_FALSE(ProcessGone(0));
  EXPECT_FALSE(ProcessGone(-1));

  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Ended, not yet collected.
  siginfo_t info{};
  WaitWithin("the child to end", [&] { waitid(P_PID, child, &info, WEXITED | WNOWAIT); });
  EXPECT_TRUE(ProcessGone(child));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(ProcessGone(child));
  EXPECT_EQ(ProcessStartTicks(child), std::nullopt);
}

// A child that takes the name it is given (as a program may, with prctl) and then waits until
// it is told to end.
class NamedChild {
 public:
  explicit NamedChild(const std::string& name) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(go_[1]);
      if (!name.empty() && prctl(PR_SET_NAME, name.c_str()) != 0) _exit(2);
      char byte = 'r';
      if (write(ready[1], &byte, 1) != 1) _exit(2);
      (void)read(go_[0], &byte, 1);  // the end of the file: the test closed it, or ended
      _exit(0);
    }
    close(ready[1]);
    close(go_[0]);
    go_[0] = -1;
    char byte = 0;
    WaitWithin("the child to take its name", [&] { ready_ = read(ready[0], &byte, 1) == 1; });
    close(ready[0]);
  }
  ~NamedChild() {
    End();
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // Tells the child to end and waits until it has, leaving it for its parent to collect.
  void End() {
    if (go_[1] < 0) return;
    close(go_[1]);
    go_[1] = -1;
    siginfo_t info{};
    WaitWithin("the child to end", [&] { waitid(P_PID, pid_, &info, WEXITED | WNOWAIT); });
  }
  pid_t pid() const { return pid_; }
  bool ready() const { return pid_ > 0 && ready_; }

 private:
  pid_t pid_ = -1;
  int go_[2] = {-1, -1};
  bool ready_ = false;
};

// The start time is the one the kernel stamped the process with when it was forked, and the
// state the one it is in, whatever characters the process's name holds: the name may hold blanks,
// parentheses and numbers that look like the fields after it.
TEST(ProcessLivenessTest, ReadsTheStartTimeAndStateWhateverTheProcessIsNamed) {
  struct Case {
    const char* title;
    std::string name;  // empty: the name the test program gave it
  } cases[] = {
      {"the program's name", ""},
      {"a name that closes early, with numbers after", ") 1 2 3"},
      {"a name with blanks and both parentheses", "a (b) c) Z 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const uint64_t before = BootClockTicks();
    NamedChild child(c.name);
    ASSERT_TRUE(child.ready());
    const uint64_t after = BootClockTicks();
    const std::optional<uint64_t> started = ProcessStartTicks(child.pid());
    ASSERT_TRUE(started.has_value());
    EXPECT_GE(*started, before);
    EXPECT_LE(*started, after);
    EXPECT_FALSE(ProcessGone(child.pid()));
    EXPECT_FALSE(ProcessGone(child.pid(), started));
    EXPECT_TRUE(ProcessGone(child.pid(), *started + 1));
    child.End();
    EXPECT_TRUE(ProcessGone(child.pid()));  // ended, not yet collected
  }
}

// A process that this one may not signal runs all the same: another user's. The test asks from a
// child about process 1 when that is another user's, and, run as root, first makes the child the
// user nobody and asks about the test's own process too. With no such process to ask about (run
// as the user of process 1, or as a root that cannot become nobody), it skips.
TEST(ProcessLivenessTest, AnotherUsersProcessRuns) {
  constexpr int kNoOtherUsersProcess = 4;
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<pid_t> others = {1};
    // Where the user nobody does not exist (a user namespace that maps no such id), root stays
    // root and finds no process it may not signal.
    const gid_t nobody = 65534;
    if (geteuid() == 0 && setgroups(0, nullptr) == 0 && setgid(nobody) == 0 &&
        setuid(nobody) == 0) {
      others.push_back(getppid());
    }
    int asked = 0;
    for (pid_t other : others) {
      if (kill(other, 0) == 0 || errno != EPERM) continue;
      ++asked;
      if (ProcessGone(other) || ProcessGone(other, ProcessStartTicks(other))) _exit(1);
    }
    _exit(asked > 0 ? 0 : kNoOtherUsersProcess);
  }
  int status = 0;
  WaitWithin("the asking child to end", [&] { ASSERT_EQ(waitpid(child, &status, 0), child); });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoOtherUsersProcess) {
    GTEST_SKIP() << "no process of another user to ask about";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's process was taken for gone";
}

}  // namespace
