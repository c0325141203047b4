// What the flag store, its syncer and the logger maker take for a null clock or identifier
// store, so that the three agree.
#ifndef EXPERIMENT_FLAGS_DEFAULTS_INTERNAL_H_
#define EXPERIMENT_FLAGS_DEFAULTS_INTERNAL_H_

#include <memory>
#include <utility>

#include "usage_base/pseudonymous_id_store.h"
#include "usage_base/system_clock.h"

namespace experiment_flags_internal {

// `clock`, or the process's clock when it is null.
inline std::shared_ptr<JQXClockProtocol> ClockOrSystem(std::shared_ptr<JQXClockProtocol> clock) {
  return clock != nullptr ? std::move(clock) : JQXSystemClock::systemClock();
}

// `store`, or the shared store when it is null. Ask for it only when it is needed: the shared
// store fixes its folder when it is made.
inline std::shared_ptr<ZRBPseudonymousIDStore> IdStoreOrShared(
    std::shared_ptr<ZRBPseudonymousIDStore> store) {
  return store != nullptr ? std::move(store) : ZRBPseudonymousIDStore::sharedInstance();
}

}  // namespace experiment_flags_internal

#endif  // EXPERIMENT_FLAGS_DEFAULTS_INTERNAL_H_
