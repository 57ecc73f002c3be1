// Sums of counts that stop at the bounds of their type instead of wrapping
// around (unsigned) or being undefined (signed): a running total fed by
// outside numbers (token counts of upstream answers, rows of a ledger)
// must stay a sane, if capped, number whatever it is fed.
//
// Thread safety: pure functions.
#pragma once

#include <concepts>
#include <limits>
#include <type_traits>

namespace vastolin::base {

// a + b, or the type's largest or smallest value where the sum lies beyond.
template <std::integral T>
constexpr T SaturatingAdd(T a, T b) noexcept {
  T sum{};
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Past the range only on the side b points to.
  if constexpr (std::is_signed_v<T>) {
    if (b < 0) return std::numeric_limits<T>::min();
  }
  return std::numeric_limits<T>::max();
}

// a - b, or the type's smallest or largest value where the difference lies
// beyond (0 for an unsigned type taken below zero).
template <std::integral T>
constexpr T SaturatingSub(T a, T b) noexcept {
  T diff{};
  if (!__builtin_sub_overflow(a, b, &diff)) return diff;
  if constexpr (std::is_signed_v<T>) {
    if (b < 0) return std::numeric_limits<T>::max();
  }
  return std::numeric_limits<T>::min();
}

}  // namespace vastolin::base
