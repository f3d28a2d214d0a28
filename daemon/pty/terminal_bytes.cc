#include "daemon/pty/terminal_bytes.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/control/terminal_scroll_key.h"

namespace drav {

namespace {

constexpr char kBel = 0x07;
constexpr char kEsc = 0x1B;
constexpr char kCan = 0x18;
constexpr char kSub = 0x1A;

#if defined(__SSE2__)
// The ESCs among the sixteen bytes from `at`, a bit each, the first lowest.
uint32_t EscapesIn16(const char* at) {
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), _mm_set1_epi8(kEsc))));
}
#endif

// The next ESC from `at` on, or null. Text between two sequences is mostly
// short: the first sixteen bytes are looked at without a call.
const char* FindEscape(const char* at, const char* end) {
#if defined(__SSE2__)
  if (end - at >= 16) {
    if (const uint32_t escapes = EscapesIn16(at); escapes != 0) return at + std::countr_zero(escapes);
    at += 16;
  }
#endif
  return static_cast<const char*>(std::memchr(at, kEsc, static_cast<size_t>(end - at)));
}

bool StartsString(char c) { return c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_'; }
bool IsFinal(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

// Whether the sequence at the ESC `at` (with two bytes after it) cannot
// change a mode: a control sequence whose first byte is a parameter,
// intermediate or final other than '?' or '!', or an escape with
// intermediates or a final other than 'c'. Such a sequence ends, whatever
// it holds, before the next ESC, and nothing between that end and the next
// ESC changes the state. A control byte first is ignored inside a control
// sequence, so the byte after it decides: that sequence is read byte by byte.
bool IsInert(const char* at) {
  const auto kind = static_cast<unsigned char>(at[1]);
  if (kind == '[') {
    const auto first = static_cast<unsigned char>(at[2]);
    return first >= 0x20 && first != '?' && first != '!';
  }
  return kind >= 0x20 && kind <= 0x7E && kind != 'c' && !StartsString(at[1]);
}

// From the ESC at `at`, once the chunk's answer is known: passes over the
// inert sequences (each ends before the next ESC, so only the ESCs are
// looked at, a block at a time). Answers the first ESC that needs reading:
// a sequence that may change a mode, a string, a sequence cut by the
// chunk's end, or the chunk's last sequence, whose end decides the state
// the next chunk starts in.
const char* SkipInert(const char* at, const char* end) {
  for (;;) {
    if (end - at < 3 || !IsInert(at)) return at;
    // at[1] is printable, so the next ESC is at at[2] at the earliest.
    const char* from = at + 2;
#if defined(__SSE2__)
    for (; end - from >= 32; from += 32) {
      for (uint32_t escapes = EscapesIn16(from) | EscapesIn16(from + 16) << 16; escapes != 0; escapes &= escapes - 1) {
        // The one before is passed: another ESC follows it.
        at = from + std::countr_zero(escapes);
        if (end - at < 3 || !IsInert(at)) return at;
      }
    }
#endif
    const char* next = static_cast<const char*>(std::memchr(from, kEsc, static_cast<size_t>(end - from)));
    if (next == nullptr) return at;
    at = next;
  }
}

uint32_t ModeBit(uint32_t mode) {
  switch (mode) {
    case 9:
      return TerminalOutputScanner::kX10Mouse;
    case 1000:
      return TerminalOutputScanner::kNormalMouse;
    case 1002:
      return TerminalOutputScanner::kButtonEventMouse;
    case 1003:
      return TerminalOutputScanner::kAnyEventMouse;
    case 2004:
      return TerminalOutputScanner::kBracketedPaste;
    default:
      return 0;
  }
}

}  // namespace

bool TerminalOutputScanner::Feed(std::string_view bytes) {
  bool visible = false;
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  while (at < end) {
    switch (state_) {
      case State::kGround: {
        if (!visible) {
          // Text up to the first visible byte or ESC; CAN and SUB are
          // controls like any other here.
          for (; at < end && *at != kEsc; ++at) {
            const auto u = static_cast<unsigned char>(*at);
            if (u > 0x20 && u != 0x7F) {
              visible = true;
              break;
            }
          }
          if (at == end) return visible;
        }
        // Once the answer is known only ESC changes anything: skip to it.
        if (*at != kEsc) {
          at = FindEscape(at, end);
          if (at == nullptr) return visible;
        }
        if (visible) at = SkipInert(at, end);
        ++at;
        if (at < end && *at == '[') {
          // A control sequence, the common case: read it here in one go.
          ++at;
          first_parameter_ = true;
          keep_parameters_ = false;
          parameter_count_ = 0;
          state_ = State::kControl;
          at = Control(at, end);
        } else {
          state_ = State::kEscape;
        }
        break;
      }
      case State::kEscape: {
        const char c = *at++;
        const auto u = static_cast<unsigned char>(c);
        if (c == kCan || c == kSub) {
          state_ = State::kGround;
        } else if (c == '[') {
          state_ = State::kControl;
          first_parameter_ = true;
          keep_parameters_ = false;
          parameter_count_ = 0;
        } else if (StartsString(c)) {
          state_ = State::kString;
          osc_ = c == ']';
        } else if (u >= 0x20 && u <= 0x2F) {
          state_ = State::kEscapeIntermediate;
        } else if (u >= 0x30) {
          state_ = State::kGround;
          if (c == 'c') modes_.store(0, std::memory_order_release);
        }
        // ESC again, or another control: still an escape.
        break;
      }
      case State::kEscapeIntermediate: {
        const char c = *at++;
        const auto u = static_cast<unsigned char>(c);
        if (c == kCan || c == kSub || (u >= 0x30 && u <= 0x7E)) {
          state_ = State::kGround;
        } else if (c == kEsc) {
          state_ = State::kEscape;
        }
        break;
      }
      case State::kControl:
        at = Control(at, end);
        break;
      case State::kString:
      case State::kStringEscape:
        at = String(at, end);
        break;
    }
  }
  return visible;
}

const char* TerminalOutputScanner::Control(const char* at, const char* end) {
  // Members in locals: the bytes read could otherwise alias them.
  bool first = first_parameter_;
  bool keep = keep_parameters_;
  State next = State::kControl;
  char final_byte = 0;
  while (at < end) {
    const char c = *at++;
    const auto u = static_cast<unsigned char>(c);
    if (IsFinal(u)) {
      next = State::kGround;
      final_byte = c;
      break;
    }
    if (u >= 0x20) {
      // A parameter or intermediate byte.
      if (first) {
        first = false;
        keep = c == '?' || c == '!';
      }
      if (keep) {
        if (parameter_count_ == kMaxParameterBytes) {
          keep = false;  // overlong: the sequence changes nothing
        } else {
          parameters_[parameter_count_++] = c;
        }
      }
    } else if (c == kCan || c == kSub) {
      next = State::kGround;
      break;
    } else if (c == kEsc) {
      next = State::kEscape;
      break;
    }
    // Other controls inside a sequence are ignored.
  }
  first_parameter_ = first;
  keep_parameters_ = keep;
  state_ = next;
  if (final_byte != 0 && keep) Apply(final_byte);
  return at;
}

const char* TerminalOutputScanner::String(const char* at, const char* end) {
  while (at < end) {
    const char c = *at++;
    if (c == kCan || c == kSub || (c == kBel && osc_) || (state_ == State::kStringEscape && c == '\\')) {
      state_ = State::kGround;
      return at;
    }
    state_ = c == kEsc ? State::kStringEscape : State::kString;
  }
  return at;
}

void TerminalOutputScanner::Apply(char final_byte) {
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
