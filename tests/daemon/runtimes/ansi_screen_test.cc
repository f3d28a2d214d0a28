#include "daemon/runtimes/ansi_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/base/utf8.h"

namespace drav {
namespace {

// Reads `screen` as a watcher does; `rows` gets its reading.
bool ReadInto(AnsiScreen& screen, std::vector<std::u32string>& rows) {
  const bool changed = screen.UpdateTouchedRows();
  rows = screen.Reading();
  return changed;
}

struct ScreenCase {
  const char* name;
  int cols;
  int rows;
  // Each string is one Write, so sequences split across writes are covered.
  std::vector<std::string> writes;
  std::string text;
  int row;
  int col;
};

// clang-format off
const ScreenCase kScreenCases[] = {
    {"plain text", 10, 3, {"hello"}, "hello", 0, 5},
    {"blank screen", 10, 3, {}, "", 0, 0},
    {"utf8 split across writes", 10, 3, {"a\xc3", "\xa9" "b"}, "a\xc3\xa9" "b", 0, 3},
    {"utf8 four bytes split thrice", 10, 3, {"\xf0\x9f", "\x98", "\x80!"}, "\xf0\x9f\x98\x80!", 0, 3},
    {"malformed bytes become replacement", 10, 3, {"a\xff" "b\xc3(" }, "a\xef\xbf\xbd" "b\xef\xbf\xbd(", 0, 5},
    {"cut sequence broken by next write", 10, 3, {"\xe2\x82", "x"}, "\xef\xbf\xbdx", 0, 2},
    {"surrogate half left by overwrite", 4, 2, {"\xf0\x9f\x98\x80", "\x1b[1G", "x"}, "x\xef\xbf\xbd", 0, 1},
    {"exactly cols leaves wrap pending", 4, 3, {"abcd"}, "abcd", 0, 4},
    {"next printable wraps", 4, 3, {"abcd", "e"}, "abcd\ne", 1, 1},
    {"a long run wraps row after row and scrolls", 4, 2, {"ab", "cdefghij"}, "efgh\nij", 1, 2},
    {"cr before it does not wrap", 4, 3, {"abcd\re"}, "ebcd", 0, 1},
    {"lf alone returns to column 0", 10, 3, {"ab\ncd"}, "ab\ncd", 1, 2},
    {"lf at bottom scrolls", 5, 2, {"a\nb\nc"}, "b\nc", 1, 1},
    {"backspace stops at 0", 10, 2, {"ab\b\b\bX"}, "Xb", 0, 1},
    {"other controls change nothing", 10, 2, {"a\t\a\x01\x1f" "b"}, "ab", 0, 2},
    {"esc c and unknown escapes ignored", 10, 2, {"a\x1b" "cb\x1bZ" "c"}, "abc", 0, 3},
    {"private sequences ignored", 10, 2, {"ab\x1b[?25l\x1b[>4;1mc"}, "abc", 0, 3},
    {"private sequence split across writes", 10, 2, {"ab\x1b[", "?2", "5lc"}, "abc", 0, 3},
    {"T with three parameters scrolls nothing", 5, 3, {"a\nb\nc\x1b[1;2;3T"}, "a\nb\nc", 2, 1},
    {"T with one parameter scrolls down", 5, 3, {"a\nb\nc\x1b[1T"}, "\na\nb", 2, 1},
    {"refused region keeps cursor", 10, 10, {"\x1b[3;4Hx\x1b[5;2r"}, "\n\n   x", 2, 4},
    {"empty r restores region and homes", 10, 4, {"\x1b[2;3r\x1b[4;4Hx\x1b[r"}, "\n\n\n   x", 0, 0},
    {"region scrolls only inside", 5, 4, {"1\n2\n3\n4\x1b[2;3r\x1b[3;1H\nX"}, "1\n3\nX\n4", 2, 1},
    {"title with bel leaves no trace", 10, 2, {"a\x1b]0;title\x07" "b"}, "ab", 0, 2},
    {"title with esc backslash leaves no trace", 10, 2, {"a\x1b]0;ti", "tle\x1b\\b"}, "ab", 0, 2},
    {"charset designator dropped", 10, 2, {"a\x1b(Bb"}, "ab", 0, 2},
    {"cursor position", 10, 5, {"\x1b[3;4Hx"}, "\n\n   x", 2, 4},
    {"cursor position clamped", 5, 3, {"\x1b[99;99Hx"}, "\n\n    x", 2, 5},
    {"relative moves clamp", 5, 3, {"\x1b[9A\x1b[9Dx\x1b[9B\x1b[9Cy"}, "x\n\n    y", 2, 5},
    {"up stops at region top", 5, 5, {"\x1b[2;4r\x1b[4;1H\x1b[9Ax"}, "\nx", 1, 1},
    {"up from above region reaches row 0", 5, 5, {"\x1b[3;4r\x1b[2;1H\x1b[9Ax"}, "x", 0, 1},
    {"down from below region reaches last row", 5, 5, {"\x1b[1;2r\x1b[3;1H\x1b[9Bx"}, "\n\n\n\nx", 4, 1},
    {"E and F go to column 0", 5, 4, {"ab\x1b[2Ec\x1b[F" "d"}, "ab\nd\nc", 1, 1},
    {"G and grave set column", 10, 2, {"\x1b[5Gx\x1b[2`y"}, " y  x", 0, 2},
    {"d sets row", 5, 4, {"ab\x1b[3dc"}, "ab\n\n  c", 2, 3},
    {"erase display to end", 5, 3, {"abcde\nfghij\nklmno\x1b[2;3H\x1b[J"}, "abcde\nfg", 1, 2},
    {"erase display to cursor", 5, 3, {"abcde\nfghij\nklmno\x1b[2;3H\x1b[1J"}, "\n   ij\nklmno", 1, 2},
    {"erase display all homes", 5, 3, {"abc\nde\x1b[2Jx"}, "x", 0, 1},
    {"erase line variants", 6, 3,
     {"abcdef\r\nabcdef\r\nabcdef\x1b[1;3H\x1b[K\x1b[2;3H\x1b[1K\x1b[3;3H\x1b[2K"}, "ab\n   def", 2, 2},
    {"insert lines", 5, 4, {"1\n2\n3\n4\x1b[2;2H\x1b[L"}, "1\n\n2\n3", 1, 0},
    {"delete lines", 5, 4, {"1\n2\n3\n4\x1b[2;2H\x1b[2M"}, "1\n4", 1, 0},
    {"insert characters", 6, 2, {"abcdef\x1b[1;2H\x1b[2@"}, "a  bcd", 0, 1},
    {"delete characters", 6, 2, {"abcdef\x1b[1;2H\x1b[2P"}, "adef", 0, 1},
    {"erase characters", 6, 2, {"abcdef\x1b[1;2H\x1b[9X"}, "a", 0, 1},
    {"scroll up", 5, 3, {"1\n2\n3\x1b[S"}, "2\n3", 2, 1},
    {"rows scrolled out and in are erased and written in place", 5, 3,
     {"1\n2\n3\n4\n5\x1b[1;1H\x1b[2Mx\x1b[3;1Hy"}, "x\n\ny", 2, 1},
    {"scrolling down after scrolling up keeps the order", 5, 3, {"1\n2\n3\n4\x1b[1T"}, "\n2\n3", 2, 1},
    {"save and restore", 10, 3, {"ab\x1b" "7\ncd\x1b" "8X\x1b[s\x1b[3;1H\x1b[uY"}, "abXY\ncd", 0, 4},
    {"reverse index at top scrolls down", 5, 3, {"a\x1bMb"}, " b\na", 0, 2},
    {"control aborts a sequence", 10, 2, {"a\x1b[2\nb"}, "ab", 0, 2},
    {"parameter overflow is capped", 5, 2, {"\x1b[99999999999999999999Cx"}, "    x", 0, 5},
    {"del is printed", 5, 2, {"a\x7f"}, "a\x7f", 0, 2},
    {"three-byte characters at the edges of their range", 10, 2, {"\xe0\xa0\x80\xed\x9f\xbf\xef\xbf\xbdx"},
     "\xe0\xa0\x80\xed\x9f\xbf\xef\xbf\xbdx", 0, 4},
    {"overlong and surrogate three-byte forms are replaced byte by byte", 10, 2, {"\xe0\x80\x80\xed\xa0\x80"},
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 0, 6},
    {"a character outside ascii ends a control sequence", 10, 2, {"a\x1b[3\xe2\x94\x80" "b"}, "ab", 0, 2},
    {"a title with characters outside ascii split across writes", 10, 2,
     {"a\x1b]0;\xe2\x9c\xb3 t", "itle\xe2", "\x9c\xb3\x07" "b"}, "ab", 0, 2},
    {"intermediate bytes inside a control sequence", 10, 2, {"ab\x1b[2 qc"}, "abc", 0, 3},
    {"a private sequence with a final the screen acts on moves nothing", 10, 2, {"ab\x1b[?5Hc"}, "abc", 0, 3},
    {"a marker after a separator is the final", 10, 2, {"ab\x1b[1;?5hc"}, "ab5hc", 0, 5},
    {"an escape inside a control sequence is its final", 10, 2, {"ab\x1b[3\x1b[2Kc"}, "ab[2Kc", 0, 6},
    {"a run of three-byte characters wraps and scrolls", 4, 2, {"\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x82\xe2\x94\x82"},
     "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\n\xe2\x94\x82\xe2\x94\x82", 1, 2},
    {"a run of three-byte characters that fills the row, then a malformed one", 4, 2,
     {"\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x28"},
     "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\n\xef\xbf\xbd(", 1, 2},
    {"a long printable run stops at a control inside it", 40, 2, {"0123456789abcdefghij\x08XYZ0123456789abcdefghij\x7f!"},
     "0123456789abcdefghiXYZ0123456789abcdefgh\nij\x7f!", 1, 4},
    // An erased line's cells read blank however they are reached afterwards.
    {"a write past an erased line's start leaves blanks before it", 10, 2, {"abcdefgh", "\r\x1b[K\x1b[1;6Hx"},
     "     x", 0, 6},
    {"a line scrolled in and written past its start", 6, 2, {"abcdef\r\nghijkl\r\n", "\x1b[2;4Hx"}, "ghijkl\n   x", 1, 4},
    {"a screen cleared and written past a row's start", 6, 2, {"abcdef\r\nghijkl\x1b[2J\x1b[2;3Hx"}, "\n  x", 1, 3},
    {"cells inserted into an erased line's end are blank", 10, 2, {"abcdefgh\x1b[1;3H\x1b[K\x1b[1;1H\x1b[2@"}, "  ab", 0, 0},
    {"cells deleted from an erased line bring blanks in", 10, 2, {"abcdefgh\x1b[1;5H\x1b[K\x1b[1;2H\x1b[P\x1b[1;9Hz"},
     "acd     z", 0, 9},
    {"characters erased across an erased line's start", 10, 2, {"abcdefgh\x1b[1;4H\x1b[K\x1b[1;2H\x1b[5X\x1b[1;8Hz"},
     "a      z", 0, 8},
    {"erasing to the cursor inside an erased line", 10, 2, {"abcdefgh\x1b[1;5H\x1b[K\x1b[1;3H\x1b[1K"}, "   d", 0, 2},
    {"erasing the display to the cursor over erased lines", 6, 3,
     {"abcdef\r\nghijkl\r\nmnopqr\x1b[2;3H\x1b[K\x1b[3;5H\x1b[1J"}, "\n\n     r", 2, 4},
    {"text of both widths in one run wraps at the margin", 5, 3, {"ab\xe2\x94\x80" "cd\xe2\x9c\xbb" "e"},
     "ab\xe2\x94\x80" "cd\n\xe2\x9c\xbb" "e", 1, 2},
    {"a rule of one repeated character across rows", 20, 3,
     {"x\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
      "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
      "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x82y"},
     "x\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
     "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
     "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\n\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x82y", 1, 5},
};
// clang-format on

class AnsiScreenTableTest : public testing::TestWithParam<ScreenCase> {};

TEST_P(AnsiScreenTableTest, ShowsTheExpectedTextAndCursor) {
  const ScreenCase& c = GetParam();
  AnsiScreen screen(c.cols, c.rows);
  for (const std::string& bytes : c.writes) screen.Write(bytes);
  EXPECT_EQ(screen.Text(), c.text);
  EXPECT_EQ(screen.CursorRow(), c.row);
  EXPECT_EQ(screen.CursorColumn(), c.col);
  // The rows the screen readers take are the text's lines, decoded.
  std::vector<std::u32string> lines;
  for (size_t start = 0;;) {
    const size_t end = c.text.find('\n', start);
    lines.push_back(
        json::ToCodePoints(std::string_view(c.text).substr(start, end == std::string::npos ? end : end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  EXPECT_EQ(screen.CodePointRows(), lines);
}

INSTANTIATE_TEST_SUITE_P(Streams, AnsiScreenTableTest, testing::ValuesIn(kScreenCases),
                         [](const testing::TestParamInfo<ScreenCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(AnsiScreenTest, EveryByteSplitOfAStreamGivesTheSameScreen) {
  const std::string stream =
      "\x1b]0;\xe2\x9c\xb3 Claude\x07\x1b[2J\x1b[H\x1b[?25l\xe2\x95\xad\xe2\x94\x80 Welcome \xf0\x9f\x98\x80\r\n"
      "\x1b[38;2;215;119;87m> \x1b[0mtype here\x1b[K\r\n\x1b[3;1H\x1b[1A\x1b[2Pdone\x1b[?25h";
  AnsiScreen whole(40, 6);
  whole.Write(stream);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    AnsiScreen split(40, 6);
    split.Write(stream.substr(0, cut));
    split.Write(stream.substr(cut));
    ASSERT_EQ(split.Text(), whole.Text()) << "cut at " << cut;
    ASSERT_EQ(split.CursorColumn(), whole.CursorColumn()) << "cut at " << cut;
  }
  EXPECT_NE(whole.Text().find("Welcome \xf0\x9f\x98\x80"), std::string::npos);
}

// Control sequences, titles and characters of three bytes are taken in runs
// within a write; written a byte at a time, each goes through the parser's
// state switch and the decoder's cut-off sequence instead. Both give the
// same screen.
TEST(AnsiScreenTest, AByteAtATimeGivesTheSameScreenAsWholeWrites) {
  const std::string frame =
      "\x1b]0;\xe2\x9c\xb3 Claude Code\x07\x1b[?2026h\x1b[?25l\x1b[1;1H\x1b[38;2;215;119;87m\xe2\x95\xad"
      "\xe2\x94\x80\xe2\x94\x80\xe2\x95\xae\x1b[0m\x1b[2;1H\x1b[2K\x1b[38;5;12m\xe2\x94\x82\x1b[0m Reading "
      "\xe2\x9c\xbb thinking\x1b[K\x1b[3;1H\x1b[2K> \x1b[7m \x1b[0m\x1b[4;1H\x1b[2m? for shortcuts\x1b[0m\r\n"
      "\x1b[?25h\x1b[?2026l\xe0\xa0\x80\xe0\x80\x80\xed\xa0\x80\xed\x9f\xbf\xe2\x28\xa1\x1b[3\xe2\x94\x80x"
      "\x1b]2;t\xc3\xa9\x1b\\y\x1b[2 qz\x1b[1;2;3;4;5;6;7;8;9;10Hw\xf0\x9f\x98\x80\x1b[99999999999Cv";
  // The sequences the screen passes over whole, and runs of characters
  // that cross a row's end and the sixteen bytes taken at once.
  const std::string passed_over =
      "\x1b[1;?5hA\x1b[2:3mB\x1b[4\x7f"
      "C\x1b[5\x1b[2KD\x1b[?5HE\x1b[<1;2mF\x1b[ ?7lG\x1b[3\nH"
      "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
      "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
      "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
      "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x28"
      "0123456789abcdef0123456789\x7f"
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ\x01xyz\xc3\xa9"
      "0123456789abcdefghijklmnop";
  std::string stream;
  for (int i = 0; i < 3; ++i) stream += frame;
  const std::string streams[] = {stream, passed_over + passed_over};
  for (const std::string& written : streams) {
    AnsiScreen whole(30, 6);
    whole.Write(written);
    AnsiScreen bytes(30, 6);
    for (const char c : written) bytes.Write(std::string_view(&c, 1));
    EXPECT_EQ(bytes.Text(), whole.Text());
    EXPECT_EQ(bytes.CursorRow(), whole.CursorRow());
    EXPECT_EQ(bytes.CursorColumn(), whole.CursorColumn());
    if (&written == &streams[0]) EXPECT_NE(whole.Text().find("Reading \xe2\x9c\xbb thinking"), std::string::npos);
  }
}

// Every final byte, with and without parameters (empty ones, more than the
// screen keeps, an intermediate) and a private marker: a sequence read
// whole, acted on or passed over, leaves what the parser, fed a byte at a
// time, leaves, so the finals the screen acts on and those it skips agree.
TEST(AnsiScreenTest, EveryFinalGivesTheSameScreenWholeAndByteByByte) {
  for (int final_byte = 0x40; final_byte <= 0x7E; ++final_byte) {
    for (const std::string prefix : {"", "2", "2;3", "?5", "2 ", ";3", "1;2;3;4;5;6;7;8;9"}) {
      const std::string stream = "abc\r\ndef\r\nghi\x1b[2;2H\x1b[" + prefix + static_cast<char>(final_byte) + "xy";
      AnsiScreen whole(6, 4);
      whole.Write(stream);
      AnsiScreen bytes(6, 4);
      for (const char c : stream) bytes.Write(std::string_view(&c, 1));
      SCOPED_TRACE(prefix + static_cast<char>(final_byte));
      EXPECT_EQ(bytes.Text(), whole.Text());
      EXPECT_EQ(bytes.CursorRow(), whole.CursorRow());
      EXPECT_EQ(bytes.CursorColumn(), whole.CursorColumn());
    }
  }
}

// Rows brought up to date from the touched ones read as a fresh decoding
// of the whole screen, after writes, erases, scrolls in and out of a
// region, inserted and deleted cells, wide characters, a clear that blanks
// the screen and resizes that grow and shrink it.
TEST(AnsiScreenTest, TouchedRowsKeepAReadingEqualToAFreshOne) {
  const std::vector<std::string> writes = {
      "first line\r\nsecond\r\nthird",
      "\x1b[2;1H\x1b[2K",
      "\x1b[5;1Hrow five \xf0\x9f\x98\x80 and more text to wrap past forty columns here",
      "\x1b[2;6r\x1b[6;1H\n\n\nscrolled",
      "\x1b[3;1H\x1bM\x1bMreverse",
      "\x1b[r\x1b[1;3H\x1b[4@\x1b[1;1H\x1b[2P",
      "\x1b[3L\x1b[2M",
      "\x1b[2J",
      "",
      "\x1b[H",
      "\x1b[8;1Hbottom only",
      "\x1b[8;1H\x1b[2K",
      "\x1b[1;1Htop\x1b[J",
      "\x1b[3;3Hx\x1b[1K\x1b[0K",
  };
  for (const bool resize_between : {false, true}) {
    AnsiScreen screen(40, 8);
    std::vector<std::u32string> rows;
    ASSERT_TRUE(ReadInto(screen, rows));
    EXPECT_EQ(rows, screen.CodePointRows());
    for (size_t i = 0; i < writes.size(); ++i) {
      if (resize_between) screen.Resize(i % 2 == 0 ? 30 : 44, i % 3 == 0 ? 6 : 9);
      screen.Write(writes[i]);
      const bool touched = ReadInto(screen, rows);
      ASSERT_EQ(rows, screen.CodePointRows()) << "after write " << i << (resize_between ? " with resizes" : "");
      if (writes[i].empty() && !resize_between) EXPECT_FALSE(touched) << "an empty write touches nothing";
    }
    // A cursor move alone touches no row.
    screen.Write("\x1b[2;2H");
    EXPECT_FALSE(ReadInto(screen, rows));
  }
}

// A touched row counts as changed only when its cells differ from the last
// reading: an agent blanks and redraws whole rows, mostly as they were.
// Whatever a write does, the reading stays equal to a fresh one, and a
// redraw of the whole screen as it reads changes nothing.
TEST(AnsiScreenTest, RowsDrawnAgainAsTheyWereAreNotChanges) {
  struct RedrawCase {
    const char* name;
    // Written, then read, before `step`.
    std::string setup;
    // Columns to resize to before `step`, or 0.
    int resize_cols;
    std::string step;
    bool changed;
  };
  const std::string emoji =
      "a\xf0\x9f\x98\x80"
      "b";
  const RedrawCase cases[] = {
      {"row blanked and drawn again", "abc\r\ndef", 0, "\x1b[1;1H\x1b[2Kabc", false},
      {"row changed and changed back", "abc\r\ndef", 0, "\x1b[1;1Hxyz\x1b[1;1Habc", false},
      {"row with a surrogate pair drawn again", emoji + "\r\ndef", 0, "\x1b[1;1H\x1b[2K" + emoji, false},
      {"screen cleared and drawn again", "abc\r\ndef", 0, "\x1b[2J\x1b[Habc\r\ndef", false},
      {"line inserted and deleted again", "abc\r\ndef", 0, "\x1b[1;1H\x1b[L\x1b[M", false},
      {"spaces over a row's blank end", "abc\r\ndef", 0, "\x1b[1;4H   ", false},
      {"row below the text written and blanked", "abc\r\ndef", 0, "\x1b[4;1Hzz\x1b[2K", false},
      {"one character changed", "abc\r\ndef", 0, "\x1b[1;2HX", true},
      {"same text a column further", "abc\r\ndef", 0, "\x1b[1;1H\x1b[2K abc", true},
      {"last row blanked", "abc\r\ndef", 0, "\x1b[2;1H\x1b[2K", true},
      {"row scrolled away", "abc\r\ndef", 0, "\x1b[S", true},
      {"the only row blanked", "abc", 0, "\x1b[2K", true},
      {"resized, text unchanged", "abc\r\ndef", 30, "", true},
      {"resized, rows drawn again", "abc\r\ndef", 12, "\x1b[1;1H\x1b[2Kabc", true},
      {"blank screen drawn blank", "", 0, "\x1b[2J", false},
  };
  for (const RedrawCase& c : cases) {
    SCOPED_TRACE(c.name);
    AnsiScreen screen(20, 4);
    std::vector<std::u32string> rows;
    screen.Write(c.setup);
    ASSERT_TRUE(ReadInto(screen, rows));
    if (c.resize_cols > 0) screen.Resize(c.resize_cols, 4);
    screen.Write(c.step);
    EXPECT_EQ(ReadInto(screen, rows), c.changed);
    ASSERT_EQ(rows, screen.CodePointRows());
    // Every row drawn anew as it reads.
    std::string redraw = "\x1b[2J\x1b[H";
    for (const char ch : screen.Text()) redraw += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    screen.Write(redraw);
    EXPECT_FALSE(ReadInto(screen, rows));
    ASSERT_EQ(rows, screen.CodePointRows());
  }
}

// A random stream shaped like an agent's output: text runs of every
// length (ASCII, two-, three- and four-byte characters, some malformed),
// colours and modes passed over, cursor moves, erases, scroll regions,
// inserted and deleted cells and lines, titles, and sequences cut off by a
// control, an escape or a byte outside ASCII.
std::string RandomAgentStream(std::mt19937& random, size_t size) {
  const auto pick = [&random](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  const auto number = [&](int limit) { return std::to_string(pick(static_cast<size_t>(limit))); };
  static const char* const kCharacters[] = {"\xe2\x94\x80", "\xe2\x94\x82", "\xe2\x9c\xbb",     "\xe2\x9d\xaf",
                                            "\xc2\xb7",     "\xc3\xa9",     "\xf0\x9f\x98\x80", "\xe0\xa0\x80",
                                            "\xed\x9f\xbf", "\xef\xbf\xbd"};
  static const char* const kMalformed[] = {
      "\xff", "\xc3(", "\xe2\x28\xa1", "\xed\xa0\x80", "\xe0\x80\x80", "\xf4\x90\x80\x80", "\x80", "\xf0\x9f"};
  static const char* const kPassedOver[] = {"\x1b[0m",     "\x1b[38;5;", "\x1b[38;2;215;119;87m",
                                            "\x1b[?2026h", "\x1b[?25l",  "\x1b[>4;1m",
                                            "\x1b[2 q",    "\x1b(B",     "\x1b[1;?5h",
                                            "\x1b[<1;2m",  "\x1b[2:3m",  "\x1b=",
                                            "\033c"};
  static const char* const kFinals = "ABCDEFG`dHfJKLM@PSTXrsu";
  std::string out;
  while (out.size() < size) {
    switch (pick(14)) {
      case 0:
      case 1: {
        // ASCII runs across the sixteen bytes taken at once and a row's end.
        const size_t n = pick(4) == 0 ? pick(140) : pick(12);
        for (size_t i = 0; i < n; ++i) out += static_cast<char>(0x20 + pick(0x60));
        break;
      }
      case 2: {
        const size_t n = pick(3) == 0 ? pick(130) : pick(6);
        const char* c = kCharacters[pick(std::size(kCharacters))];
        for (size_t i = 0; i < n; ++i) out += pick(5) == 0 ? kCharacters[pick(std::size(kCharacters))] : c;
        break;
      }
      case 3:
        out += kMalformed[pick(std::size(kMalformed))];
        break;
      case 4:
      case 5:
        out += kPassedOver[pick(std::size(kPassedOver))];
        if (pick(2) == 0) out += number(256) + "m";
        break;
      case 6: {
        // A sequence the screen acts on, with up to three parameters (some
        // empty, some out of range) and now and then an intermediate.
        out += "\x1b[";
        const size_t count = pick(4);
        for (size_t i = 0; i < count; ++i) {
          if (i > 0) out += ';';
          if (pick(4) != 0) out += number(pick(8) == 0 ? 100000 : 12);
        }
        if (pick(12) == 0) out += ' ';
        out += kFinals[pick(std::strlen(kFinals))];
        break;
      }
      case 7:
        out += "\x1b[" + number(12) + ";" + number(40) + "H";
        break;
      case 8:
        out += pick(2) == 0 ? "\x1b[2K" : "\x1b[K";
        break;
      case 9:
        out += "\x1b[" + number(6) + ";" + number(12) + "r";
        break;
      case 10: {
        static const char* const kControls[] = {"\r\n", "\n", "\r", "\b", "\t", "\0337", "\0338", "\x1bM", "\x07"};
        out += kControls[pick(std::size(kControls))];
        break;
      }
      case 11:
        out += pick(2) == 0 ? "\x1b]0;\xe2\x9c\xb3 title\x07" : "\x1b]2;t\xc3\xa9\x1b\\";
        break;
      case 12: {
        // Cut off: by a control, an escape, or a byte outside ASCII.
        static const char* const kCuts[] = {"\x1b[3\n", "\x1b[2\x1b[1;1H", "\x1b[3\xe2\x94\x80", "\x1b[1;\r",
                                            "\x1b",     "\x1b[",           "\x1b]0;cut\x1b[K"};
        out += kCuts[pick(std::size(kCuts))];
        break;
      }
      default:
        out += "\x1b[" + number(4) + (pick(2) == 0 ? "J" : "X");
        break;
    }
  }
  return out;
}

// Runs of text, whole control sequences and whatever else a write takes at
// once give what the parser and the decoder give fed a byte at a time: the
// same text, cursor and touched-row readings, whatever the chunks.
TEST(AnsiScreenTest, RandomStreamsInRandomChunksGiveWhatByteByByteWritesGive) {
  struct Size {
    int cols, rows;
  };
  for (const Size size : {Size{7, 3}, Size{16, 5}, Size{33, 9}, Size{120, 40}}) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      std::mt19937 random(seed * 7919 + static_cast<uint32_t>(size.cols));
      const std::string stream = RandomAgentStream(random, 6000);
      AnsiScreen chunked(size.cols, size.rows);
      AnsiScreen bytes(size.cols, size.rows);
      // Never read: its cells never go to a reading and back.
      AnsiScreen unread(size.cols, size.rows);
      // Rests whenever it can: after each write (written since the last
      // reading, it keeps its cells) and after each reading.
      std::vector<std::u32string> chunked_rows;
      std::vector<std::u32string> byte_rows;
      for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min(stream.size() - at, std::uniform_int_distribution<size_t>(1, 600)(random));
        chunked.Write(std::string_view(stream).substr(at, n));
        chunked.Rest();
        unread.Write(std::string_view(stream).substr(at, n));
        for (size_t i = at; i < at + n; ++i) bytes.Write(std::string_view(stream).substr(i, 1));
        at += n;
        SCOPED_TRACE(testing::Message() << size.cols << "x" << size.rows << " seed " << seed << " at " << at);
        ASSERT_EQ(chunked.Text(), bytes.Text());
        ASSERT_EQ(chunked.Text(), unread.Text());
        ASSERT_EQ(chunked.CursorRow(), bytes.CursorRow());
        ASSERT_EQ(chunked.CursorColumn(), bytes.CursorColumn());
        if (std::uniform_int_distribution<int>(0, 2)(random) == 0) {
          ASSERT_EQ(ReadInto(chunked, chunked_rows), ReadInto(bytes, byte_rows));
          chunked.Rest();
          ASSERT_EQ(chunked_rows, byte_rows);
          ASSERT_EQ(chunked_rows, unread.CodePointRows());
        }
      }
    }
  }
}

// Line after line scrolls the whole screen many times over, with scrolls of
// a region, reverse indexes and scrolls of two rows at once between: the screen shows what a list of
// its rows, moved line by line, holds, and a reading of the touched rows
// stays equal to a fresh one.
TEST(AnsiScreenTest, ManyScrollsOfTheWholeScreenAndOfRegionsKeepTheRowsInOrder) {
  for (const int height : {1, 2, 3, 7, 40}) {
    AnsiScreen screen(12, height);
    std::vector<std::string> model(static_cast<size_t>(height));
    int cursor = 0;
    const auto line_feed = [&](int top, int bottom) {
      if (cursor != bottom) {
        cursor = std::min(cursor + 1, height - 1);
        return;
      }
      model.erase(model.begin() + top);
      model.insert(model.begin() + bottom, std::string());
    };
    std::vector<std::u32string> rows;
    for (int line = 0; line < 9 * height + 5; ++line) {
      const std::string text = "l" + std::to_string(line);
      std::string write = text + "\r\n";
      model[static_cast<size_t>(cursor)] = text;
      line_feed(0, height - 1);
      if (height >= 3 && line % 5 == 4) {
        // Scrolled inside rows 2 to 3 only, then back at the top, where a
        // reverse index brings a blank row in above and drops the last.
        write += "\x1b[2;3r\x1b[3;1H\n\x1b[r\x1bM";
        model.erase(model.begin() + 1);
        model.insert(model.begin() + 2, std::string());
        model.pop_back();
        model.insert(model.begin(), std::string());
        cursor = 0;
      } else if (height >= 3 && line % 7 == 6) {
        // The whole screen scrolled by two at once.
        write += "\x1b[2S";
        model.erase(model.begin(), model.begin() + 2);
        model.resize(static_cast<size_t>(height));
      }
      screen.Write(write);
      std::string expected;
      for (const std::string& row : model) expected += row + "\n";
      while (!expected.empty() && expected.back() == '\n') expected.pop_back();
      SCOPED_TRACE(testing::Message() << height << " rows, line " << line);
      ASSERT_EQ(screen.Text(), expected);
      ASSERT_EQ(screen.CursorRow(), cursor);
      if (line % 3 == 0) {
        ReadInto(screen, rows);
        ASSERT_EQ(rows, screen.CodePointRows());
      }
    }
  }
}

TEST(AnsiScreenTest, SizesThatDoNotFitFallBackOrAreIgnored) {
  struct FitCase {
    int64_t cols, rows;
    bool fits;
  };
  for (const FitCase& c :
       {FitCase{1, 1, true}, FitCase{1024, 1024, true}, FitCase{1025, 1024, false}, FitCase{0, 5, false},
        FitCase{5, -1, false}, FitCase{int64_t{1} << 32, int64_t{1} << 32, false}}) {
    EXPECT_EQ(AnsiScreen::Fits(c.cols, c.rows), c.fits) << c.cols << "x" << c.rows;
  }
  AnsiScreen fallback(0, 10);
  EXPECT_EQ(fallback.Cols(), 120);
  EXPECT_EQ(fallback.Rows(), 40);
  fallback.Resize(-1, 3);
  EXPECT_EQ(fallback.Cols(), 120);
}

TEST(AnsiScreenTest, ResizeKeepsTheTopLeftAndClampsTheCursor) {
  AnsiScreen screen(120, 40);
  std::string row(120, 'x');
  for (int r = 0; r < 40; ++r) {
    row[0] = static_cast<char>('A' + r % 26);
    screen.Write(row);
    if (r < 39) screen.Write("\r\n");
  }
  screen.Write("\x1b[40;110H");
  screen.Resize(80, 50);
  EXPECT_EQ(screen.CursorRow(), 39);
  EXPECT_EQ(screen.CursorColumn(), 79);
  std::string text = screen.Text();
  std::string first_line = text.substr(0, text.find('\n'));
  EXPECT_EQ(first_line, "A" + std::string(79, 'x'));
  int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  EXPECT_EQ(lines, 40);
  // The region was reset to the whole new screen: a line feed at row 39 moves down.
  screen.Write("\n");
  EXPECT_EQ(screen.CursorRow(), 40);
  screen.Resize(80, 50);  // unchanged: nothing happens
  EXPECT_EQ(screen.CursorRow(), 40);

  // A screen that scrolled keeps the rows it shows, in their order.
  AnsiScreen scrolled(5, 3);
  scrolled.Write("1\n2\n3\n4");
  scrolled.Resize(4, 4);
  EXPECT_EQ(scrolled.Text(), "2\n3\n4");
  scrolled.Write("\n5\n6");
  EXPECT_EQ(scrolled.Text(), "3\n4\n5\n6");

  // Erased cells stay blank through a resize, grown or shrunk, and after it.
  AnsiScreen erased(8, 2);
  erased.Write("abcdefgh\x1b[1;3H\x1b[K\r\n12345678\x1b[2;1H\x1b[2K");
  erased.Resize(6, 3);
  EXPECT_EQ(erased.Text(), "ab");
  erased.Resize(10, 3);
  erased.Write("\x1b[1;6Hx\x1b[2;4Hy");
  EXPECT_EQ(erased.Text(), "ab   x\n   y");
}

// Only rows that show text hold cells: a new screen holds none, and erases
// or scrolls of blank rows take none; a row written, then erased, scrolled
// off or written with spaces only, gives its cells back once the touched
// rows are read; a resize keeps cells only for the rows whose text it
// keeps. The readings match a fresh screen's throughout.
// Once read, only rows that show text hold cells; a screen at rest after
// its reading holds none, the reading holding them, until the next write.
TEST(AnsiScreenTest, OnlyRowsThatShowTextHoldCells) {
  struct Step {
    std::string write;
    int resize_cols;  // before the write, or 0
    int rows_with_cells;
    std::string text;
  };
  const Step steps[] = {
      {"", 0, 0, ""},
      {"\x1b[2J\x1b[4;1H\x1b[2K\x1b[S\x1b[3T\x1b[5;1H\x1b[4@\x1b[2P\x1b[J", 0, 0, ""},
      {"\x1b[H welcome\r\n\r\nprompt\r\n\x1b[6;5H    ", 0, 2, " welcome\n\nprompt"},
      {"\x1b[3;1H\x1b[2K", 0, 1, " welcome"},
      {"\x1b[3;4Hx", 0, 2, " welcome\n\n   x"},
      {"\x1b[2S", 0, 1, "   x"},
      {"\x1b[31;100Hfar right", 0, 2, "   x" + std::string(30, '\n') + std::string(99, ' ') + "far right"},
      {"", 80, 1, "   x"},
      {"\x1b[2J\x1b[H", 0, 0, ""},
  };
  AnsiScreen screen(120, 40);
  std::vector<std::u32string> rows;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "after " << testing::PrintToString(step.write));
    if (step.resize_cols != 0) screen.Resize(step.resize_cols, 20);
    screen.Write(step.write);
    ReadInto(screen, rows);
    EXPECT_EQ(screen.RowsHoldingCells(), step.rows_with_cells);
    EXPECT_EQ(screen.Text(), step.text);
    EXPECT_EQ(rows, screen.CodePointRows());
    screen.Rest();
    EXPECT_EQ(screen.RowsHoldingCells(), 0);
    EXPECT_EQ(screen.Text(), step.text);
    EXPECT_EQ(screen.CodePointRows(), rows);
  }
  // Written since the reading (or never read), a screen keeps its cells.
  screen.Write("\x1b[1;1Hnew");
  screen.Rest();
  EXPECT_EQ(screen.RowsHoldingCells(), 1);
  AnsiScreen unread(20, 4);
  unread.Write("text");
  unread.Rest();
  EXPECT_EQ(unread.RowsHoldingCells(), 1);
  // A row read blank between rows of text keeps no decoded storage.
  screen.Write("\x1b[1;1Htop\r\n" + std::string(60, 'm') + "\r\nbottom");
  ReadInto(screen, rows);
  screen.Write("\x1b[2;1H\x1b[2K");
  ReadInto(screen, rows);
  ASSERT_EQ(screen.Reading().size(), 3u);
  EXPECT_EQ(screen.Reading()[1].capacity(), std::u32string().capacity());
  // A reading that cannot hold the cells one for one (a surrogate pair, or
  // U+FFFD, which may be half of one) leaves them with the screen, and a
  // row read blank gives its cells back.
  struct Shown {
    std::string written, read;
  };
  for (const Shown& shown : {Shown{"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, Shown{"\xff", "\xef\xbf\xbd"}}) {
    SCOPED_TRACE(testing::PrintToString(shown.written));
    AnsiScreen kept(20, 4);
    kept.Write("a" + shown.written + "\r\nb\r\nc");
    ReadInto(kept, rows);
    kept.Rest();
    EXPECT_EQ(kept.RowsHoldingCells(), 3);
    kept.Write("\x1b[2;1H\x1b[2K");
    ReadInto(kept, rows);
    kept.Rest();
    EXPECT_EQ(kept.RowsHoldingCells(), 2);
    EXPECT_EQ(kept.Text(), "a" + shown.read + "\n\nc");
    EXPECT_EQ(rows, kept.CodePointRows());
  }
}

}  // namespace
}  // namespace drav
