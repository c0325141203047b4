/*
 * Keeps usage counts as protobuf sets grouped by dimension. Each set holds counters keyed by a
 * 64-bit hash of the counter's name, and each counter holds buckets keyed by an integer, each with
 * a running count. JQXTrassenCounters owns the list of sets behind one mutex. Its public lookups
 * take the lock and call the Locked helpers, which create a missing set, counter or bucket on
 * first use. The counter instance and the two histogram handles each pair a name with a shared
 * counters object and send every increment through incrementCounterWithName. The factories and
 * constructors refuse a null clock or counters through RequireArgument.
 */
#include "usage_log/trassen_counters.h"

#include <openssl/evp.h>

#include <functional>

#include "base/logging.h"
#include "platform/foundation/system_log.h"
#include "platform/objc/null_argument.h"
#include "platform/quartzcore/media_time.h"
#include "usage_log/openssl_init.h"

// Reads the first 8 bytes of the MD5 digest of the name as a big-endian number: digest bytes
// d0..d7 give d0<<56 | d1<<48 | ... | d7. The CHECK stops the process if digesting fails or yields
// fewer than 8 bytes, so callers always get a hash.
uint64_t JQXTrassenCountersNRWMetricHashForString(const std::string& name) {
  usage_log_internal::KeepOpenSslPastExit();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  const int digested =
      EVP_Digest(name.data(), name.size(), digest, &digest_size, EVP_md5(), nullptr);
  CHECK(digested == 1 && digest_size >= 8) << "MD5 is not available";
  uint64_t hash = 0;
  for (int i = 0; i < 8; ++i) hash = (hash << 8) | digest[i];
  return hash;
}

namespace {

// A null dimension becomes nullopt, so CountersLocked files its counts under the set that has no
// dimensions_instance rather than under any serialized value.
std::optional<std::string> Serialized(const google::protobuf::MessageLite* dimension) {
  if (dimension == nullptr) return std::nullopt;
  return dimension->SerializeAsString();
}

template <typename T>
std::string HandleDescription(const char* class_name, const T* self, const std::string& name) {
  return platform::foundation::StringWithFormat("<%s: %p, %s>", class_name,
                                                static_cast<const void*>(self), name.c_str());
}

template <typename T>
size_t HandleHash(const T& handle) {
  return std::hash<const void*>()(handle.counters().get()) * 31 +
         std::hash<std::string>()(handle.name());
}

}  // namespace

// The default clock is the system clock; only initWithClock and the constructor check for null.
std::shared_ptr<JQXTrassenCounters> JQXTrassenCounters::init() {
  return initWithClock(JQXSystemClock::systemClock());
}

std::shared_ptr<JQXTrassenCounters> JQXTrassenCounters::initWithClock(
    std::shared_ptr<JQXClockProtocol> clock) {
  // The factory checks first, so a refused call reports "initWithClock" and never reaches the
  // constructor's own check.
  platform::objc::RequireArgument(clock, "JQXTrassenCounters::initWithClock", "clock");
  return std::make_shared<JQXTrassenCounters>(std::move(clock));
}

// The comma expression runs the check before the move; moving first would leave clock empty and
// every call would be refused.
JQXTrassenCounters::JQXTrassenCounters(std::shared_ptr<JQXClockProtocol> clock)
    : clock_((
          platform::objc::RequireArgument(clock, "JQXTrassenCounters::JQXTrassenCounters", "clock"),
          std::move(clock))) {}

void JQXTrassenCounters::incrementCounterWithName(const std::string& name,
                                                  const google::protobuf::MessageLite* dimension,
                                                  int64_t bucket, int64_t amount) {
  // The hash and the serialization run before the lock is taken, so only the lookup and the update
  // are done under the mutex.
  const uint64_t hash = JQXTrassenCountersNRWMetricHashForString(name);
  const std::optional<std::string> serialized = Serialized(dimension);
  std::lock_guard<std::mutex> lock(mutex_);
  ZVKCBucket* found = BucketLocked(bucket, hash, serialized);
  // A missing bucket starts at 0 before the amount is added: amounts 1 then 2 on bucket 3 leave
  // its count at 3.
  found->set_count(found->count() + amount);
}

