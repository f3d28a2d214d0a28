#pragma once

// Byte-level reading of a terminal program's stream, without a screen
// model: which private modes it switched on (mouse reporting, bracketed
// paste), whether output draws anything visible, whether input from an
// attached terminal is only that terminal's automatic replies, and the bytes
// of named special keys. Output and attached-terminal input come from
// outside: every parser is a single bounded pass that never reads past its
// input, and the output scanner gives the same answer however a sequence is
// split across chunks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace drav {

// One pass over a terminal program's output: which private modes it switched
// on (mouse reporting, bracketed paste) and whether a chunk draws anything
// visible, as opposed to pure control traffic (colours, cursor moves,
// titles). Escape sequences follow the ECMA-48 shapes: ESC with
// intermediates, CSI, and the string sequences DCS, SOS, OSC, PM and APC
// ended by ST, or BEL for OSC; CAN and SUB cancel. Once the chunk's answer
// is known, text and the sequences that cannot change a mode (colours,
// cursor moves) are passed over from one ESC to the next.
class TerminalOutputScanner {
 public:
  static constexpr uint32_t kX10Mouse = 1;
  static constexpr uint32_t kNormalMouse = 2;
  static constexpr uint32_t kButtonEventMouse = 4;
  static constexpr uint32_t kAnyEventMouse = 8;
  static constexpr uint32_t kBracketedPaste = 16;
  // A mode sequence with more parameter bytes than this is ignored.
  static constexpr size_t kMaxParameterBytes = 64;

  // One output chunk; true when it holds a visible character outside
  // control sequences. Called by one reader at a time.
  bool Feed(std::string_view bytes);
  // Read from any thread.
  uint32_t Modes() const { return modes_.load(std::memory_order_acquire); }
  bool IsMouseReporting() const { return (Modes() & (kX10Mouse | kNormalMouse | kButtonEventMouse | kAnyEventMouse)) != 0; }
  bool IsBracketedPaste() const { return (Modes() & kBracketedPaste) != 0; }

 private:
  enum class State : uint8_t { kGround, kEscape, kEscapeIntermediate, kControl, kString, kStringEscape };

  const char* Control(const char* at, const char* end);
  const char* String(const char* at, const char* end);
  void Apply(char final_byte);

  State state_ = State::kGround;
  bool osc_ = false;
  // Whether the control sequence under way may change a mode (its
  // parameters start with '?' or '!' and fit): only those are kept.
  bool keep_parameters_ = false;
  bool first_parameter_ = false;
  char parameters_[kMaxParameterBytes] = {};
  size_t parameter_count_ = 0;
  std::atomic<uint32_t> modes_{0};
};

// The automatic answers a terminal gives to queries (cursor position, device
// attributes, focus changes, ...), which are not something a person typed.
struct TerminalReply {
  // Non-empty and made only of replies.
  static bool IsOnlyReplies(std::string_view bytes);
  // The length of the reply at the front, or 0 when none starts there.
  static size_t ReplyLength(std::string_view bytes);
  static size_t CsiReplyLength(std::string_view bytes);
  static size_t StringReplyLength(std::string_view bytes);
};

struct SpecialKeyMap {
  // The bytes a terminal sends for the named key ("Enter", "ArrowUp", a
  // "Wheel:" report, ...); empty for an unknown name. Case-sensitive.
  static std::string ToBytes(std::string_view name);
};

}  // namespace drav
