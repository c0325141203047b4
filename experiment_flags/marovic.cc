/*
 * Makes the process-wide flag store and manages its default directory. sharedInstance builds the
 * flat-file store on its first call and keeps it in a shared_ptr that is never freed. A flag
 * records that the store was made, so setDefaultDirectory can assert when it comes too late.
 */
#include "experiment_flags/marovic.h"

#include <atomic>
#include <mutex>

#include "experiment_flags/flat_file_marovic.h"
#include "infra/log_multiplexer.h"
#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/ns_file_manager.h"

namespace {

std::atomic<bool> shared_instance_made{false};

}  // namespace

std::shared_ptr<ZQLMarovic> ZQLMarovic::sharedInstance() {
  // Lives for the process, also while it exits: its queues' work may still be running then.
  static const auto& store = *new std::shared_ptr<ZQLMarovic>([] {
    // The flag is set before the store is built, so a directory change made during construction
    // already counts as too late.
    shared_instance_made.store(true);
    return std::shared_ptr<ZQLMarovic>(ZQLFlatFileMarovic::init());
  }());
  return store;
}

void ZQLMarovic::setDefaultDirectory(std::shared_ptr<NSURL> url) {
  // This only asserts; the directory is changed either way.
  NSAssert(!shared_instance_made.load(),
           "setDefaultDirectory should be called beforesharedInstance is initialized.");
  ZQLMarovicUtil::setDefaultDirectory(std::move(url));
}

void ZQLMarovic::useLocalCachesDirectory() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::shared_ptr<NSError> error;
    auto caches = NSFileManager::defaultManager()->URLForDirectory(
        NSCachesDirectory, NSUserDomainMask, nullptr, true, &error);
    // On failure the directory stays as it was, and the once flag stays used, so no later call
    // retries.
    if (caches == nullptr) {
      ZRB_LOG_MESSAGE(3, ZQLStandardZRBLogMetadata(), "Could not create caches directory: %@",
                      error);
      return;
    }
    ZQLMarovicUtil::setDefaultDirectory(caches->URLByAppendingPathComponent("ZQLMarovic", true));
  });
}

std::shared_ptr<NSURL> ZQLMarovic::defaultDirectory() {
  // Read through the utility without its app-group fallback.
  return ZQLMarovicUtil::configuredDefaultDirectory();
}
