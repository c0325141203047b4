// For tables of calls given a null pointer or an empty function (platform/objc/null_argument.h):
// one row a call, run on a fixture that is then checked to work on.
//
//   struct Fixture { ... void ExpectStillWorking(); };
//   using NullCase = platform::foundation::NullArgumentCase<Fixture>;
//   class MyNullArgumentTest : public ::testing::TestWithParam<NullCase> {};
//   TEST_P(MyNullArgumentTest, Refused) {
//     Fixture f;
//     EXPECT_EQ(platform::foundation::RefusalOf([&] { GetParam().call(f); }), GetParam().error);
//     f.ExpectStillWorking();
//   }
//   INSTANTIATE_TEST_SUITE_P(Cases, MyNullArgumentTest, ::testing::Values(NullCase{...}),
//                            platform::foundation::NullArgumentCaseName());
//
// Header only and built on the standard library alone, so tests of every layer can use it.
#ifndef PLATFORM_FOUNDATION_NULL_ARGUMENT_TESTING_H_
#define PLATFORM_FOUNDATION_NULL_ARGUMENT_TESTING_H_

#include <functional>
#include <ostream>
#include <string>

#include "platform/objc/null_argument_testing.h"

namespace platform::foundation {

// One row: its name, the call with the null (given the row's fixture) and the refusal expected.
template <class Fixture>
struct NullArgumentCase {
  const char* name;
  std::function<void(Fixture&)> call;
  const char* error;
};

template <class Fixture>
void PrintTo(const NullArgumentCase<Fixture>& c, std::ostream* os) {
  *os << c.name;
}

// Names the instantiated tests after their rows.
struct NullArgumentCaseName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return info.param.name;
  }
};

// The what() of the std::invalid_argument `call` throws; "not refused" when it returns. Other
// exceptions pass through.
inline std::string RefusalOf(const std::function<void()>& call) {
  std::string outcome = platform::objc::NullArgumentOutcome(call);
  return outcome == "works" ? "not refused" : outcome;
}

}  // namespace platform::foundation

#endif  // PLATFORM_FOUNDATION_NULL_ARGUMENT_TESTING_H_