std::optional<JQXTrassenCounters::CountersList> JQXTrassenCounters::countersProtosAndReset(
    bool reset) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty list gives nullopt rather than an empty list, whether or not reset is asked for.
  if (counters_.empty()) return std::nullopt;
  CountersList list = counters_;
  // After a reset, the next increment starts a new set that carries a fresh uptime stamp.
  if (reset) counters_.clear();
  return list;
}

void JQXTrassenCounters::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  counters_.clear();
}

ZVKCBucket* JQXTrassenCounters::bucketProtoWithBucketKey(
    int64_t key, uint64_t nameHash, const std::optional<std::string>& serializedDimension) {
  // These three lookups take the lock themselves. Code that already holds mutex_ must call the
  // Locked helpers instead.
  std::lock_guard<std::mutex> lock(mutex_);
  return BucketLocked(key, nameHash, serializedDimension);
}

ZVKCCounter* JQXTrassenCounters::counterProtoNamed(
    uint64_t nameHash, const std::optional<std::string>& serializedDimension) {
  std::lock_guard<std::mutex> lock(mutex_);
  return CounterLocked(nameHash, serializedDimension);
}

ZVKCCounters* JQXTrassenCounters::countersProtoWithDimension(
    const std::optional<std::string>& serializedDimension) {
  std::lock_guard<std::mutex> lock(mutex_);
  return CountersLocked(serializedDimension);
}

ZVKCBucket* JQXTrassenCounters::BucketLocked(int64_t key, uint64_t nameHash,
                                             const std::optional<std::string>& serializedDimension) {
  // The counter is found or made before its buckets are searched, one by one, for the key.
  ZVKCCounter* counter = CounterLocked(nameHash, serializedDimension);
  for (ZVKCBucket& bucket : *counter->mutable_bucket()) {
    if (bucket.key() == key) return &bucket;
  }
  ZVKCBucket* bucket = counter->add_bucket();
  bucket->set_key(key);
  bucket->set_count(0);
  return bucket;
}

ZVKCCounter* JQXTrassenCounters::CounterLocked(
    uint64_t nameHash, const std::optional<std::string>& serializedDimension) {
  ZVKCCounters* set = CountersLocked(serializedDimension);
  // Counters are matched only by the hashed name, so the name string itself is never stored.
  for (ZVKCCounter& counter : *set->mutable_counter()) {
    if (counter.hashed_name() == nameHash) return &counter;
  }
  ZVKCCounter* counter = set->add_counter();
  counter->set_hashed_name(nameHash);
  return counter;
}

ZVKCCounters* JQXTrassenCounters::CountersLocked(
    const std::optional<std::string>& serializedDimension) {
  // A nullopt dimension matches only a set without dimensions_instance. A given dimension matches
  // only a set whose stored bytes are equal.
  for (const auto& set : counters_) {
    if (!serializedDimension.has_value()) {
      if (!set->has_dimensions_instance()) return set.get();
    } else if (set->has_dimensions_instance() &&
               set->dimensions_instance() == *serializedDimension) {
      return set.get();
    }
  }
  auto set = std::make_shared<ZVKCCounters>();
  if (serializedDimension.has_value()) set->set_dimensions_instance(*serializedDimension);
  // A set is stamped with the clock's uptime when it is created and keeps that stamp; later
  // increments do not update it.
  set->set_uptime_millis(clock_->uptimeMilliseconds());
  counters_.push_back(set);
  return set.get();
}

std::shared_ptr<JQXTrassenCounterInstance> JQXTrassenCounterInstance::initWithName(
    std::string name, std::shared_ptr<JQXTrassenCounters> counters) {
  platform::objc::RequireArgument(counters, "JQXTrassenCounterInstance::initWithName", "counters");
  return std::make_shared<JQXTrassenCounterInstance>(std::move(name), std::move(counters));
}

