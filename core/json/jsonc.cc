/*
 * Comments and trailing commas are overwritten in a copy of the same length, so each remaining
 * byte keeps its offset, line and column for later error reports.
 */
#include "core/json/jsonc.h"

namespace drav::json {
namespace {

// The end of the comment that starts at `at` ("//" or "/*"), or `at` when
// none starts there. An unclosed block comment runs to the end.
size_t CommentEnd(std::string_view text, size_t at) {
  if (at + 1 >= text.size() || text[at] != '/') return at;
  if (text[at + 1] == '/') {
    const size_t end = text.find('\n', at + 2);
    return end == std::string_view::npos ? text.size() : end;
  }
  if (text[at + 1] == '*') {
    const size_t end = text.find("*/", at + 2);
    return end == std::string_view::npos ? text.size() : end + 2;
  }
  return at;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string WithoutCommentsAndTrailingCommas(std::string_view text) {
  std::string out(text);
  auto blank = [&out](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      // Newlines inside block comments survive, which keeps line numbers unchanged.
      if (out[i] != '\n') out[i] = ' ';
    }
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Skips the escaped character, so \" does not end the string; an unclosed string may push
        // i past the end, which the loop conditions tolerate.
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (const size_t end = CommentEnd(text, i); end != i) {
      blank(i, end);
      i = end;
      continue;
    }
    if (c == ',') {
      size_t next = i + 1;
      while (next < text.size()) {
        if (IsJsonSpace(text[next])) {
          ++next;
        } else if (const size_t end = CommentEnd(text, next); end != next) {
          next = end;
        } else {
          break;
        }
      }
      // Only the comma is blanked; i then advances by one, so the main loop blanks comments passed
      // over in this lookahead.
      if (next < text.size() && (text[next] == '}' || text[next] == ']')) out[i] = ' ';
    }
    ++i;
  }
  return out;
}

}  // namespace drav::json
