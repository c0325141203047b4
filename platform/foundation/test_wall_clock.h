// A wall clock that a test sets and moves: while the object lives, every reader of "now"
// (platform::foundation::WallClockNow, NSDate::date) reads its time; when it ends, the system
// clock is back.
//
//   platform::foundation::TestWallClock clock(1800000000);  // 15 January 2027 08:00 UTC
//   storage->setCookies(cookies);                          // "Max-Age=60" lasts until +60
//   clock.Advance(60);                                     // now it has expired
//
// The time may be read from any thread while the test moves it. Test code only.
#ifndef PLATFORM_FOUNDATION_TEST_WALL_CLOCK_H_
#define PLATFORM_FOUNDATION_TEST_WALL_CLOCK_H_

#include <atomic>
#include <memory>

#include "platform/foundation/ns_date.h"

namespace platform::foundation {

class TestWallClock {
 public:
  explicit TestWallClock(NSTimeInterval now)
      : now_(std::make_shared<std::atomic<NSTimeInterval>>(now)) {
    SetWallClock([now = now_] { return now->load(); });
  }
  ~TestWallClock() { SetWallClock(nullptr); }
  TestWallClock(const TestWallClock&) = delete;
  TestWallClock& operator=(const TestWallClock&) = delete;

  NSTimeInterval Now() const { return now_->load(); }
  void Advance(NSTimeInterval seconds) { now_->store(now_->load() + seconds); }

 private:
  // Shared with the installed clock, which a reader may still be calling as this object ends.
  std::shared_ptr<std::atomic<NSTimeInterval>> now_;
};

}  // namespace platform::foundation

#endif  // PLATFORM_FOUNDATION_TEST_WALL_CLOCK_H_
