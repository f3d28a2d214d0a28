#pragma once

// Decimal digits written in place: the time stamps that go out with every
// event and report are written with these, with no locale and no format
// string, and the numbers inside ids are joined from the stack.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace drav {

namespace internal {
inline constexpr std::array<char, 200> kTwoDigits = [] {
  std::array<char, 200> digits{};
  for (int i = 0; i < 100; ++i) {
    digits[2 * i] = static_cast<char>('0' + i / 10);
    digits[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return digits;
}();
}  // namespace internal

// Writes `value` (below 100) as two digits at `at`.
inline void PutTwoDigits(char* at, uint32_t value) { std::memcpy(at, &internal::kTwoDigits[2 * value], 2); }

// Writes `value` (below 10^width) as `width` digits at `at`, zeros first.
inline void PutDigits(char* at, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The shortest decimal text of `value`, held in the object itself.
class DecimalText {
 public:
  explicit DecimalText(int64_t value)
      : size_(static_cast<uint8_t>(std::to_chars(digits_.data(), digits_.data() + digits_.size(), value).ptr -
                                   digits_.data())) {}
  std::string_view view() const { return std::string_view(digits_.data(), size_); }

 private:
  std::array<char, 20> digits_;  // "-9223372036854775808" at most
  uint8_t size_;
};

}  // namespace drav
