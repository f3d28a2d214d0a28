#pragma once

// Recognises the two Claude Code start-up dialogs only a person at the
// terminal can answer (workspace trust, bypass-permissions consent) in a
// launch's terminal output, and says once what the person must do. The
// phrases are looked for in the last 16,384 UTF-16 units of the output with
// its escape sequences removed, so a dialog drawn over several chunks is
// still seen. Each chunk is looked at once: its escape sequences are removed
// in one pass and only the new text (with the few units before it that a
// phrase may straddle) is searched; where each phrase last ended is kept.
// The first verdict sticks. One caller at a time; no lock.

#include <cstddef>
#include <cstdint>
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

  // `chunk` (valid UTF-8) without the escape sequences this detector
  // removes: control sequences with a letter as final, operating-system
  // commands ended by BEL on the same line, character-set selections and
  // the keypad switches. A sequence the chunk cuts off stays as it is.
  static std::string StripEscapes(std::string_view chunk);

 private:
  // Units of the output seen so far, over the whole run.
  uint64_t seen_units_ = 0;
  // The last bytes of the output, ASCII case folded, as many as a phrase
  // may have before the next chunk (and, while a chunk is searched, that
  // chunk's); they end at unit number seen_units_.
  std::string buffer_;
  size_t tail_bytes_ = 0;
  // Per signature and marker, the unit number just past its last
  // occurrence (0: none yet).
  std::vector<std::vector<uint64_t>> last_ends_;
  std::optional<std::string> verdict_;
};

}  // namespace drav
