/*
 * Implements monotonic clocks that clamp a raw clock's readings to the largest time returned by
 * any clock on the same State. The State's mutex guards both that maximum and each clock's own
 * correction counters. A clock either owns its State, borrows one through MonotonicClockAccess, or
 * shares the process-wide synchronized State, which is created on first use and never deleted.
 * CreateSynchronizedMonotonicClock builds such a clock as owning and then releases ownership, so
 * its destructor leaves the shared State alone.
 */
#include "graph/deps/monotonic_clock.h"

#include "base/logging.h"

namespace kaldren {
namespace {

MonotonicClock::State* SynchronizedState() {
  static MonotonicClock::State* const state = new MonotonicClock::State(Clock::RealClock());
  return state;
}

}  // namespace

MonotonicClockImpl::MonotonicClockImpl(State* state, bool state_owned)
    : state_(state), state_owned_(state_owned) {}

MonotonicClockImpl::~MonotonicClockImpl() {
  if (state_owned_) delete state_;
}

void MonotonicClockImpl::ReleaseState() {
  CHECK(state_owned_);
  state_owned_ = false;
}

absl::Time MonotonicClockImpl::TimeNow() {
  base::MutexLock lock(&state_->lock);
  // Fails when the state's maximum was moved below this clock's previous raw reading, as
  // SynchronizedMonotonicClockReset does; for example, the last raw reading was 10 s and the
  // maximum was reset to the epoch.
  CHECK_LE(last_raw_time_, state_->max_time)
      << "non-monotonic behavior: last_raw_time_=" << last_raw_time_
      << ", max_time=" << state_->max_time;
  const absl::Time raw = state_->raw_clock->TimeNow();
  // Example: with max 12, a raw 13 is returned and raises max to 13; with max 12, a raw 11 that
  // follows a raw 12 returns 12 and records a 1 s correction.
  if (raw >= state_->max_time) {
    state_->max_time = raw;
    last_raw_time_ = raw;
    return raw;
  }
  // Behind the state: a correction only when this clock's own raw readings went back,
  // not when another clock on the state merely read a later time.
  if (raw < last_raw_time_) {
    ++correction_count_;
    const absl::Duration delta = state_->max_time - raw;
    CHECK_LT(absl::ZeroDuration(), delta);
    if (delta > max_correction_) max_correction_ = delta;
  }
  last_raw_time_ = raw;
  return state_->max_time;
}

void MonotonicClockImpl::Sleep(absl::Duration d) { SleepUntil(TimeNow() + d); }

void MonotonicClockImpl::SleepUntil(absl::Time t) {
  while (TimeNow() < t) state_->raw_clock->SleepUntil(t);
}

void MonotonicClockImpl::GetCorrectionMetrics(int* correction_count, double* max_correction) {
  base::MutexLock lock(&state_->lock);
  if (correction_count != nullptr) *correction_count = correction_count_;
  if (max_correction != nullptr) *max_correction = absl::ToDoubleSeconds(max_correction_);
}

void MonotonicClockImpl::ResetCorrectionMetrics() {
  base::MutexLock lock(&state_->lock);
  correction_count_ = 0;
  max_correction_ = absl::ZeroDuration();
}

MonotonicClock* MonotonicClock::CreateMonotonicClock(Clock* clock) {
  return new MonotonicClockImpl(new State(clock), /*state_owned=*/true);
}

MonotonicClock* MonotonicClock::CreateSynchronizedMonotonicClock() {
  auto* clock = new MonotonicClockImpl(SynchronizedState(), /*state_owned=*/true);
  clock->ReleaseState();
  return clock;
}

MonotonicClock::State* MonotonicClockAccess::CreateMonotonicClockState(Clock* clock) {
  return new MonotonicClock::State(clock);
}

void MonotonicClockAccess::DeleteMonotonicClockState(MonotonicClock::State* state) {
  delete state;
}

MonotonicClock* MonotonicClockAccess::CreateMonotonicClock(MonotonicClock::State* state) {
  return new MonotonicClockImpl(state, /*state_owned=*/false);
}

void MonotonicClockAccess::SynchronizedMonotonicClockReset() {
  LOG(INFO) << "Resetting SynchronizedMonotonicClock";
  MonotonicClock::State* state = SynchronizedState();
  base::MutexLock lock(&state->lock);
  state->max_time = absl::UnixEpoch();
}

}  // namespace kaldren
