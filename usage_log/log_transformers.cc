/*
 * Implements the two event transformers: a sampler that drops events by a stable per-device hash,
 * and a token transformer that blocks until the flag store answers asynchronously. The sampler's
 * transform checks the global switches first and only then runs the per-rule hash in
 * shouldSampleLocally, which caches the device key in an atomic on first use. The token
 * transformer shares a locked answer record with its callback, so an answer that arrives after the
 * wait gave up changes nothing.
 */
#include "usage_log/log_transformers.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "experiment_flags/marovic_error.h"
#include "platform/dispatch/stop_at_exit.h"
#include "platform/foundation/device.h"
#include "usage_log/farmhash.h"

std::shared_ptr<JQXLogSampler> JQXLogSampler::init() {
  return initWithFlags(JQXTrassenFlags::sharedInstance(), std::nullopt);
}

std::shared_ptr<JQXLogSampler> JQXLogSampler::initWithFlags(
    std::shared_ptr<JQXTrassenFlags> flags, const std::optional<std::string>& idfv) {
  if (flags == nullptr) return nullptr;
  // A nullopt key leaves the stored key null, so shouldSampleLocally reads the device's own
  // identifier on first use.
  if (idfv.has_value() && idfv->empty()) return nullptr;
  return std::make_shared<JQXLogSampler>(
      std::move(flags), idfv ? std::make_shared<const std::string>(*idfv) : nullptr);
}

std::shared_ptr<JQXTrassenLogEvent> JQXLogSampler::transform(
    std::shared_ptr<JQXTrassenLogEvent> event) {
  if (event == nullptr) return nullptr;
  if (flags_->shouldSampleAllLogSources()) return nullptr;
  if (flags_->logSamplingRulesEnabled() && shouldSampleLocally(*event)) return nullptr;
  return event;
}

bool JQXLogSampler::shouldSampleLocally(const JQXTrassenLogEvent& event) {
  std::shared_ptr<const LogSamplingRules> rules =
      flags_->logSamplingRulesForLogSource(event.logSource());

  // The device key is read once and cached; an absent or empty identifier keeps the event without
  // caching anything, so the next call tries again.
  std::shared_ptr<const std::string> key = idfv_.load();
  if (key == nullptr) {
    auto vendor = UIDevice::currentDevice()->identifierForVendor();
    if (vendor == nullptr) return false;
    std::string text = vendor->UUIDString();
    if (text.empty()) return false;
    key = std::make_shared<const std::string>(std::move(text));
    idfv_.store(key);
  }
  // The key is resolved before the rules are checked; a source with no rules keeps the event.
  if (rules == nullptr) return false;

  for (const LogSamplingRules::Rule& rule : rules->rules()) {
    if (rule.has_event_code() && rule.event_code() != event.eventCode()) continue;
    // A zero denominator, or a numerator above the denominator, keeps the event at once and skips
    // any later rule.
    if (rule.keep_denominator() == 0) return false;
    if (rule.keep_numerator() > rule.keep_denominator()) return false;
    std::string hash_key = *key;
    if (!rule.correlation_token().empty()) hash_key += rule.correlation_token();
    uint64_t h = JQXFarmHash::fingerprint64ForString(hash_key);
    // Example: rule 1/4 gives r in 0..3; r 0 keeps the event and r 1..3 drops it, so about a
    // quarter of devices keep it. Each rule hashes with its own token, so rules with different
    // tokens drop independently.
    uint64_t r = h % static_cast<uint64_t>(rule.keep_denominator());
    if (r >= static_cast<uint64_t>(rule.keep_numerator())) return true;
  }
  return false;
}

std::shared_ptr<JQXTrassenLogEvent> JQXMarovicLogTransformer::transform(
    std::shared_ptr<JQXTrassenLogEvent> event) {
  if (event == nullptr || event->isAnonymousLog()) return event;
  std::shared_ptr<ZQLMarovic> store = marovic_ != nullptr ? marovic_ : ZQLMarovic::sharedInstance();

  // The store answers on its own queue (or at once on this thread); wait without a time limit.
  // Also at the process's end the answer comes: the writer's queue, which runs this, stops before
  // the store's queues do. A caller on another thread may ask after the store's queue stopped:
  // it gives up at the end's limit.
  struct Answer {
    std::mutex mutex;
    std::condition_variable done_condition;
    bool done = false;
    bool abandoned = false;  // the caller gave up: the event is no longer this answer's
  };
  // Shared with the callback so the record outlives this call if the store answers after the wait
  // gave up.
  auto answer = std::make_shared<Answer>();
  store->experimentTokens(
      event->logSource(), event->obfuscatedHollinID(),
      [answer, event](std::shared_ptr<ZQLMarovicExperimentTokens> tokens,
                      std::shared_ptr<NSError> error) {
        std::lock_guard<std::mutex> lock(answer->mutex);
        // Once abandoned, the event has already been returned, so a late answer leaves it
        // unmodified.
        if (answer->abandoned) return;
        if (error != nullptr) {
          bool quiet = error->domain() == kZQLMarovicErrorDomain &&
                       (error->code() == ZQLMarovicErrorCodeNotCommitted ||
                        error->code() == ZQLMarovicErrorCodeNotRegistered);
          if (!quiet) event->addExperimentID(kJQXMarovicTokenErrorExperimentID);
        } else if (tokens != nullptr) {
          event->addExperimentTokens(std::move(tokens));
        }
        answer->done = true;
        answer->done_condition.notify_all();
      });
  std::unique_lock<std::mutex> lock(answer->mutex);
  if (!platform::dispatch::WaitUnlessProcessEnds(answer->done_condition, lock,
                                                 [&] { return answer->done; })) {
    // Set under the lock, so a callback that runs later sees it and returns.
    answer->abandoned = true;
  }
  return event;
}

uint64_t JQXFarmHash::fingerprint64ForString(const std::string& text) {
  return util::Fingerprint64(text.c_str(), std::strlen(text.c_str()));
}
