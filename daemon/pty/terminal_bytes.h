#pragma once

// Byte-level reading of a terminal program's stream, without a screen
// model: which private modes it switched on (mouse reporting, bracketed
// paste), whether output draws anything visible, whether input from an
// attached terminal is only that terminal's automatic replies, and the bytes
// of named special keys. Output and attached-terminal input come from
// outside: every parser is a single bounded pass that never reads past its
// input, and the two stateful ones give the same answer however a sequence
// is split across chunks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace drav {

// The escape-sequence state machine both stateful readers below step through
// (ECMA-48 shapes: ESC with intermediates, CSI, and the string sequences DCS,
// SOS, OSC, PM and APC ended by ST, or BEL for OSC). CAN and SUB cancel.
class TerminalEscapeScanner {
 public:
  enum class Step : uint8_t {
    kNone,          // inside a sequence, or the byte only moved the state
    kText,          // a byte outside any sequence (never ESC, CAN or SUB)
    kEscapeFinal,   // the final byte of a plain ESC sequence without intermediates
    kControlStart,  // ESC [ : a control sequence begins
    kControlByte,   // a parameter or intermediate byte of a control sequence
    kControlFinal,  // the final byte of a control sequence
  };

  Step Feed(char c);
  bool InGround() const { return state_ == State::kGround; }
  // Abandons the current sequence (its remaining bytes read as text).
  void Reset() { state_ = State::kGround; }

 private:
  enum class State : uint8_t { kGround, kEscape, kEscapeIntermediate, kControl, kString, kStringEscape };
  State state_ = State::kGround;
  bool osc_ = false;
};

class TerminalModeTracker {
 public:
  static constexpr uint32_t kX10Mouse = 1;
  static constexpr uint32_t kNormalMouse = 2;
  static constexpr uint32_t kButtonEventMouse = 4;
  static constexpr uint32_t kAnyEventMouse = 8;
  static constexpr uint32_t kBracketedPaste = 16;
  static constexpr size_t kMaxParameterBytes = 64;

  // One output chunk; called by one reader at a time.
  void Feed(std::string_view bytes);
  // Read from any thread.
  uint32_t Modes() const { return modes_.load(std::memory_order_acquire); }
  bool IsMouseReporting() const { return (Modes() & (kX10Mouse | kNormalMouse | kButtonEventMouse | kAnyEventMouse)) != 0; }
  bool IsBracketedPaste() const { return (Modes() & kBracketedPaste) != 0; }

 private:
  void Apply(char final_byte);

  char parameters_[kMaxParameterBytes] = {};
  size_t parameter_count_ = 0;
  TerminalEscapeScanner scanner_;
  std::atomic<uint32_t> modes_{0};
};

// Whether output draws something, as opposed to pure control traffic
// (colours, cursor moves, titles). Belongs to one output pump.
class TerminalOutputActivity {
 public:
  // True when the chunk holds a visible character outside control sequences.
  bool Observe(std::string_view bytes);

 private:
  TerminalEscapeScanner scanner_;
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
