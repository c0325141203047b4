// For tests of calls that refuse a null argument (platform/objc/null_argument.h).
//
//   EXPECT_EQ(infra::testing::RefusalOf([&] { store.sync(nullptr); }),
//             "Store::sync: callback must not be empty");
//   EXPECT_EQ(infra::testing::RefusalOf([&] { store.sync(callback); }), "works");
#ifndef INFRA_NULL_ARGUMENT_TEST_UTIL_H_
#define INFRA_NULL_ARGUMENT_TEST_UTIL_H_

#include <functional>
#include <stdexcept>
#include <string>

namespace infra::testing {

// "works" when `call` returns, else what its std::invalid_argument says. Other exceptions pass
// through.
inline std::string RefusalOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "works";
}

}  // namespace infra::testing

#endif  // INFRA_NULL_ARGUMENT_TEST_UTIL_H_
