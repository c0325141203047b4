/*
 * Checks the three helpers against one object made with make_shared and one held by value. Derived
 * gets enable_shared_from_this only through Base, so OwnedSelf must return a shared_ptr<Derived>
 * that aliases the Base owner.
 */
#include "platform/objc/shared_self.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"

namespace {

struct Base : std::enable_shared_from_this<Base> {
  virtual ~Base() = default;
};
struct Derived : Base {
  int value = 7;
};

TEST(SharedSelfTest, OwnedSelfSharesTheOwnerAndTypesItAsTheDerivedClass) {
  auto owned = std::make_shared<Derived>();
  const std::shared_ptr<Derived> self = platform::objc::OwnedSelf(owned.get(), "Derived::call");
  EXPECT_EQ(self.get(), owned.get());
  // The returned pointer shares the owner's control block, so the count goes from 1 to 2.
  EXPECT_EQ(owned.use_count(), 2);
  EXPECT_TRUE(platform::objc::IsOwned(owned.get()));
}

TEST(SharedSelfTest, AnObjectNoSharedPtrOwnsThrowsABadWeakPtrNamingTheCall) {
  Derived by_value;
  EXPECT_FALSE(platform::objc::IsOwned(&by_value));
  try {
    platform::objc::OwnedSelf(&by_value, "Derived::call");
    FAIL() << "no exception";
  } catch (const std::bad_weak_ptr& e) {  // what shared_from_this() throws, so old catches hold
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("Derived::call needs an object owned by a std::shared_ptr", 0), 0u)
        << what;
  }
}

TEST(SharedSelfTest, LentSelfOwnsOnlyWhereASharedPtrDoes) {
  auto owned = std::make_shared<Derived>();
  auto lent = platform::objc::LentSelf(owned.get());
  EXPECT_EQ(owned.use_count(), 2);  // keeps an owned object alive through the call
  Derived by_value;
  auto unowned = platform::objc::LentSelf(&by_value);
  EXPECT_EQ(unowned.get(), &by_value);
  EXPECT_EQ(unowned->value, 7);
  // An aliasing shared_ptr built from an empty owner has no control block, so its count is 0 and
  // dropping it deletes nothing.
  EXPECT_EQ(unowned.use_count(), 0);  // owns nothing: dropping it destroys nothing
}

}  // namespace
