/*
 * Checks how terminal bytes are understood in both directions: modes and visible text in a child's
 * output, input that consists only of terminal replies, and key names turned into bytes. Fixed
 * output cases are fed whole and cut in two at each position, because a chunk may end inside an
 * escape sequence. Random output then goes through the scanner and through a plain byte-by-byte
 * parser kept here as a reference, and both must agree after each chunk. The reference shares only
 * the parameter limit with the scanner, so a change to the grammar has to be made in both.
 */
#include "daemon/pty/terminal_bytes.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drav {
namespace {

// Stands for "the modes the case started with". It cannot be mistaken for a real result, since the
// modes use only the five lowest bits.
constexpr uint32_t kNoChange = 0xFFFFFFFF;

// Modes are a bit set: 9 is 1, 1000 is 2, 1002 is 4, 1003 is 8 and 2004 is 16, so a start of 31
// means all five are on.
struct ModeCase {
  std::string name;
  std::string output;
  uint32_t expected;  // after starting from `start`
  uint32_t start = 0;
};

// Feeds `output` whole and split at every position (twice); all must agree.
void ExpectModes(const ModeCase& c) {
  SCOPED_TRACE(c.name);
  auto fresh = [&c] {
    auto tracker = std::make_unique<TerminalOutputScanner>();
    if (c.start != 0) {
      // Reach the starting modes through the tracker itself.
      for (uint32_t mode : {9u, 1000u, 1002u, 1003u, 2004u}) {
        const uint32_t bit = mode == 9 ? 1 : mode == 1000 ? 2 : mode == 1002 ? 4 : mode == 1003 ? 8 : 16;
        if ((c.start & bit) != 0) tracker->Feed("\x1b[?" + std::to_string(mode) + "h");
      }
    }
    return tracker;
  };
  const uint32_t expected = c.expected == kNoChange ? c.start : c.expected;
  auto whole = fresh();
  whole->Feed(c.output);
  EXPECT_EQ(whole->Modes(), expected);
  // Both ends are included, so an empty first and an empty second chunk are tried too. Cutting
  // "ESC[?2004h" after four bytes gives "ESC[?2" and "004h", which works only if the parameters
  // are kept between calls.
  for (size_t cut = 0; cut <= c.output.size(); ++cut) {
    auto split = fresh();
    split->Feed(c.output.substr(0, cut));
    split->Feed(c.output.substr(cut));
    EXPECT_EQ(split->Modes(), expected) << "split at " << cut;
  }
}

TEST(TerminalOutputScannerTest, FollowsPrivateModesAcrossChunks) {
  // A rejected field takes its neighbours with it: in "1000001;2004" the valid 2004 is lost as
  // well. Inside an OSC or DCS string a mode sequence is just content, and BEL ends the first kind
  // but not the second.
  const std::vector<ModeCase> cases = {
      {"bracketed paste on", "\x1b[?2004h", TerminalOutputScanner::kBracketedPaste},
      {"normal tracking; 1006 has no bit", "\x1b[?1000;1006h", TerminalOutputScanner::kNormalMouse},
      {"reset", "\x1b[?1000l", 0, TerminalOutputScanner::kNormalMouse},
      {"several at once", "\x1b[?9;1002;1003;2004h", 1 | 4 | 8 | 16},
      {"number past 10000 drops the sequence", "\x1b[?1000001;2004h", kNoChange},
      {"colon is not allowed", "\x1b[?1:2004h", kNoChange},
      {"no question mark", "\x1b[2004h", kNoChange},
      {"full reset", "\x1b" "c", 0, 31},
      {"soft reset", "\x1b[!p", 0, 31},
      {"other p sequence", "\x1b[5p", kNoChange, 16},
      {"inside an OSC title", "\x1b]0;\x1b[?2004h\x07", kNoChange},
      {"after an OSC title ended by BEL", "\x1b]0;t\x07\x1b[?2004h", 16},
      {"DCS ends only with ESC backslash", "\x1bPq\x07\x1b[?2004h\x1b\\\x1b[?1000h", 2},
      {"CAN cancels a sequence", "\x1b[?20\x18" "04h", kNoChange},
      {"control bytes inside are ignored", "\x1b[?20\n04h", 16},
      {"overlong parameters abandon", "\x1b[?" + std::string(70, '1') + "h\x1b[?2004h", 16},
      {"empty number is 0", "\x1b[?;2004h", 16},
  };
  for (const ModeCase& c : cases) ExpectModes(c);
  // A control byte is passed over inside a sequence, so the '?' after one
  // still opens a private mode, in a chunk that is visible and goes on.
  ExpectModes(
      {"control byte before the question mark", "a\x1b[\x01\n?2004h\x1b[0m", TerminalOutputScanner::kBracketedPaste});
  TerminalOutputScanner tracker;
  tracker.Feed("\x1b[?1000h");
  EXPECT_TRUE(tracker.IsMouseReporting());
  EXPECT_FALSE(tracker.IsBracketedPaste());
}

TEST(TerminalOutputScannerTest, OnlyVisibleCharactersCount) {
  struct Case {
    std::string name;
    std::string output;
    bool visible;
  };
  const std::vector<Case> cases = {
      {"a letter", "a", true},
      {"colours and cursor moves", "\x1b[31m\x1b[1;1H\x1b[K\x1b[0m", false},
      {"blanks and controls", " \r\n\t\x7f\x07", false},
      {"an OSC title", "\x1b]0;title\x07", false},
      {"text after a title", "\x1b]0;title\x07ok", true},
      {"charset designation", "\x1b(B", false},
      {"keypad mode", "\x1b=", false},
      {"DCS with text inside", "\x1bPsome text\x1b\\", false},
      {"UTF-8 text", "\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminalOutputScanner().Feed(c.output), c.visible);
    // Split anywhere, the chunks together tell the same.
    for (size_t cut = 0; cut <= c.output.size(); ++cut) {
      TerminalOutputScanner scanner;
      const bool first = scanner.Feed(c.output.substr(0, cut));
      const bool second = scanner.Feed(c.output.substr(cut));
      // The visible character may lie in either half, so one of the two answers is enough.
      EXPECT_EQ(first || second, c.visible) << "split at " << cut;
    }
  }
}

// The same grammar read one byte at a time, as two separate readers: one
// follows the modes (and gives up a sequence whose parameters overflow), the
// other only tells text from control traffic.
class ByteAtATimeReading {
 public:
  // Each byte goes through both readers. They share one grammar and part ways only when the
  // parameters overflow, which is why one reader cannot serve both answers.
  bool Feed(std::string_view bytes) {
    bool visible = false;
    for (const char c : bytes) {
      const auto u = static_cast<unsigned char>(c);
      switch (modes_reader_.Read(c)) {
        case Step::kControlStart:
          parameters_.clear();
          break;
        case Step::kControlByte:
          if (parameters_.size() == TerminalOutputScanner::kMaxParameterBytes) {
            // The byte after a full buffer abandons the sequence for the mode reader only. It then
            // takes the remaining digits and the 'h' as text, so no mode changes, while the text
            // reader is still inside the sequence and does not count them as visible.
            modes_reader_.state = State::kGround;
          } else {
            parameters_ += c;
          }
          break;
        case Step::kControlFinal:
          Apply(c);
          break;
        case Step::kEscapeFinal:
          // Only a bare ESC c gets here; after an intermediate byte, as in "ESC ( c", the reader
          // reports kNone.
          if (c == 'c') modes_ = 0;
          break;
        default:
          break;
      }
      // Read stands first in the condition so that the reader advances on each byte. The
      // comparison is unsigned because the bytes of UTF-8 text could be negative as plain char.
      if (text_reader_.Read(c) == Step::kText && u > 0x20 && u != 0x7F) visible = true;
    }
    return visible;
  }
  uint32_t Modes() const { return modes_; }

 private:
  // A Step says what the byte just read meant; a State says how the next one will be read.
  enum class Step { kNone, kText, kEscapeFinal, kControlStart, kControlByte, kControlFinal };
  enum class State { kGround, kEscape, kIntermediate, kControl, kString, kStringEscape };
  struct Reader {
    State state = State::kGround;
    bool osc = false;
    Step Read(char c) {
      const auto u = static_cast<unsigned char>(c);
      // Tested before anything else, because these two bytes cancel even an unfinished string.
      if (c == 0x18 || c == 0x1A) {
        state = State::kGround;
        return Step::kNone;
      }
      // Strings come before the general ESC test, since an ESC in here may be the first half of
      // the terminator. "ESC [" inside a title therefore returns to kString and opens nothing.
      if (state == State::kString || state == State::kStringEscape) {
        if ((c == 0x07 && osc) || (state == State::kStringEscape && c == '\\')) {
          state = State::kGround;
        } else {
          // A second ESC in a row stays in kStringEscape, so a backslash after it still ends the
          // string.
          state = c == 0x1B ? State::kStringEscape : State::kString;
        }
        return Step::kNone;
      }
      // Outside a string, ESC drops whatever was unfinished and begins again.
      if (c == 0x1B) {
        state = State::kEscape;
        return Step::kNone;
      }
      switch (state) {
        case State::kGround:
          return Step::kText;
        case State::kEscape:
          if (c == '[') {
            state = State::kControl;
            return Step::kControlStart;
          }
          // strchr also matches the terminating NUL of its list, so a zero byte has to be excluded
          // by hand.
          if (std::strchr("PX]^_", c) != nullptr && c != 0) {
            state = State::kString;
            osc = c == ']';
          } else if (u >= 0x20 && u <= 0x2F) {
            state = State::kIntermediate;
          } else if (u >= 0x30) {
            state = State::kGround;
            return Step::kEscapeFinal;
          }
          // A control byte below 0x20 ends up here with the state still kEscape, so "ESC \n ["
          // opens a control sequence all the same.
          return Step::kNone;
        case State::kIntermediate:
          if (u >= 0x30 && u <= 0x7E) state = State::kGround;
          return Step::kNone;
        case State::kControl:
          if (u >= 0x40 && u <= 0x7E) {
            state = State::kGround;
            return Step::kControlFinal;
          }
          // Low control bytes are passed over without entering the parameters: "20", a line feed
          // and "04" still read as 2004.
          return u >= 0x20 ? Step::kControlByte : Step::kNone;
        default:
          return Step::kNone;
      }
    }
  };

  void Apply(char final_byte) {
    if (final_byte == 'p') {
      if (parameters_ == "!") modes_ = 0;
      return;
    }
    if ((final_byte != 'h' && final_byte != 'l') || parameters_.empty() || parameters_[0] != '?') return;
    // Fields between semicolons, each digits only (empty reads 0); a field
    // that grows past 10000 before its last digit drops the whole sequence.
    const std::map<std::string, uint32_t> bits = {{"9", 1}, {"1000", 2}, {"1002", 4}, {"1003", 8}, {"2004", 16}};
    uint32_t set = 0;
    // The added semicolon closes the last field like the others: "?;2004" becomes ";2004;", an
    // empty field and 2004.
    const std::string fields = parameters_.substr(1) + ";";
    for (size_t start = 0, stop; (stop = fields.find(';', start)) != std::string::npos; start = stop + 1) {
      std::string field = fields.substr(start, stop - start);
      // Bits are gathered in `set` and applied only after the loop, so returning here leaves the
      // modes untouched even if earlier fields were good.
      if (field.find_first_not_of("0123456789") != std::string::npos) return;
      uint64_t head = 0;
      // Leaves out the last digit and stops once past the limit, so a long field cannot overflow.
      // For 100009 the head is 10000 and passes; for 100010 it is 10001 and the sequence is
      // dropped.
      for (size_t i = 0; i + 1 < field.size() && head <= 10000; ++i) head = head * 10 + static_cast<uint64_t>(field[i] - '0');
      if (head > 10000) return;
      // Leading zeros do not matter: "02004" becomes "2004", and "000" becomes empty and matches
      // no mode.
      field.erase(0, std::min(field.find_first_not_of('0'), field.size()));
      if (auto found = bits.find(field); found != bits.end()) set |= found->second;
    }
    modes_ = final_byte == 'h' ? (modes_ | set) : (modes_ & ~set);
  }

  Reader modes_reader_;
  Reader text_reader_;
  std::string parameters_;
  uint32_t modes_ = 0;
};

// Random output made of the pieces escape sequences are built from, cut
// into random chunks: the scanner's answer for each chunk and its modes
// after it are those of the byte-at-a-time reading.
TEST(TerminalOutputScannerTest, AgreesWithAByteAtATimeReading) {
  // Many pieces mean little alone, so chance joins them into whole, broken and nested sequences.
  const std::vector<std::string> pieces = {
      "\x1b", "[", "]", "P", "X", "?", "!", ";", "0", "1", "9", "1000", "1002", "2004", "h", "l", "p", "c",
      "m", "\x07", "\x18", "\x1a", "\\", " ", "a", "\x7f", "\xc3\xa9", "(", "B", "\n", "\x1b[?", "\x1b]0;",
      "\x1b\\", std::string(70, '1'), "$", "\x1b[?2004h", "\x1b[?1000l", "\x1b[!p", "\x01"};
  // What a flood of agent output is mostly made of, in the longer rounds.
  const std::vector<std::string> flood = {"\x1b[38;5;244m", "\x1b[2K", "\x1b(B", "\x1b[0m", std::string(40, 'a')};
  // A fixed seed with plain remainders gives the same rounds on each run, so a reported round can
  // be repeated.
  std::mt19937 random(79);
  for (int round = 0; round < 3000; ++round) {
    // Every other round is longer and read in larger chunks, as a flood of
    // output is: sequences far from a chunk's edges take the quick way.
    const bool long_round = round % 2 == 1;
    std::string output;
    const int length = static_cast<int>(random() % (long_round ? 400 : 40));
    for (int i = 0; i < length; ++i) {
      const size_t pick = random() % (pieces.size() + (long_round ? flood.size() : 0));
      output += pick < pieces.size() ? pieces[pick] : flood[pick - pieces.size()];
    }
    TerminalOutputScanner scanner;
    ByteAtATimeReading reading;
    for (size_t at = 0; at < output.size();) {
      // At least one byte is taken, so the loop moves on, and never more than is left.
      const size_t size = std::min<size_t>(output.size() - at, 1 + random() % (long_round ? 512 : 24));
      const std::string_view chunk = std::string_view(output).substr(at, size);
      // Stops at the first difference, because once the two states part, later chunks say nothing
      // new.
      ASSERT_EQ(scanner.Feed(chunk), reading.Feed(chunk)) << "round " << round << " at " << at;
      ASSERT_EQ(scanner.Modes(), reading.Modes()) << "round " << round << " at " << at;
      at += size;
    }
  }
}

TEST(TerminalReplyTest, RecognisesTerminalAnswersOnly) {
  struct Case {
    std::string input;
    bool only_replies;
  };
  // Each byte must belong to a complete reply: one typed letter after a cursor report, or a
  // missing terminator, makes the answer false. Empty input is not a reply either.
  const std::vector<Case> cases = {
      {"\x1b[12;40R", true},
      {"\x1b[?1;2c", true},
      {"\x1b[>0;276;0c", true},
      {"\x1b[1;2c", false},
      {"\x1b[R", false},
      {"\x1b[I\x1b[O", true},
      {"\x1b[12;40Ra", false},
      {"", false},
      {"a", false},
      {"\x1b[0n", true},
      {"\x1b[?1;2$y", true},
      {"\x1b[?1;2$", false},
      {"\x1b[8;24;80t", true},
      {"\x1b[?8;24t", false},
      {"\x1b[?1u", true},
      {"\x1b[1u", false},
      {"\x1b]11;rgb:0000/0000/0000\x07", true},
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", true},
      {"\x1bP1$r0m\x1b\\", true},
      {"\x1bP1$r0m\x07", false},
      {"\x1b]11;unterminated", false},
      {"\x1b[12;40", false},
      {"\x1b[A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(TerminalReply::IsOnlyReplies(c.input), c.only_replies);
  }
}

TEST(SpecialKeyMapTest, NamesGiveTheirBytes) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Names are matched with their case, and an unknown name or a malformed wheel report gives empty
  // bytes.
  const std::vector<Case> cases = {
      {"Tab", "\t"},          {"CtrlC", "\x03"},         {"Enter", "\r"},     {"Escape", "\x1b"},
      {"ArrowUp", "\x1b[A"},  {"ArrowDown", "\x1b[B"},   {"ShiftTab", "\x1b[Z"}, {"enter", ""},
      {"", ""},               {"Wheel:not-base64!", ""}, {"F1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpecialKeyMap::ToBytes(c.name), c.bytes);
  }
  // A wheel report decodes to its bytes: ESC [ < 64 ; 10 ; 5 M.
  EXPECT_EQ(SpecialKeyMap::ToBytes("Wheel:G1s8NjQ7MTA7NU0="), "\x1b[<64;10;5M");
}

}  // namespace
}  // namespace drav
