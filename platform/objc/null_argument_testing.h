// For tests of what a call does with a null pointer or an empty function (null_argument.h).
//
//   EXPECT_EQ(platform::objc::NullArgumentOutcome([&] { view->setObjectLoader(nullptr); }),
//             "BaseARSCNView::setObjectLoader: loader must not be null");
//   EXPECT_EQ(platform::objc::NullArgumentOutcome([&] { view->setVirtualObject(nullptr); }),
//             "works");
//
// Header only and built on the standard library alone, so tests of every layer can use it.
#ifndef PLATFORM_OBJC_NULL_ARGUMENT_TESTING_H_
#define PLATFORM_OBJC_NULL_ARGUMENT_TESTING_H_

#include <functional>
#include <stdexcept>
#include <string>

namespace platform::objc {

// "works" when `call` returns; what() of the std::invalid_argument it throws otherwise. Other
// exceptions pass through.
inline std::string NullArgumentOutcome(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "works";
}

}  // namespace platform::objc

#endif  // PLATFORM_OBJC_NULL_ARGUMENT_TESTING_H_
