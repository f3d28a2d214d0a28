#pragma once

// Recognises the two Claude Code start-up dialogs only a person at the
// terminal can answer (workspace trust, bypass-permissions consent) in a
// launch's terminal output, and says once what the person must do. The
// phrases are looked for in the last 16,384 UTF-16 units of the output with
// its escape sequences removed, so a dialog drawn over several chunks is
// still seen. Each chunk is looked at once: its escape sequences are removed
// and its ASCII capitals folded in one pass, and only the new text (with the
// few bytes before it that a phrase may straddle) is searched for all the
// phrases at once; where each phrase last ended is kept. Units are counted
// only while a phrase is kept: output in which none occurs costs the one
// pass and the search. The first verdict sticks. One caller at a time; no
// lock.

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

  ConsentDialogDetector();

  // The message of the dialog the output shows so far, or none.
  std::optional<std::string> Observe(std::string_view chunk);

  // `chunk` (valid UTF-8) without the escape sequences this detector
  // removes: control sequences with a letter as final, operating-system
  // commands ended by BEL on the same line, character-set selections and
  // the keypad switches. A sequence the chunk cuts off stays as it is.
  static std::string StripEscapes(std::string_view chunk);

 private:
  // Writes `chunk` without its escapes and case folded behind the kept
  // tail; answers the end of the text in buffer_.
  size_t AppendText(std::string_view chunk);
  // Sets found_ends_ to the end of each marker's last occurrence in
  // buffer_'s first `text_end` bytes that ends past `fresh` (0: none);
  // answers whether there was one.
  bool FindMarkers(size_t fresh, size_t text_end);

  // Units of the output counted while an occurrence of a marker was kept
  // (unit numbers are compared only with each other, so the text before
  // needs no count).
  uint64_t seen_units_ = 0;
  // The last bytes of the output, ASCII case folded, as many as a phrase
  // may have before the next chunk (buffered_ of them; while a chunk is
  // looked at, that chunk's text follows). The room past them is kept for
  // the next chunk, with a margin for whole-vector reads past the text.
  std::string buffer_;
  size_t buffered_ = 0;
  // Per marker (the signatures' markers in order), the unit number just
  // past its last occurrence while that lies within the last
  // kMaxBufferUnits (0: none).
  std::vector<uint64_t> last_ends_;
  // Per marker, the byte end of its last occurrence in the chunk looked at.
  std::vector<size_t> found_ends_;
  std::optional<std::string> verdict_;
};

}  // namespace drav
