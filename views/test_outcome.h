#ifndef VIEWS_TEST_OUTCOME_H_
#define VIEWS_TEST_OUTCOME_H_

// Test helper for the views' tables of null arguments.

#include <functional>
#include <stdexcept>
#include <string>

namespace views_testing {

// "works" when `call` returns; what its std::invalid_argument says when it refuses. Other
// exceptions pass through.
inline std::string ArgumentOutcome(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "works";
}

}  // namespace views_testing

#endif  // VIEWS_TEST_OUTCOME_H_
