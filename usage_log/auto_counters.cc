/*
 * Builds counters that flush themselves. The factories place the object in a shared_ptr first and
 * only then register notification observers, because weak_from_this is empty inside the
 * constructor. Increments and flushes run on one serial queue, which alone touches total_count_,
 * so they never overlap. The delegate is locked afresh on each use. JQXTrassenLoggerLogCounters
 * turns a counter set into logger events.
 */
#include "usage_log/auto_counters.h"

#include "platform/objc/null_argument.h"
#include "platform/objc/shared_self.h"

std::shared_ptr<JQXTrassenAutoCounters> JQXTrassenAutoCounters::initWithDelegate(
    std::weak_ptr<JQXTrassenAutoCountersDelegate> delegate, bool regularFlush) {
  return initWithDelegate(std::move(delegate), JQXSystemClock::systemClock(), regularFlush);
}

std::shared_ptr<JQXTrassenAutoCounters> JQXTrassenAutoCounters::initWithDelegate(
    std::weak_ptr<JQXTrassenAutoCountersDelegate> delegate,
    std::shared_ptr<JQXClockProtocol> clock, bool regularFlush) {
  // Checks the clock before make_shared, so a null clock is reported under this call's name rather
  // than the constructor's.
  platform::objc::RequireArgument(clock, "JQXTrassenAutoCounters::initWithDelegate", "clock");
  auto counters = std::make_shared<JQXTrassenAutoCounters>(std::move(delegate), std::move(clock));
  // Termination always flushes; entering the background flushes only with regularFlush.
  counters->observe(UIApplicationWillTerminateNotification);
  if (regularFlush) counters->observe(UIApplicationDidEnterBackgroundNotification);
  return counters;
}

JQXTrassenAutoCounters::JQXTrassenAutoCounters(
    std::weak_ptr<JQXTrassenAutoCountersDelegate> delegate, std::shared_ptr<JQXClockProtocol> clock)
    : delegate_(std::move(delegate)),
      counters_(JQXTrassenCounters::initWithClock(platform::objc::RequireArgument(
          clock, "JQXTrassenAutoCounters::JQXTrassenAutoCounters", "clock"))),
      queue_(dispatch_queue_create(
          "JQXTrassenAutoCounters",
          dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_DEFAULT, 0))) {}

JQXTrassenAutoCounters::~JQXTrassenAutoCounters() {
  // The observers only reach this object weakly; dropping them keeps the centre small.
  auto center = NSNotificationCenter::defaultCenter();
  for (const auto& token : observers_) center->removeObserver(token);
}

void JQXTrassenAutoCounters::observe(const char* name) {
  std::weak_ptr<JQXTrassenAutoCounters> weak = weak_from_this();
  observers_.push_back(NSNotificationCenter::defaultCenter()->addObserverForName(
      name, nullptr, [weak](const std::shared_ptr<NSNotification>&) {
        // The weak capture keeps the centre from extending the object's life. Once the object is
        // freed, lock fails and the notification does nothing.
        if (auto self = weak.lock()) self->flushCountersToLogger();
      }));
}

void JQXTrassenAutoCounters::increaseCounterWithName(
    const std::string& name, std::shared_ptr<const google::protobuf::MessageLite> dimension,
    int64_t bucket, int64_t amount) {
  // The queue keeps the counters until the increment is counted.
  auto self = platform::objc::OwnedSelf(this, "JQXTrassenAutoCounters::increaseCounterWithName");
  dispatch_async(queue_, [self, name, dimension = std::move(dimension), bucket, amount] {
    auto delegate = self->delegate_.lock();
    // When the delegate is gone or declines, the increment is dropped rather than deferred, and
    // total_count_ does not grow.
    if (delegate == nullptr || !delegate->shouldLogCounters()) return;
    self->counters_->incrementCounterWithName(name, dimension.get(), bucket, amount);
    ++self->total_count_;
    // For example, with maxCounterCount 3, the third counted increment flushes and total_count_
    // returns to 0.
    if (self->total_count_ >= delegate->maxCounterCount()) self->flushCountersToLoggerInternal();
  });
}

void JQXTrassenAutoCounters::flushCountersToLogger() {
  // The synchronous wait runs after every increment queued before it, so the flush includes them.
  dispatch_sync(queue_, [this] { flushCountersToLoggerInternal(); });
}

void JQXTrassenAutoCounters::flushCountersToLoggerInternal() {
  // total_count_ is reset before the delegate is called, so an empty set is never handed over
  // twice.
  if (total_count_ == 0) return;
  total_count_ = 0;
  if (auto delegate = delegate_.lock()) delegate->logCounters(counters_);
}

void JQXTrassenLoggerLogCounters(JQXTrassenLogger& logger, JQXTrassenCounters& counters,
                                 const std::function<void(JQXTrassenLogEvent&)>& modifier) {
  auto sets = counters.countersProtosAndReset(true);
  // With no sets there is nothing to log and no event is created.
  if (!sets.has_value()) return;
  for (const auto& set : *sets) {
    auto event = logger.newEvent();
    event->setExtension(set);
    if (modifier) modifier(*event);
    logger.log(event);
  }
}