void JQXTrassenCounterInstance::incrementWithDimension(
    const google::protobuf::MessageLite* dimension, int64_t amount) {
  // A plain counter always counts into bucket 0, adding the given amount.
  counters_->incrementCounterWithName(name_, dimension, 0, amount);
}

std::string JQXTrassenCounterInstance::description() const {
  return HandleDescription("JQXTrassenCounterInstance", this, name_);
}

JQXTrassenCounterInstance::JQXTrassenCounterInstance(std::string name,
                                                     std::shared_ptr<JQXTrassenCounters> counters)
    : name_(std::move(name)),
      counters_((platform::objc::RequireArgument(
                     counters, "JQXTrassenCounterInstance::JQXTrassenCounterInstance", "counters"),
                 std::move(counters))) {}

size_t JQXTrassenCounterInstance::hash() const { return HandleHash(*this); }

std::shared_ptr<JQXTrassenIntegerHistogram> JQXTrassenIntegerHistogram::initWithName(
    std::string name, std::shared_ptr<JQXTrassenCounters> counters) {
  platform::objc::RequireArgument(counters, "JQXTrassenIntegerHistogram::initWithName", "counters");
  return std::make_shared<JQXTrassenIntegerHistogram>(std::move(name), std::move(counters));
}

void JQXTrassenIntegerHistogram::incrementBucket(int64_t bucket,
                                                 const google::protobuf::MessageLite* dimension) {
  // Each call adds 1 to the given bucket: incrementBucket(3) twice leaves bucket 3 at count 2.
  counters_->incrementCounterWithName(name_, dimension, bucket, 1);
}

std::string JQXTrassenIntegerHistogram::description() const {
  return HandleDescription("JQXTrassenIntegerHistogram", this, name_);
}

JQXTrassenIntegerHistogram::JQXTrassenIntegerHistogram(std::string name,
                                                       std::shared_ptr<JQXTrassenCounters> counters)
    : name_(std::move(name)),
      counters_(
          (platform::objc::RequireArgument(
               counters, "JQXTrassenIntegerHistogram::JQXTrassenIntegerHistogram", "counters"),
           std::move(counters))) {}

size_t JQXTrassenIntegerHistogram::hash() const { return HandleHash(*this); }

std::shared_ptr<JQXTrassenTimerHistogram> JQXTrassenTimerHistogram::initWithName(
    std::string name, std::shared_ptr<JQXTrassenCounters> counters) {
  platform::objc::RequireArgument(counters, "JQXTrassenTimerHistogram::initWithName", "counters");
  return std::make_shared<JQXTrassenTimerHistogram>(std::move(name), std::move(counters));
}

JQXTrassenTimerHistogram::JQXTrassenTimerHistogram(std::string name,
                                                   std::shared_ptr<JQXTrassenCounters> counters)
    : name_(std::move(name)),
      counters_((platform::objc::RequireArgument(
                     counters, "JQXTrassenTimerHistogram::JQXTrassenTimerHistogram", "counters"),
                 std::move(counters))) {}

void JQXTrassenTimerHistogram::start() {
  // A second start while the timer runs keeps the first start time.
  if (!isTimerRunning()) start_time_ = CACurrentMediaTime();
}

void JQXTrassenTimerHistogram::stopAndLogTimeWithDimension(
    const google::protobuf::MessageLite* dimension) {
  if (!isTimerRunning()) return;
  // Elapsed seconds are scaled to milliseconds and truncated, and that number becomes the bucket
  // key: 0.0257 s counts once into bucket 25.
  const auto elapsed_ms = static_cast<int64_t>((CACurrentMediaTime() - start_time_) * 1000.0);
  counters_->incrementCounterWithName(name_, dimension, elapsed_ms, 1);
  // After logging, start_time_ is set to -1.0. A stop without a running timer returns above and
  // counts nothing.
  start_time_ = -1.0;
}

std::string JQXTrassenTimerHistogram::description() const {
  return HandleDescription("JQXTrassenTimerHistogram", this, name_);
}
