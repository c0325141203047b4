// For tests of what a class does for an object no shared_ptr owns (shared_self.h).
//
//   UIView view;
//   EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { view.addSubview(child); }),
//             "UIView::addSubview");
//   EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { view.setHidden(true); }), "works");
//
// Header only and built on the standard library alone, so tests of every layer can use it.
#ifndef PLATFORM_OBJC_SHARED_SELF_TESTING_H_
#define PLATFORM_OBJC_SHARED_SELF_TESTING_H_

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "platform/objc/shared_self.h"

namespace platform::objc {

// "works" when `call` returns; the call named when it throws NotOwnedBySharedPtr, caught as the
// std::bad_weak_ptr a host catches; "a bare bad_weak_ptr: ..." for any other bad_weak_ptr (a
// shared_from_this() the rule missed). Other exceptions pass through.
inline std::string NotOwnedOutcome(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::bad_weak_ptr& e) {
    const std::string what = e.what();
    if (dynamic_cast<const NotOwnedBySharedPtr*>(&e) == nullptr) {
      return "a bare bad_weak_ptr: " + what;
    }
    return what.substr(0, what.find(" needs "));
  }
  return "works";
}

}  // namespace platform::objc

#endif  // PLATFORM_OBJC_SHARED_SELF_TESTING_H_
