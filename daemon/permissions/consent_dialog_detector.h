#pragma once

// Recognises the two Claude Code start-up dialogs only a person at the
// terminal can answer (workspace trust, bypass-permissions consent) in a
// launch's terminal output, and says once what the person must do. The
// phrases are looked for in the last 16,384 UTF-16 units of the output with
// its escape sequences removed, so a dialog drawn over several chunks is
// still seen. The first verdict sticks. One caller at a time; no lock.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

class ConsentDialogDetector {
 public:
  static constexpr size_t kMaxBufferUnits = 16384;

  struct Signature {
    std::vector<std::string> markers;  // all must occur, ASCII case ignored
    std::string message;
    bool operator==(const Signature&) const = default;
  };
  // In the order they are tested: bypass consent before workspace trust.
  static const std::vector<Signature>& Signatures();

  // The message of the dialog the output shows so far, or none.
  std::optional<std::string> Observe(std::string_view chunk);

 private:
  void Append(std::string_view text);

  std::u16string buffer_;
  std::optional<std::string> verdict_;
};

}  // namespace drav
