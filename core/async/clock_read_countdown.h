#pragma once

// Spacing out the clock reads of a time limit that is checked at every step
// of some work (a pattern's backtracking, a line's JSON tokens): reading the
// clock costs more than such a step, so the limit reads it only at some of
// its checks.

namespace drav {

// Due() answers true at its first call and then at every `checks_per_read`-th
// call after the last true one; the limit reads the clock only then. So a
// limit is found at most `checks_per_read` calls after it passed: up to
// `checks_per_read` - 1 calls may still pass it.
class ClockReadCountdown {
 public:
  explicit constexpr ClockReadCountdown(int checks_per_read) : checks_per_read_(checks_per_read) {}

  bool Due() {
    if (--left_ > 0) return false;
    left_ = checks_per_read_;
    return true;
  }

  // Makes the next Due() answer true: a limit found passed stays found, at
  // every later check, not only at the next read.
  void DueNext() { left_ = 1; }

 private:
  int checks_per_read_;
  int left_ = 1;
};

}  // namespace drav
