#include "platform/foundation/process_liveness.h"

#include <sys/wait.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "platform/foundation/wait_within.h"

namespace {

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

}  // namespace
