/*
 * Builds the rerouting logger and routes base-logger reports into the multiplexer. The factories
 * refuse a missing multiplexer, and the constructor switches off the multiplexer's forwarding to
 * the base logger before any report can arrive. `logInternal` formats each report once, may
 * capture a call stack, clamps the level and hands a `ZRBLogMessage` to the multiplexer. The two
 * app-level functions install a new rerouting logger over the shared multiplexer as the base
 * logger's shared instance.
 */
#include "infra/rerouting_shared_logger.h"

#include "platform/foundation/assertion_handler.h"
#include "platform/objc/null_argument.h"

namespace {
// An empty volatile asm with a memory clobber emits no instructions, but the compiler must keep it
// where it stands. Called last in `logInternal`, it leaves a step after the multiplexer call, so
// that call cannot become a tail call that discards this frame.
inline void KeepFrame() { asm volatile("" ::: "memory"); }
}  // namespace

std::shared_ptr<ZRBReroutingSharedLogger> ZRBReroutingSharedLogger::initWithLogMultiplexer(
    std::shared_ptr<ZRBLogMultiplexer> multiplexer,
    std::shared_ptr<platform::utility::LogFilter> stackTraceFilter) {
  // A null multiplexer is answered with null here; the constructor would throw for it instead.
  if (multiplexer == nullptr) return nullptr;
  return std::make_shared<ZRBReroutingSharedLogger>(std::move(multiplexer),
                                                    std::move(stackTraceFilter));
}

ZRBReroutingSharedLogger::ZRBReroutingSharedLogger(
    const std::shared_ptr<ZRBLogMultiplexer>& multiplexer,
    std::shared_ptr<platform::utility::LogFilter> stackTraceFilter)
    : multiplexer_(platform::objc::RequireArgument(
          multiplexer, "ZRBReroutingSharedLogger::ZRBReroutingSharedLogger", "multiplexer")),
      stack_trace_filter_(std::move(stackTraceFilter)) {
  // This runs in the constructor, so the factory path and direct construction both stop
  // forwarding.
  multiplexer_->stopForwardingMessagesToSharedLogger();
}

std::shared_ptr<ZRBReroutingSharedLogger> ZRBReroutingSharedLogger::initWithLogMultiplexer(
    std::shared_ptr<ZRBLogMultiplexer> multiplexer) {
  return initWithLogMultiplexer(
      std::move(multiplexer),
      std::make_shared<platform::utility::MinimumLevelFilter>(platform::utility::kLogLevelError));
}

// With `noinline`, `logInternal` keeps its own stack frame, so the fixed skip count of 2 below
// lands on the same frames every time.
__attribute__((noinline)) void ZRBReroutingSharedLogger::logInternal(
    const char* function, const std::string& format,
    const platform::utility::FormatArguments& arguments, unsigned level) {
  // Formatted once: the same text is checked by the filter and stored in the message.
  std::string text = platform::utility::StringWithFormat(format, arguments);
  std::shared_ptr<ZRBLogCallstack> callstack;
  // Checks short-circuit in order: no filter, a refused text or a multiplexer that wants no stacks
  // each leave `callstack` null, and the message carries none.
  if (stack_trace_filter_ != nullptr && stack_trace_filter_->allowText(text, level) &&
      multiplexer_->captureCallStack()) {
    // Drops this entry and the reporting function that called it.
    if (multiplexer_->captureCallStackAddresses()) {
      callstack = ZRBLogAddressCallstack::addressCallstackIgnoringFrameCount(2);
    } else {
      callstack = ZRBLogSymbolCallstack::symbolCallstackIgnoringFrameCount(2);
    }
  }
  // Example: level 2 stays 2, while level 0 or level 7 becomes 4.
  uint64_t message_level = level >= 1 && level <= 4 ? level : 4;
  multiplexer_->logWithMessage(ZRBLogMessage::initWithLevel(
      message_level, format, std::move(text), std::nullopt,
      function == nullptr ? std::nullopt : std::optional<std::string>(function), 0,
      infra::internal::CurrentThreadName(), ZRBCurrentDispatchQueueLabel(), std::move(callstack),
      std::nullopt, nullptr));
  KeepFrame();
}

void ZRBReroutingSharedLogger::setFilter(std::shared_ptr<platform::utility::LogFilter> filter) {
  // Only null passes the assertion. Nothing is stored either way, so `filter()` keeps answering
  // null; the formatter and writer setters below behave the same.
  NSAssert(filter == nullptr, "ZRBReroutingSharedLogger will not use a filter");
}

void ZRBReroutingSharedLogger::setFormatter(
    std::shared_ptr<platform::utility::LogFormatter> formatter) {
  NSAssert(formatter == nullptr, "ZRBReroutingSharedLogger will not use a formatter");
}

void ZRBReroutingSharedLogger::setWriter(std::shared_ptr<platform::utility::LogWriter> writer) {
  NSAssert(writer == nullptr, "ZRBReroutingSharedLogger will not use a writer");
}

// Each call builds a new logger and stops the shared multiplexer's forwarding again.
void ZRBAppSwitchFromSharedLoggerToZRBLogger() {
  platform::utility::BaseLogger::setSharedLogger(
      ZRBReroutingSharedLogger::initWithLogMultiplexer(ZRBLogMultiplexer::sharedInstance()));
}

void ZRBAppSwitchFromSharedLoggerToZRBLoggerWithStackTraceFilter(
    std::shared_ptr<platform::utility::LogFilter> stackTraceFilter) {
  // A null `stackTraceFilter` yields a logger that never captures a call stack.
  platform::utility::BaseLogger::setSharedLogger(ZRBReroutingSharedLogger::initWithLogMultiplexer(
      ZRBLogMultiplexer::sharedInstance(), std::move(stackTraceFilter)));
}
