// The time since the machine's boot in clock ticks, the unit of the kernel's process start times
// (/proc/<pid>/stat): a reference for tests that check a start time read or written elsewhere.
//
// A process forked between two readings started within them:
//
//   const uint64_t before = platform::foundation::BootClockTicks();
//   const pid_t child = fork();
//   ...
//   const uint64_t after = platform::foundation::BootClockTicks();
//   EXPECT_THAT(ProcessStartTicks(child), Optional(AllOf(Ge(before), Le(after))));
//
// The kernel stamps a new process with this clock and cuts the time down to whole ticks, as this
// does. Header only, for tests of every layer.
#ifndef PLATFORM_FOUNDATION_BOOT_CLOCK_TESTING_H_
#define PLATFORM_FOUNDATION_BOOT_CLOCK_TESTING_H_

#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace platform::foundation {

inline uint64_t BootClockTicks() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const uint64_t per_second = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  const uint64_t nanoseconds_per_tick = 1000000000 / per_second;
  return static_cast<uint64_t>(now.tv_sec) * per_second +
         static_cast<uint64_t>(now.tv_nsec) / nanoseconds_per_tick;
}

}  // namespace platform::foundation

#endif  // PLATFORM_FOUNDATION_BOOT_CLOCK_TESTING_H_
