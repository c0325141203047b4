/*
 * Keeps one process-wide maker behind a mutex. `setMaker` swaps a new maker in and hands back the
 * old one. `loggerWithClock` copies the current maker under the lock and calls it after the lock
 * is released, falling back to the logger that drops everything when the slot is empty.
 */
#include "experiment_flags/marovic_logger_protocol.h"

#include <mutex>
#include <utility>

#include "experiment_flags/defaults_internal.h"
namespace {

std::mutex& MakerMutex() {
  // Allocated and never freed, so the mutex outlives static destruction for callers that run
  // during exit.
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

ZQLMarovicLoggerProtocol::Maker& MakerSlot() {
  static auto* const maker = new ZQLMarovicLoggerProtocol::Maker;
  return *maker;
}

}  // namespace

std::shared_ptr<ZQLMarovicLoggerProtocol> ZQLMarovicLoggerProtocol::loggerWithClock(
    std::shared_ptr<JQXClockProtocol> clock,
    std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore) {
  Maker maker;
  {
    std::lock_guard<std::mutex> lock(MakerMutex());
    // The copy lets the maker run unlocked, so a maker that itself calls `setMaker` or
    // `loggerWithClock` does not deadlock on this non-recursive mutex.
    maker = MakerSlot();
  }
  if (!maker) return std::make_shared<ZQLMarovicLoggerProtocol>();
  // The defaults a store takes, so that no maker is handed a null.
  return maker(experiment_flags_internal::ClockOrSystem(std::move(clock)),
               experiment_flags_internal::IdStoreOrShared(std::move(pseudonymousIDStore)));
}

ZQLMarovicLoggerProtocol::Maker ZQLMarovicLoggerProtocol::setMaker(Maker maker) {
  std::lock_guard<std::mutex> lock(MakerMutex());
  std::swap(MakerSlot(), maker);
  return maker;
}
