/*
 * Tests JQXSystemClock against the kernel's own boot time from /proc/stat and against a wall clock
 * pinned with platform::foundation::SetWallClock, and tests
 * usage_log_internal::BootTimeMilliseconds with injected clock readers and stat files written to a
 * scratch folder. Notifications are posted through the default centre, so a clock from init()
 * reacts to them while a constructed clock must not. The zone test changes the process's TZ and
 * restores it at the end, because later tests share the same environment.
 */
#include "usage_base/system_clock.h"

#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/ns_notification_center.h"
#include "platform/foundation/ns_time_zone.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/objc/shared_self_testing.h"

namespace {

using platform::foundation::ScopedTestFolder;

// Reads the boot time independently of the clock. It scans whitespace-separated tokens for "btime"
// and returns the following number times 1000. It returns 0 when the file or the line is missing,
// which the first test rejects with ASSERT_GT.
int64_t ProcStatBootTimeMilliseconds() {
  std::ifstream stat("/proc/stat");
  std::string key;
  int64_t value = 0;
  while (stat >> key) {
    if (key == "btime" && stat >> value) return value * 1000;
  }
  return 0;
}

// Pins the platform wall clock to a fixed number of seconds for the lifetime of the object. The
// destructor hands SetWallClock a nullptr when the test's scope ends.
class ScopedWallClock {
 public:
  explicit ScopedWallClock(double seconds) {
    platform::foundation::SetWallClock([seconds] { return seconds; });
  }
  ~ScopedWallClock() { platform::foundation::SetWallClock(nullptr); }
};

TEST(JQXSystemClockTest, BootTimeMatchesTheKernel) {
  int64_t btime = ProcStatBootTimeMilliseconds();
  ASSERT_GT(btime, 0);
  // The tolerance is 1000 ms because btime has whole-second resolution, while the clock-based boot
  // time has millisecond resolution.
  EXPECT_NEAR(JQXSystemClock::extractBootTimeMilliseconds(), btime, 1000);
  EXPECT_NEAR(JQXSystemClock::systemClock()->bootTimeMilliseconds(), btime, 1000);
  // Both calls must return the same instance.
  EXPECT_EQ(JQXSystemClock::systemClock(), JQXSystemClock::systemClock());
}

TEST(JQXSystemClockTest, UptimeIsWallTimeMinusTheCachedBootTime) {
  auto clock = JQXSystemClock::init();
  // The wall clock is pinned and the cached boot time overwritten after init(), so the arithmetic
  // is exact. 1'700'000'000.1239 s truncates to 1'700'000'000'123 ms, and 1'700'000'000'123 minus
  // 1'699'000'000'000 gives an uptime of 1'000'000'123 ms.
  ScopedWallClock wall(1'700'000'000.1239);
  clock->setCachedBootTimeMilliseconds(1'699'000'000'000);
  EXPECT_EQ(clock->currentTimeMilliseconds(), 1'700'000'000'123);
  EXPECT_EQ(clock->bootTimeMilliseconds(), 1'699'000'000'000);
  EXPECT_EQ(clock->uptimeMilliseconds(), 1'000'000'123);

  // A significant time change reads the boot time from the kernel again.
  NSNotificationCenter::defaultCenter()->postNotificationName(
      UIApplicationSignificantTimeChangeNotification);
  // The notification replaces the cached boot time with the kernel's value. The wall clock is
  // still pinned, so uptime can only be checked as the difference of the two calls.
  EXPECT_NEAR(clock->bootTimeMilliseconds(), ProcStatBootTimeMilliseconds(), 1000);
  EXPECT_EQ(clock->uptimeMilliseconds(),
            clock->currentTimeMilliseconds() - clock->bootTimeMilliseconds());
}

// Another thread posts 200 significant-time changes while this thread reads the cached boot time
// 200 times. Every read must stay within a second of btime, never a partial or zero value.
TEST(JQXSystemClockTest, BootTimeIsReadWhileAnotherThreadRefreshesIt) {
  auto clock = JQXSystemClock::init();
  std::thread poster([] {
    for (int i = 0; i < 200; ++i) {
      NSNotificationCenter::defaultCenter()->postNotificationName(
          UIApplicationSignificantTimeChangeNotification);
    }
  });
  int64_t btime = ProcStatBootTimeMilliseconds();
  for (int i = 0; i < 200; ++i) EXPECT_NEAR(clock->bootTimeMilliseconds(), btime, 1000);
  poster.join();
}

TEST(JQXSystemClockTest, ElapsedTimeAndNowFollowTheWallClock) {
  auto clock = JQXSystemClock::init();
  ScopedWallClock wall(1000.0);
  // With the wall clock at 1000 s, 997.5 lies 2.5 s in the past and gives a positive result. 1001
  // lies 1 s ahead and gives a negative result.
  EXPECT_EQ(clock->now()->timeIntervalSince1970(), 1000.0);
  EXPECT_DOUBLE_EQ(clock->elapsedTimeSince(NSDate(997.5)), 2.5);
  EXPECT_DOUBLE_EQ(clock->elapsedTimeSince(NSDate(1001.0)), -1.0);
}

TEST(JQXSystemClockTest, ZoneNotificationMakesTheOffsetFollowTheNewZone) {
  std::optional<std::string> previous;
  // The caller's TZ is saved, because setenv changes it for the whole process.
  if (const char* tz = getenv("TZ")) previous = tz;
  auto clock = JQXSystemClock::init();
  auto center = NSNotificationCenter::defaultCenter();

  // In POSIX TZ syntax, "IST-5:30" is 5 h 30 min east of UTC: 5*3600 + 30*60 = 19800 s. The second
  // check compares the offset with the C library's own tm_gmtoff for the same zone.
  setenv("TZ", "IST-5:30", 1);
  center->postNotificationName(NSSystemTimeZoneDidChangeNotification);
  time_t now = time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  EXPECT_EQ(clock->timezoneOffsetSeconds(), 19800);
  EXPECT_EQ(clock->timezoneOffsetSeconds(), local.tm_gmtoff);

  setenv("TZ", "UTC0", 1);
  center->postNotificationName(NSSystemTimeZoneDidChangeNotification);
  EXPECT_EQ(clock->timezoneOffsetSeconds(), 0);

  if (previous) {
    setenv("TZ", previous->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Runs after TZ has been put back, so the platform's zone matches the restored environment.
  NSTimeZone::resetSystemTimeZone();
}

TEST(JQXSystemClockTest, SchedulingIsAnUnsupportedOperation) {
  // The recording handler collects assertion failures for this scope. The test expects exactly one
  // failure, naming the method and its source file, and expects the block not to run even with a
  // zero delay.
  auto handler = std::make_shared<platform::foundation::RecordingAssertionHandler>();
  platform::foundation::ScopedAssertionHandler scoped(handler);
  bool ran = false;
  JQXSystemClock::systemClock()->scheduleAfterTimeInterval(0, [&] { ran = true; });
  EXPECT_FALSE(ran);
  ASSERT_EQ(handler->failures().size(), 1u);
  EXPECT_EQ(handler->failures()[0].name, "JQXSystemClock::scheduleAfterTimeInterval");
  EXPECT_EQ(handler->failures()[0].file, "usage_base/system_clock.cc");
}

TEST(JQXSystemClockTest, ReleasedClockStopsObserving) {
  auto clock = JQXSystemClock::init();
  // The expired weak_ptr shows that the factory's pointer was the only owner. The notification
  // posted next then meets an observer whose clock is gone.
  std::weak_ptr<JQXSystemClock> weak = clock;
  clock.reset();
  EXPECT_TRUE(weak.expired());
  NSNotificationCenter::defaultCenter()->postNotificationName(
      UIApplicationSignificantTimeChangeNotification);  // must not reach the freed clock
}

// A clock made with its constructor (by value, in a unique_ptr) answers every call, and observes
// no notification: its boot time changes only when the host calls the handler.
TEST(JQXSystemClockTest, AClockNoSharedPtrOwnsAnswersAndObservesNothing) {
  // Each case runs on two fresh clocks, one on the stack and one in a unique_ptr. The cached boot
  // time is forced to 1000 so that the expected values are exact: uptime is 1'700'000'000'250 −
  // 1000.
  ScopedWallClock wall(1700000000.25);
  struct Case {
    std::string name;
    std::function<void(JQXSystemClock& clock)> call;
  };
  const std::vector<Case> cases = {
      {"the times",
       [](JQXSystemClock& c) {
         EXPECT_EQ(c.currentTimeMilliseconds(), 1700000000250);
         EXPECT_EQ(c.bootTimeMilliseconds(), 1000);
         EXPECT_EQ(c.uptimeMilliseconds(), 1700000000250 - 1000);
         EXPECT_EQ(c.now()->timeIntervalSince1970(), 1700000000.25);
         EXPECT_EQ(c.elapsedTimeSince(*NSDate::dateWithTimeIntervalSince1970(1700000000)), 0.25);
         EXPECT_EQ(c.timezoneOffsetSeconds(), NSTimeZone::defaultTimeZone()->secondsFromGMT());
       }},
      {"a significant time change posted",
       [](JQXSystemClock&) {
         NSNotificationCenter::defaultCenter()->postNotificationName(
             UIApplicationSignificantTimeChangeNotification);
       }},
      {"the zone handler", [](JQXSystemClock& c) { c.timeZoneDidChange(); }},
  };
  for (const Case& c : cases) {
    JQXSystemClock by_value;
    auto in_unique_ptr = std::make_unique<JQXSystemClock>();
    for (JQXSystemClock* clock : {&by_value, in_unique_ptr.get()}) {
      SCOPED_TRACE(c.name + (clock == &by_value ? ", by value" : ", in a unique_ptr"));
      clock->setCachedBootTimeMilliseconds(1000);
      // A call on a clock that no shared_ptr owns must report "works".
      EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { c.call(*clock); }), "works");
      // Neither the posted notification nor timeZoneDidChange may touch the boot time. Only the
      // explicit handler call below reloads it.
      EXPECT_EQ(clock->cachedBootTimeMilliseconds(), 1000);
      clock->handleSignificantTimeChange();
      EXPECT_NEAR(clock->cachedBootTimeMilliseconds(),
                  JQXSystemClock::extractBootTimeMilliseconds(), 1000);
    }
  }
}

// Worked example: realtime 1'700'000'000.9 s minus boottime 1'000.1 s gives 1'699'999'000.8 s,
// which is 1'699'999'000'800 ms. When the readers fail, "btime 1699000000" gives that value times
// 1000. A missing file, a "btimes" key, trailing garbage, a negative value, and a value whose
// product with 1000 exceeds int64 all give 0.
TEST(BootTimeMillisecondsTest, FallsBackToProcStatThenZero) {
  ScopedTestFolder folder;
  auto stat_file = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder.Path(name)) << text;
    return folder.Path(name);
  };
  auto clocks_ok = [](struct timespec* realtime, struct timespec* boottime) {
    *realtime = {1'700'000'000, 900'000'000};
    *boottime = {1'000, 100'000'000};
    return true;
  };
  auto clocks_fail = [](struct timespec*, struct timespec*) { return false; };
  std::string good = stat_file("good", "cpu 1 2 3\nbtime 1699000000\nprocesses 5\n");

  struct Case {
    const char* name;
    bool clocks;
    std::string stat_path;
    int64_t expected;
  };
  const Case cases[] = {
      {"clocks", true, good, 1'699'999'000'800},
      {"stat", false, good, 1'699'000'000'000},
      {"no file", false, folder.Path("missing"), 0},
      {"no btime line", false, stat_file("none", "cpu 1 2 3\nbtimes 7\n"), 0},
      {"garbage", false, stat_file("garbage", "btime 12x\n"), 0},
      {"negative", false, stat_file("negative", "btime -5\n"), 0},
      {"overflow", false, stat_file("overflow", "btime 99999999999999999\n"), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usage_log_internal::BootTimeMilliseconds(
                  c.clocks ? std::function<bool(timespec*, timespec*)>(clocks_ok)
                           : std::function<bool(timespec*, timespec*)>(clocks_fail),
                  c.stat_path),
              c.expected)
        << c.name;
  }
}

}  // namespace
