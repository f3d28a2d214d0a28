#pragma once

// Running secret pattern families over UTF-8 test text on a manual clock.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/utf16_text.h"
#include "recording/redaction/secret_patterns.h"
#include "recording/redaction/secret_redactor.h"
#include "tests/support/manual_clock.h"

namespace drav::testing_support {

// A manual clock that moves by `step` at every read: operations that read
// it often enough run out of time.
class TickingClock : public ManualClock {
 public:
  explicit TickingClock(std::chrono::nanoseconds step) : step_(step) {}
  SteadyTime SteadyNow() const override {
    const_cast<TickingClock*>(this)->Advance(step_);
    return ManualClock::SteadyNow();
  }

 private:
  std::chrono::nanoseconds step_;
};

class PatternRunner {
 public:
  // One family's replace-all with its own template.
  std::string Replace(SecretFamily family, std::string_view text) const {
    std::u16string out;
    const std::u16string units = ToUtf16(text);
    if (!patterns().Replace(family, units, SecretPatterns::Template(family), budget_, out)) return std::string(text);
    return ToUtf8(out);
  }
  bool Matches(SecretFamily family, std::string_view text) const {
    return patterns().Matches(family, ToUtf16(text), budget_);
  }
  std::string RedactSecrets(std::string_view text) const {
    return ToUtf8(patterns().RedactSecrets(ToUtf16(text), budget_));
  }
  static const SecretPatterns& patterns() { return SecretPatterns::Main(); }
  const RedactionBudget& budget() const { return budget_; }

 private:
  ManualClock clock_;
  RedactionBudget budget_{clock_, std::chrono::seconds(1)};
};

struct ReplaceCase {
  std::string input;
  std::string expected;  // the input itself when nothing matches
};

// One family's replace-all over each case's input.
inline void ExpectReplaced(SecretFamily family, const std::vector<ReplaceCase>& cases) {
  const PatternRunner run;
  for (const ReplaceCase& c : cases) {
    EXPECT_EQ(run.Replace(family, c.input), c.expected) << c.input;
  }
}

// Each text as a JSON string's text holds it: its quotes, backslashes and
// line feeds escaped.
inline std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

// A whole line through the redactor, which must not lose it.
inline std::string RedactLine(std::string line) {
  ManualClock clock;
  const RedactionBudget budget(clock, std::chrono::seconds(1));
  RedactionOutcome outcome = SecretRedactor::RedactLineWithOutcome(std::move(line), budget, SecretPatterns::Main());
  EXPECT_FALSE(outcome.loss.has_value());
  return std::move(outcome.line);
}

}  // namespace drav::testing_support
