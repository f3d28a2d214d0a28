#include "daemon/pty/terminal_bytes.h"

#include <array>
#include <cstring>
#include <utility>

#include "core/control/terminal_scroll_key.h"

namespace drav {

namespace {

constexpr char kBel = 0x07;
constexpr char kEsc = 0x1B;
constexpr char kCan = 0x18;
constexpr char kSub = 0x1A;

bool StartsString(char c) { return c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_'; }
bool IsFinal(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

uint32_t ModeBit(uint32_t mode) {
  switch (mode) {
    case 9:
      return TerminalModeTracker::kX10Mouse;
    case 1000:
      return TerminalModeTracker::kNormalMouse;
    case 1002:
      return TerminalModeTracker::kButtonEventMouse;
    case 1003:
      return TerminalModeTracker::kAnyEventMouse;
    case 2004:
      return TerminalModeTracker::kBracketedPaste;
    default:
      return 0;
  }
}

}  // namespace

TerminalEscapeScanner::Step TerminalEscapeScanner::Feed(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == kCan || c == kSub) {
    state_ = State::kGround;
    return Step::kNone;
  }
  if (state_ == State::kString || state_ == State::kStringEscape) {
    if ((c == kBel && osc_) || (state_ == State::kStringEscape && c == '\\')) {
      state_ = State::kGround;
    } else {
      state_ = c == kEsc ? State::kStringEscape : State::kString;
    }
    return Step::kNone;
  }
  if (c == kEsc) {
    state_ = State::kEscape;
    return Step::kNone;
  }
  switch (state_) {
    case State::kGround:
      return Step::kText;
    case State::kEscape:
      if (c == '[') {
        state_ = State::kControl;
        return Step::kControlStart;
      }
      if (StartsString(c)) {
        state_ = State::kString;
        osc_ = c == ']';
      } else if (u >= 0x20 && u <= 0x2F) {
        state_ = State::kEscapeIntermediate;
      } else if (u >= 0x30) {
        state_ = State::kGround;
        return Step::kEscapeFinal;
      }
      return Step::kNone;
    case State::kEscapeIntermediate:
      if (u >= 0x30 && u <= 0x7E) state_ = State::kGround;
      return Step::kNone;
    case State::kControl:
      if (IsFinal(u)) {
        state_ = State::kGround;
        return Step::kControlFinal;
      }
      return u >= 0x20 ? Step::kControlByte : Step::kNone;
    default:
      return Step::kNone;
  }
}

void TerminalModeTracker::Feed(std::string_view bytes) {
  const char* const end = bytes.data() + bytes.size();
  for (const char* at = bytes.data(); at < end;) {
    if (scanner_.InGround()) {
      // Nothing but ESC leaves the ground state: skip text in one go.
      at = static_cast<const char*>(std::memchr(at, kEsc, static_cast<size_t>(end - at)));
      if (at == nullptr) break;
    }
    const char c = *at++;
    switch (scanner_.Feed(c)) {
      case TerminalEscapeScanner::Step::kControlStart:
        parameter_count_ = 0;
        break;
      case TerminalEscapeScanner::Step::kControlByte:
        if (parameter_count_ == kMaxParameterBytes) {
          scanner_.Reset();
        } else {
          parameters_[parameter_count_++] = c;
        }
        break;
      case TerminalEscapeScanner::Step::kControlFinal:
        Apply(c);
        break;
      case TerminalEscapeScanner::Step::kEscapeFinal:
        if (c == 'c') modes_.store(0, std::memory_order_release);
        break;
      default:
        break;
    }
  }
}

void TerminalModeTracker::Apply(char final_byte) {
  const std::string_view parameters(parameters_, parameter_count_);
  if (final_byte == 'p') {
    if (parameters == "!") modes_.store(0, std::memory_order_release);
    return;
  }
  if ((final_byte != 'h' && final_byte != 'l') || parameters.empty() || parameters.front() != '?') return;
  uint32_t set = 0;
  uint32_t number = 0;
  for (const char c : parameters.substr(1)) {
    if (c == ';') {
      set |= ModeBit(number);
      number = 0;
    } else if (c >= '0' && c <= '9') {
      if (number > 10000) return;
      number = number * 10 + static_cast<uint32_t>(c - '0');
    } else {
      return;
    }
  }
  set |= ModeBit(number);
  const uint32_t current = Modes();
  modes_.store(final_byte == 'h' ? (current | set) : (current & ~set), std::memory_order_release);
}

bool TerminalOutputActivity::Observe(std::string_view bytes) {
  bool visible = false;
  const char* const end = bytes.data() + bytes.size();
  for (const char* at = bytes.data(); at < end;) {
    if (scanner_.InGround() && visible) {
      // Once the answer is known only ESC changes anything: skip to it.
      at = static_cast<const char*>(std::memchr(at, kEsc, static_cast<size_t>(end - at)));
      if (at == nullptr) break;
    }
    const auto u = static_cast<unsigned char>(*at);
    if (scanner_.Feed(*at++) == TerminalEscapeScanner::Step::kText && u > 0x20 && u != 0x7F) visible = true;
  }
  return visible;
}

bool TerminalReply::IsOnlyReplies(std::string_view bytes) {
  if (bytes.empty()) return false;
  while (!bytes.empty()) {
    const size_t length = ReplyLength(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

size_t TerminalReply::ReplyLength(std::string_view bytes) {
  if (bytes.size() < 3 || bytes[0] != kEsc) return 0;
  if (bytes[1] == 'P' || bytes[1] == ']') return StringReplyLength(bytes);
  if (bytes[1] == '[') return CsiReplyLength(bytes);
  return 0;
}

size_t TerminalReply::StringReplyLength(std::string_view bytes) {
  const bool osc = bytes[1] == ']';
  for (size_t i = 2; i < bytes.size(); ++i) {
    if (osc && bytes[i] == kBel) return i + 1;
    if (bytes[i] == kEsc && i + 1 < bytes.size() && bytes[i + 1] == '\\') return i + 2;
  }
  return 0;
}

size_t TerminalReply::CsiReplyLength(std::string_view bytes) {
  const char m = bytes[2];
  if (m == 'I' || m == 'O') return 3;
  const char marker = (m == '=' || m == '>' || m == '?') ? m : '\0';
  size_t i = marker != '\0' ? 3 : 2;
  const size_t parameters_start = i;
  while (i < bytes.size() && ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';')) ++i;
  if (i == parameters_start || i >= bytes.size()) return 0;
  const char final_byte = bytes[i];
  switch (final_byte) {
    case '$':
      return i + 1 < bytes.size() && bytes[i + 1] == 'y' ? i + 2 : 0;
    case 'R':
    case 'n':
      return marker == '\0' || marker == '?' ? i + 1 : 0;
    case 'c':
      return marker == '>' || marker == '?' ? i + 1 : 0;
    case 't':
      return marker == '\0' ? i + 1 : 0;
    case 'u':
      return marker == '?' ? i + 1 : 0;
    default:
      return 0;
  }
}

std::string SpecialKeyMap::ToBytes(std::string_view name) {
  if (auto wheel = TerminalScrollKey::TryDecode(name)) return *wheel;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kKeys{{
      {"Tab", "\x09"},
      {"CtrlC", "\x03"},
      {"Enter", "\x0D"},
      {"Escape", "\x1B"},
      {"ArrowUp", "\x1B[A"},
      {"ArrowDown", "\x1B[B"},
      {"ShiftTab", "\x1B[Z"},
  }};
  for (const auto& [key, bytes] : kKeys) {
    if (key == name) return std::string(bytes);
  }
  return {};
}

}  // namespace drav
