/*
 * Supplies the current wall-clock time in seconds since 1970 to the NSDate factories and to
 * timeIntervalSinceNow, through a clock that callers may replace. SetWallClock swaps a shared
 * clock under a mutex, and WallClockNow copies it under that same mutex, falling back to
 * CLOCK_REALTIME when none is set.
 */
#include "platform/foundation/ns_date.h"

#include <time.h>

#include <mutex>
#include <utility>

namespace platform::foundation {
namespace {

std::mutex& ClockMutex() {
  static std::mutex mutex;
  return mutex;
}

// Shared so that a reader can keep calling a clock that another thread replaces meanwhile.
// Never destroyed: any thread may log, and so read the clock, while the process exits.
std::shared_ptr<const WallClock>& ClockSlot() {
  static std::shared_ptr<const WallClock>* const clock = new std::shared_ptr<const WallClock>;
  return *clock;
}

}  // namespace

void SetWallClock(WallClock clock) {
  // An empty clock stores null, so later reads go back to the system clock.
  auto replacement = clock ? std::make_shared<const WallClock>(std::move(clock)) : nullptr;
  std::lock_guard<std::mutex> lock(ClockMutex());
  ClockSlot() = std::move(replacement);
}

NSTimeInterval WallClockNow() {
  std::shared_ptr<const WallClock> clock;
  {
    std::lock_guard<std::mutex> lock(ClockMutex());
    // Copying the pointer lets the clock run outside the lock, so a clock that itself calls
    // SetWallClock does not deadlock.
    clock = ClockSlot();
  }
  if (clock != nullptr) return (*clock)();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Nanoseconds become a fraction: 5 s and 250000000 ns give 5.25.
  return static_cast<NSTimeInterval>(now.tv_sec) + now.tv_nsec / 1e9;
}

}  // namespace platform::foundation

std::shared_ptr<NSDate> NSDate::date() {
  return std::make_shared<NSDate>(platform::foundation::WallClockNow());
}

std::shared_ptr<NSDate> NSDate::dateWithTimeIntervalSince1970(NSTimeInterval seconds) {
  return std::make_shared<NSDate>(seconds);
}

std::shared_ptr<NSDate> NSDate::dateWithTimeIntervalSinceReferenceDate(NSTimeInterval seconds) {
  return std::make_shared<NSDate>(seconds + NSTimeIntervalSince1970);
}

std::shared_ptr<NSDate> NSDate::dateWithTimeIntervalSinceNow(NSTimeInterval seconds) {
  return std::make_shared<NSDate>(platform::foundation::WallClockNow() + seconds);
}

std::shared_ptr<NSDate> NSDate::dateByAddingTimeInterval(NSTimeInterval seconds) const {
  return std::make_shared<NSDate>(since1970_ + seconds);
}

NSTimeInterval NSDate::timeIntervalSinceNow() const {
  return since1970_ - platform::foundation::WallClockNow();
}

// Equal times, and NaN against anything, give NSOrderedSame.
NSComparisonResult NSDate::compare(const NSDate& other) const {
  if (since1970_ < other.since1970_) return NSOrderedAscending;
  if (since1970_ > other.since1970_) return NSOrderedDescending;
  return NSOrderedSame;
}
