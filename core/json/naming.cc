/*
 * One pass lowercases ASCII letters and uses the kind of the previous character to decide where an
 * underscore separates words.
 */
#include "core/json/json.h"

namespace drav::json {

std::string ToSnakeCaseLower(std::string_view name) {
  enum class State { kNotStarted, kAfterUpper, kAfterLowerOrDigit, kAfterSpaces };
  auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  out.reserve(name.size() + 8);
  State state = State::kNotStarted;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (is_upper(c)) {
      bool next_lower = i + 1 < name.size() && is_lower(name[i + 1]);
      // In an uppercase run, the last capital starts a new word if a lowercase letter follows:
      // "IOError2Code" gives "io_error2_code".
      if (state == State::kAfterLowerOrDigit || state == State::kAfterSpaces ||
          (state == State::kAfterUpper && next_lower)) {
        out.push_back('_');
      }
      out.push_back(static_cast<char>(c + ('a' - 'A')));
      state = State::kAfterUpper;
    } else if (is_lower(c) || is_digit(c)) {
      if (state == State::kAfterSpaces) out.push_back('_');
      out.push_back(c);
      state = State::kAfterLowerOrDigit;
    } else if (c == ' ') {
      // Spaces are not written: a run between words becomes one underscore, and leading or
      // trailing ones vanish.
      if (state != State::kNotStarted) state = State::kAfterSpaces;
    } else {
      out.push_back(c);
      // Resetting prevents a doubled separator: "foo_Bar" gives "foo_bar".
      state = State::kNotStarted;
    }
  }
  return out;
}

}  // namespace drav::json
