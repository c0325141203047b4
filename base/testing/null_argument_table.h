// A table of null-argument cases for a module's test: each row makes one call with a null
// pointer or an empty function, answers the refusal it got, and then uses the object where the
// null would have been used.
//
//   const std::vector<base::testing::NullArgumentRow>& Rows() {
//     static const auto* rows = new std::vector<base::testing::NullArgumentRow>{
//         {"Store::setClock", "Store::setClock: clock must not be null", [] {
//            Store store;
//            std::string refusal = base::testing::RefusalOf([&] { store.setClock(nullptr); });
//            EXPECT_TRUE(store.Flush());  // where the null would have been used
//            return refusal;
//          }},
//     };
//     return *rows;
//   }
//   INSTANTIATE_TEST_SUITE_P(Calls, StoreNullArgumentTest, ::testing::ValuesIn(Rows()),
//                            base::testing::NullArgumentRowName);
#ifndef BASE_TESTING_NULL_ARGUMENT_TABLE_H_
#define BASE_TESTING_NULL_ARGUMENT_TABLE_H_

#include <cctype>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "base/status.h"
#include "gtest/gtest.h"

namespace base::testing {

// The text of the refusal: the std::invalid_argument's what() or the INVALID_ARGUMENT status's
// message; anything else is reported as not refused.
inline std::string Refusal(const std::function<absl::Status()>& call) {
  try {
    const absl::Status status = call();
    if (status.code() != absl::StatusCode::kInvalidArgument) {
      return "not refused: " + status.ToString();
    }
    return std::string(status.message());
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
}

// The same for a call that answers nothing.
inline std::string RefusalOf(const std::function<void()>& call) {
  return Refusal([&] {
    call();
    return absl::OkStatus();
  });
}

struct NullArgumentRow {
  std::string name;
  std::string refusal;  // what the null call answers; empty for a null that is allowed
  // Makes the null call and returns its refusal, then uses the object where the null would
  // have been used.
  std::function<std::string()> run;
};

inline void PrintTo(const NullArgumentRow& row, std::ostream* out) { *out << row.name; }

// The row's name up to a parenthesis, letters and digits only, as a test name.
inline std::string NullArgumentRowName(const ::testing::TestParamInfo<NullArgumentRow>& info) {
  std::string name;
  for (char c : info.param.name) {
    if (c == '(') break;
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

}  // namespace base::testing

#endif  // BASE_TESTING_NULL_ARGUMENT_TABLE_H_
