/*
 * Drives monotonic clocks with a scripted raw clock to check clamping, correction counting, two
 * clocks sharing one State, sleeping, and the fatal checks. One test reads the real clock through
 * the synchronized state.
 */
#include "graph/deps/monotonic_clock.h"

#include <memory>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace kaldren {
namespace {

// A raw clock that returns scripted readings in seconds; sleeping moves it to the target.
class ScriptedClock : public Clock {
 public:
  absl::Time TimeNow() override { return absl::FromUnixSeconds(now_); }
  void Sleep(absl::Duration d) override {
    ++sleeps_;
    now_ += absl::ToInt64Seconds(d);
  }
  void SleepUntil(absl::Time t) override {
    ++sleeps_;
    now_ = absl::ToUnixSeconds(t);
  }
  void Set(int64_t seconds) { now_ = seconds; }
  int sleeps() const { return sleeps_; }

 private:
  int64_t now_ = 0;
  int sleeps_ = 0;
};

// Sets the raw reading just before the call, so TimeNow sees exactly that value in seconds.
int64_t Read(MonotonicClock* clock, ScriptedClock* raw, int64_t raw_seconds) {
  raw->Set(raw_seconds);
  return absl::ToUnixSeconds(clock->TimeNow());
}

TEST(MonotonicClockTest, CorrectsARawClockThatGoesBackwards) {
  ScriptedClock raw;
  std::unique_ptr<MonotonicClock> clock(MonotonicClock::CreateMonotonicClock(&raw));
  std::vector<int64_t> readings;
  for (int64_t s : {10, 12, 11, 13}) readings.push_back(Read(clock.get(), &raw, s));
  // Raw 11 after 12 is clamped to 12; 13 is ahead again and comes back unchanged.
  EXPECT_EQ(readings, (std::vector<int64_t>{10, 12, 12, 13}));

  int count = -1;
  double max_correction = -1;
  clock->GetCorrectionMetrics(&count, &max_correction);
  EXPECT_EQ(count, 1);
  // The single correction is 12 - 11 = 1 second.
  EXPECT_DOUBLE_EQ(max_correction, 1.0);

  // Null pointers are accepted and only skip their outputs.
  clock->GetCorrectionMetrics(nullptr, nullptr);
  clock->ResetCorrectionMetrics();
  clock->GetCorrectionMetrics(&count, &max_correction);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(max_correction, 0.0);
}

TEST(MonotonicClockTest, ClocksOnOneStateNeverGoBackRelativeToEachOther) {
  ScriptedClock raw;
  MonotonicClock::State* state = MonotonicClockAccess::CreateMonotonicClockState(&raw);
  {
    std::unique_ptr<MonotonicClock> a(MonotonicClockAccess::CreateMonotonicClock(state));
    std::unique_ptr<MonotonicClock> b(MonotonicClockAccess::CreateMonotonicClock(state));
    EXPECT_EQ(Read(a.get(), &raw, 20), 20);
    // Behind A's reading, but B's own raw readings have not gone back: no correction.
    EXPECT_EQ(Read(b.get(), &raw, 19), 20);
    int count = -1;
    b->GetCorrectionMetrics(&count, nullptr);
    EXPECT_EQ(count, 0);
    // B's previous raw reading was 19, so 18 counts as going back; the correction is the max of 20
    // minus 18, which is 2 seconds.
    EXPECT_EQ(Read(b.get(), &raw, 18), 20);
    double max_correction = 0;
    b->GetCorrectionMetrics(&count, &max_correction);
    EXPECT_EQ(count, 1);
    EXPECT_DOUBLE_EQ(max_correction, 2.0);
  }
  MonotonicClockAccess::DeleteMonotonicClockState(state);
  MonotonicClockAccess::DeleteMonotonicClockState(nullptr);
}

TEST(MonotonicClockTest, SleepUntil) {
  ScriptedClock raw;
  raw.Set(100);
  std::unique_ptr<MonotonicClock> clock(MonotonicClock::CreateMonotonicClock(&raw));
  // The reading of 100 is already past 50, so the loop never calls the raw clock's SleepUntil.
  clock->SleepUntil(absl::FromUnixSeconds(50));
  EXPECT_EQ(raw.sleeps(), 0);
  clock->SleepUntil(absl::FromUnixSeconds(130));
  // One raw sleep sets the scripted clock to exactly 130, which ends the loop.
  EXPECT_EQ(raw.sleeps(), 1);
  EXPECT_EQ(absl::ToUnixSeconds(clock->TimeNow()), 130);
  // Sleep runs SleepUntil(TimeNow() + 5 s), a target of 135, which one raw sleep reaches.
  clock->Sleep(absl::Seconds(5));
  EXPECT_EQ(absl::ToUnixSeconds(clock->TimeNow()), 135);
}

TEST(MonotonicClockTest, SynchronizedClocksFollowTheRealClock) {
  std::unique_ptr<MonotonicClock> a(MonotonicClock::CreateSynchronizedMonotonicClock());
  std::unique_ptr<MonotonicClock> b(MonotonicClock::CreateSynchronizedMonotonicClock());
  const absl::Time before = absl::Now();
  const absl::Time t1 = a->TimeNow();
  const absl::Time t2 = b->TimeNow();
  EXPECT_LE(before, t1);
  EXPECT_LE(t1, t2);
  Clock* real = Clock::RealClock();
  EXPECT_EQ(real, Clock::RealClock());
  real->SleepUntil(real->TimeNow() - absl::Seconds(1));  // Returns at once.
}

using MonotonicClockDeathTest = ::testing::Test;

TEST_F(MonotonicClockDeathTest, ReleaseStateNeedsOwnership) {
  std::unique_ptr<MonotonicClock> clock(MonotonicClock::CreateSynchronizedMonotonicClock());
  // The synchronized clock already released its state, so state_owned_ is false and the CHECK
  // fails.
  EXPECT_DEATH(static_cast<MonotonicClockImpl*>(clock.get())->ReleaseState(),
               "Check failed: state_owned_");
}

TEST_F(MonotonicClockDeathTest, ReadingAfterAResetOfItsStateIsFatal) {
  ScriptedClock raw;
  MonotonicClock::State* state = MonotonicClockAccess::CreateMonotonicClockState(&raw);
  std::unique_ptr<MonotonicClock> clock(MonotonicClockAccess::CreateMonotonicClock(state));
  Read(clock.get(), &raw, 10);
  {
    base::MutexLock lock(&state->lock);
    // Does to a private state what SynchronizedMonotonicClockReset does to the shared one: the max
    // drops below the clock's last raw reading of 10.
    state->max_time = absl::UnixEpoch();
  }
  EXPECT_DEATH(clock->TimeNow(), "non-monotonic behavior: last_raw_time_=");
  // The clock does not own the state, so it is destroyed first and the state is deleted after it.
  clock.reset();
  MonotonicClockAccess::DeleteMonotonicClockState(state);
}

}  // namespace
}  // namespace kaldren
