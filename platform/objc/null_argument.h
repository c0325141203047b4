// Refusing a null pointer or an empty function at the call that is given it.
//
// A call that keeps a pointer or a function for later (a factory, a constructor, a setter, a call
// that queues work) either documents that a null one is allowed and what it then does, or refuses
// it before it changes anything, on the caller's thread, where the caller can catch it:
//
//   std::shared_ptr<Store> Store::initWithClock(std::shared_ptr<Clock> clock) {
//     platform::objc::RequireArgument(clock, "Store::initWithClock", "clock");  // may throw
//     ...  // only now make or change anything
//   }
//
// The error is a std::invalid_argument whose what() names the call and the parameter:
// "Store::initWithClock: clock must not be null" (or "must not be empty", for a function).
#ifndef PLATFORM_OBJC_NULL_ARGUMENT_H_
#define PLATFORM_OBJC_NULL_ARGUMENT_H_

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace platform::objc {

namespace null_argument_internal {
template <class T>
struct IsFunction : std::false_type {};
template <class R, class... A>
struct IsFunction<std::function<R(A...)>> : std::true_type {};
}  // namespace null_argument_internal

// Throws std::invalid_argument "`call`: `parameter` must not be null" ("... be empty" for a
// std::function). `call` names the call as "Class::method", `parameter` the parameter.
[[noreturn]] inline void ThrowNullArgument(const char* call, const char* parameter,
                                           bool is_function = false) {
  throw std::invalid_argument(std::string(call) + ": " + parameter +
                              (is_function ? " must not be empty" : " must not be null"));
}

// Returns `value` when it is set (a non-null pointer, a non-empty function); throws as
// ThrowNullArgument otherwise.
template <class T>
const T& RequireArgument(const T& value, const char* call, const char* parameter) {
  if (!static_cast<bool>(value)) {
    ThrowNullArgument(call, parameter,
                      null_argument_internal::IsFunction<std::remove_cv_t<T>>::value);
  }
  return value;
}

}  // namespace platform::objc

#endif  // PLATFORM_OBJC_NULL_ARGUMENT_H_
