// The comparisons behind CHECK_EQ ... CHECK_GT and RET_CHECK_EQ ... RET_CHECK_GT. Integers of
// mixed signedness compare by value (std::cmp_less and friends): a negative int is less than
// every size_t, where the built-in operator would first turn it into a huge unsigned value.
// Everything else, bool and the character types included, uses the built-in operator.
//
//   base::check_internal::Lt(-1, v.size())  // true, also when v is empty
#ifndef BASE_CHECK_COMPARE_H_
#define BASE_CHECK_COMPARE_H_

#include <type_traits>
#include <utility>

namespace base::check_internal {

template <typename T>
inline constexpr bool kComparesByValue =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

#define QM_DEFINE_CHECK_COMPARE_(name, op, integer_compare)       \
  template <typename T1, typename T2>                             \
  constexpr bool name(const T1& v1, const T2& v2) {               \
    if constexpr (kComparesByValue<T1> && kComparesByValue<T2>) { \
      return integer_compare(v1, v2);                             \
    } else {                                                      \
      return v1 op v2;                                            \
    }                                                             \
  }
QM_DEFINE_CHECK_COMPARE_(Eq, ==, std::cmp_equal)
QM_DEFINE_CHECK_COMPARE_(Ne, !=, std::cmp_not_equal)
QM_DEFINE_CHECK_COMPARE_(Le, <=, std::cmp_less_equal)
QM_DEFINE_CHECK_COMPARE_(Lt, <, std::cmp_less)
QM_DEFINE_CHECK_COMPARE_(Ge, >=, std::cmp_greater_equal)
QM_DEFINE_CHECK_COMPARE_(Gt, >, std::cmp_greater)
#undef QM_DEFINE_CHECK_COMPARE_

}  // namespace base::check_internal

#endif  // BASE_CHECK_COMPARE_H_
