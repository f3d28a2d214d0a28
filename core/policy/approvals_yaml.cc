/*
 * Parses in three layers. A cursor splits the text into lines and serves those with content, a
 * recursive block parser nests mappings and sequences by indentation, and the flow functions read
 * a value within one line by advancing a shared position. A refusal at any layer is thrown as
 * YamlRefusal and caught in Parse, so the functions between need no error paths. Lines and keys
 * are views of the input while parsing, and the finished nodes hold their own copies.
 */
#include "core/policy/approvals_yaml.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "core/base/unicode_space.h"
#include "core/base/utf8.h"

namespace drav {

// A linear search, which the parser also uses to detect duplicate keys. The pointer refers into
// entries and does not survive a change to that vector.
const YamlNode* YamlMapping::Find(std::string_view key) const {
  for (const auto& [name, node] : entries) {
    if (name == key) return &node;
  }
  return nullptr;
}

namespace {

// A refusal inside the reader; Parse turns it into the Error.
struct YamlRefusal {
  size_t line;
  std::string message;
};

[[noreturn]] void Refuse(size_t line, std::string message) { throw YamlRefusal{line, std::move(message)}; }

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The dash must stand alone or be followed by a space, so "-x: 1" is a mapping line with the key
// "-x".
bool IsDashLine(std::string_view content) { return content == "-" || content.starts_with("- "); }

struct KeySplit {
  std::string_view key;
  std::string_view rest;
};

std::optional<KeySplit> TrySplitKey(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && IsKeyChar(text[end])) ++end;
  if (end == 0 || end >= text.size() || text[end] != ':') return std::nullopt;
  if (end + 1 < text.size() && text[end + 1] != ' ') return std::nullopt;
  return KeySplit{text.substr(0, end), TrimWhiteSpace(text.substr(end + 1))};
}

// The text before a comment, with trailing white space removed.
std::string_view StripComment(std::string_view content, size_t line) {
  bool in_single = false;
  bool in_double = false;
  for (size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (in_single) {
      if (c == '\'') {
        // A doubled quote is an escaped one. Skipping both characters keeps the scalar open, so a
        // later '#' is still text.
        if (i + 1 < content.size() && content[i + 1] == '\'') {
          ++i;
        } else {
          in_single = false;
        }
      }
      continue;
    }
    if (in_double) {
      // Skips the escaped character, so that \" does not close the scalar.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_double = false;
      }
      continue;
    }
    const char before = i == 0 ? '\0' : content[i - 1];
    if (c == '\'' || c == '"') {
      // A quote opens a scalar only where a value can begin. The apostrophe in "don't" is
      // therefore plain text and does not hide a comment later on the line.
      const bool can_open = i == 0 || before == '\t' || before == ' ' || before == ',' || before == ':' ||
                            before == '[' || before == '{';
      if (can_open) (c == '\'' ? in_single : in_double) = true;
    } else if (c == '#' && (i == 0 || before == '\t' || before == ' ')) {
      return TrimWhiteSpaceEnd(content.substr(0, i));
    }
  }
  if (in_single || in_double) Refuse(line, "unterminated quoted scalar");
  return TrimWhiteSpaceEnd(content);
}

// One line as the block parser sees it. The number counts from 1 and the index from 0. For the
// remainder of a sequence item, content and indent are those of the inner mapping, while number
// and index still name the source line.
struct CursorLine {
  std::string_view content;
  size_t number = 0;
  size_t indent = 0;
  size_t index = 0;
};

// Holds all lines as views plus a read position. A pending line takes precedence over the
// position, and the cached line saves stripping the same line again on repeated peeks.
class YamlCursor {
 public:
  explicit YamlCursor(std::string_view text) {
    size_t start = 0;
    while (true) {
      // Text that ends in a newline yields one more, empty line, so there is always at least one
      // line.
      const size_t end = text.find('\n', start);
      std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      size_t indent = 0;
      while (indent < line.size() && line[indent] == ' ') ++indent;
      // Every line is checked here before parsing begins, including those of literal blocks. The
      // line is not stored yet, hence the + 1.
      if (indent < line.size() && line[indent] == '\t') Refuse(lines_.size() + 1, "tab in indentation");
      lines_.push_back(line);
      indents_.push_back(indent);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  // Consumes no content, but does move the position past blank and comment-only lines. The cached
  // line is valid only while its index equals the position.
  std::optional<CursorLine> Peek() {
    if (pending_) return pending_;
    if (cached_ && cached_->index == position_) return cached_;
    while (position_ < lines_.size()) {
      const size_t number = position_ + 1;
      const std::string_view content = StripComment(lines_[position_].substr(indents_[position_]), number);
      if (content.empty()) {
        ++position_;
        continue;
      }
      if (content == "---" || content == "...") Refuse(number, "multi-document YAML is not supported");
      cached_ = CursorLine{content, number, indents_[position_], position_};
      return cached_;
    }
    return std::nullopt;
  }

  CursorLine Next() {
    std::optional<CursorLine> line = Peek();
    if (!line) throw std::logic_error("Next() called at end of input");
    pending_.reset();
    // A pending line carries the index of the line it was cut from, so the position ends up just
    // behind that line and does not move back.
    position_ = line->index + 1;
    return *line;
  }

  // Hands back the rest of a "- key: value" line, which the next Peek returns as if it stood on a
  // line of its own.
  void SetPending(CursorLine line) { pending_ = line; }

  // The line number errors about "the next line" name.
  size_t NextLineNumber() {
    // At the end of the input there is no next line, so the last line's number is used.
    std::optional<CursorLine> line = Peek();
    return line ? line->number : lines_.size();
  }

  // The line with its indentation and any '#', because comments are not recognized inside literal
  // blocks.
  std::string_view Raw(size_t index) const { return lines_[index]; }
  size_t Indent(size_t index) const { return indents_[index]; }
  size_t LineCount() const { return lines_.size(); }

  // The end (exclusive) of the literal block after `index`: blank lines and
  // lines deeper than `indent`.
  size_t LiteralBlockEnd(size_t index, size_t indent) const {
    size_t i = index + 1;
    while (i < lines_.size() && (IsBlank(i) || indents_[i] > indent)) ++i;
    return i;
  }

  // True when the line holds nothing but its leading spaces.
  bool IsBlank(size_t index) const { return lines_[index].size() <= indents_[index]; }

  // Lets a literal block, which reads lines by index, continue the cursor behind its range.
  void ResumeAt(size_t index) {
    pending_.reset();
    position_ = index;
  }

 private:
  std::vector<std::string_view> lines_;
  std::vector<size_t> indents_;
  size_t position_ = 0;
  std::optional<CursorLine> pending_;
  std::optional<CursorLine> cached_;
};

YamlNode MakeScalar(std::string value, bool quoted) { return YamlNode{YamlScalar{std::move(value), quoted}}; }

class YamlParser {
 public:
  explicit YamlParser(std::string_view text) : cursor_(text) {}

  YamlMapping ParseRoot() {
    const std::optional<CursorLine> first = cursor_.Peek();
    if (!first) return {};
    // The first content line sets the root's indentation, which need not be zero.
    YamlMapping root = ParseMapping(first->indent, 0);
    // The block functions stop at a line that does not fit them without refusing it. Such a line,
    // for example one indented deeper under a finished "a: 1", ends up here.
    if (const std::optional<CursorLine> left = cursor_.Peek()) Refuse(left->number, "content outside the root mapping");
    return root;
  }

 private:
  // Reads entries as long as the lines have exactly this indentation and no dash. The root has
  // depth 0, and mappings and sequences each count as a level: a mapping in a sequence under a
  // root key has depth 2.
  YamlMapping ParseMapping(size_t indent, int depth) {
    if (depth > ApprovalsYaml::kMaxBlockDepth) {
      Refuse(cursor_.NextLineNumber(), "block nesting exceeds the supported depth");
    }
    YamlMapping mapping;
    while (true) {
      const std::optional<CursorLine> peeked = cursor_.Peek();
      if (!peeked || peeked->indent != indent || IsDashLine(peeked->content)) break;
      const CursorLine line = cursor_.Next();
      const std::optional<KeySplit> split = TrySplitKey(line.content);
      if (!split) Refuse(line.number, "expected 'key:'");
      // Checked before the value is parsed, so the refusal names the line of the second key.
      if (mapping.Find(split->key)) Refuse(line.number, "duplicate key '" + std::string(split->key) + "'");
      YamlNode value = ParseValue(line, split->rest, depth);
      mapping.entries.push_back(YamlEntry{std::string(split->key), std::move(value)});
    }
    // Reached without entries when the first line is a sequence item, as with a root that starts
    // with "- a".
    if (mapping.entries.empty()) Refuse(cursor_.NextLineNumber(), "expected a mapping");
    return mapping;
  }

  YamlNode ParseValue(const CursorLine& line, std::string_view rest, int depth) {
    if (rest == "|" || rest == "|-") return ParseLiteralBlock(line, rest == "|-");
    if (!rest.empty()) {
      size_t position = 0;
      YamlNode value = ParseFlow(rest, position, line.number, false, 0);
      // A value must use up the rest of its line, so "[a] b" is refused.
      if (position != rest.size()) Refuse(line.number, "trailing content after value");
      return value;
    }
    const std::optional<CursorLine> next = cursor_.Peek();
    // The nested block must be indented deeper than its key. A sequence whose dashes are level
    // with the key is therefore refused as a missing value.
    if (!next || next->indent <= line.indent) Refuse(line.number, "missing value");
    if (IsDashLine(next->content)) return YamlNode{ParseSequence(next->indent, depth + 1)};
    return YamlNode{ParseMapping(next->indent, depth + 1)};
  }

  YamlSequence ParseSequence(size_t indent, int depth) {
    if (depth > ApprovalsYaml::kMaxBlockDepth) {
      Refuse(cursor_.NextLineNumber(), "block nesting exceeds the supported depth");
    }
    YamlSequence sequence;
    while (true) {
      const std::optional<CursorLine> peeked = cursor_.Peek();
      if (!peeked || peeked->indent != indent || !IsDashLine(peeked->content)) break;
      const CursorLine line = cursor_.Next();
      // Trailing white space is already gone, so an item with nothing after its dash is exactly
      // "-", which substr(2) could not handle.
      const std::string_view item =
          line.content.size() == 1 ? std::string_view() : TrimWhiteSpaceStart(line.content.substr(2));
      if (item.empty()) Refuse(line.number, "empty sequence item");
      if (TrySplitKey(item)) {
        // The item starts a mapping, so its text is put back as a line two columns right of the
        // dash. With the dash at column 2, further keys of that item must be at column 4, however
        // many spaces follow the dash.
        cursor_.SetPending(CursorLine{item, line.number, indent + 2, line.index});
        sequence.items.push_back(YamlNode{ParseMapping(indent + 2, depth + 1)});
        continue;
      }
      size_t position = 0;
      sequence.items.push_back(ParseFlow(item, position, line.number, false, 0));
      if (position != item.size()) Refuse(line.number, "trailing content after sequence item");
    }
    return sequence;
  }

  // Works on raw lines by index, bypassing Peek. Under a header at column 0, the lines "  a" and "
  // b" give "a", a newline, "  b" and a final newline, which "|-" leaves out.
  YamlNode ParseLiteralBlock(const CursorLine& header, bool strip) {
    const size_t first = header.index + 1;
    const size_t range_end = cursor_.LiteralBlockEnd(header.index, header.indent);
    size_t end = range_end;
    while (end > first && cursor_.IsBlank(end - 1)) --end;
    size_t first_text = first;
    while (first_text < end && cursor_.IsBlank(first_text)) ++first_text;
    if (first_text >= end) Refuse(header.number, "empty literal block");
    // The first line with text sets how many columns are cut from every line. Later lines may be
    // deeper but not shallower.
    const size_t block_indent = cursor_.Indent(first_text);
    std::string text;
    for (size_t i = first; i < end; ++i) {
      if (!cursor_.IsBlank(i) && cursor_.Indent(i) < block_indent) {
        Refuse(i + 1, "line is less indented than the literal block");
      }
      const std::string_view raw = cursor_.Raw(i);
      if (i > first) text.push_back('\n');
      // A blank line no longer than the cut adds just its newline. A longer one keeps the extra
      // spaces.
      if (raw.size() > block_indent) text.append(raw.substr(block_indent));
    }
    if (!strip) text.push_back('\n');
    cursor_.ResumeAt(range_end);
    return MakeScalar(std::move(text), false);
  }

  static void SkipSpaces(std::string_view text, size_t& position) {
    while (position < text.size() && text[position] == ' ') ++position;
  }

  // Reads one value at position and leaves position behind it, so that the caller can check what
  // follows. The inside_flow flag matters only to plain scalars, which then end at a comma or
  // closing bracket.
  YamlNode ParseFlow(std::string_view text, size_t& position, size_t line, bool inside_flow, int flow_depth) {
    if (flow_depth > ApprovalsYaml::kMaxFlowDepth) Refuse(line, "flow nesting exceeds the supported depth");
    SkipSpaces(text, position);
    if (position >= text.size()) Refuse(line, "missing value");
    switch (text[position]) {
      case '"':
        return ParseDoubleQuoted(text, position, line);
      case '\'':
        return ParseSingleQuoted(text, position, line);
      case '[':
        return ParseFlowSequence(text, position, line, flow_depth);
      case '{':
        return ParseFlowMapping(text, position, line, flow_depth);
      default:
        return ParsePlain(text, position, line, inside_flow);
    }
  }

  YamlNode ParseFlowSequence(std::string_view text, size_t& position, size_t line, int flow_depth) {
    ++position;
    SkipSpaces(text, position);
    YamlSequence sequence;
    if (position < text.size() && text[position] == ']') {
      ++position;
      return YamlNode{std::move(sequence)};
    }
    while (true) {
      // Also runs after each comma, so "[a, ]" is refused as a missing value.
      sequence.items.push_back(ParseFlow(text, position, line, true, flow_depth + 1));
      SkipSpaces(text, position);
      if (position < text.size() && text[position] == ',') {
        ++position;
        continue;
      }
      if (position < text.size() && text[position] == ']') {
        ++position;
        return YamlNode{std::move(sequence)};
      }
      Refuse(line, "unterminated flow sequence");
    }
  }

  YamlNode ParseFlowMapping(std::string_view text, size_t& position, size_t line, int flow_depth) {
    ++position;
    SkipSpaces(text, position);
    YamlMapping mapping;
    if (position < text.size() && text[position] == '}') {
      ++position;
      return YamlNode{std::move(mapping)};
    }
    while (true) {
      SkipSpaces(text, position);
      const size_t key_start = position;
      while (position < text.size() && IsKeyChar(text[position])) ++position;
      const std::string_view key = text.substr(key_start, position - key_start);
      // The colon must follow the key without a space. Unlike in block mappings, no space is
      // needed after it, so "{a:1}" reads as "a" with the value "1".
      if (key.empty() || position >= text.size() || text[position] != ':') {
        Refuse(line, "expected 'key:' in flow mapping");
      }
      if (mapping.Find(key)) Refuse(line, "duplicate key '" + std::string(key) + "'");
      ++position;
      YamlNode value = ParseFlow(text, position, line, true, flow_depth + 1);
      mapping.entries.push_back(YamlEntry{std::string(key), std::move(value)});
      SkipSpaces(text, position);
      if (position < text.size() && text[position] == ',') {
        ++position;
        continue;
      }
      if (position < text.size() && text[position] == '}') {
        ++position;
        return YamlNode{std::move(mapping)};
      }
      Refuse(line, "unterminated flow mapping");
    }
  }

  static YamlNode ParseSingleQuoted(std::string_view text, size_t& position, size_t line) {
    ++position;
    std::string value;
    while (true) {
      if (position >= text.size()) Refuse(line, "unterminated single-quoted scalar");
      const char c = text[position];
      if (c == '\'') {
        // Two quotes in a row stand for one: 'it''s' gives it's.
        if (position + 1 < text.size() && text[position + 1] == '\'') {
          value.push_back('\'');
          position += 2;
          continue;
        }
        ++position;
        return MakeScalar(std::move(value), true);
      }
      value.push_back(c);
      ++position;
    }
  }

  static YamlNode ParseDoubleQuoted(std::string_view text, size_t& position, size_t line) {
    ++position;
    std::string value;
    while (true) {
      if (position >= text.size()) Refuse(line, "unterminated double-quoted scalar");
      const char c = text[position];
      if (c == '"') {
        ++position;
        // Quoted scalars may be empty, whereas an empty plain scalar is refused.
        return MakeScalar(std::move(value), true);
      }
      if (c != '\\') {
        value.push_back(c);
        ++position;
        continue;
      }
      if (position + 1 >= text.size()) Refuse(line, "unterminated double-quoted scalar");
      switch (text[position + 1]) {
        case '"': value.push_back('"'); break;
        case '\\': value.push_back('\\'); break;
        case 'n': value.push_back('\n'); break;
        case 't': value.push_back('\t'); break;
        default: {
          const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + position + 1;
          const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
          // Quotes the whole UTF-8 character in the message instead of cutting it in the middle,
          // and at least one byte if no sequence is recognized.
          const size_t length = std::max<size_t>(1, json::Utf8SequenceLength(p, end));
          Refuse(line, "unsupported escape '\\" + std::string(text.substr(position + 1, length)) + "'");
        }
      }
      position += 2;
    }
  }

  // Outside a flow collection the scalar runs to the end of the text, so "a, b]" is one value.
  // Inside one it stops before the delimiter, which is left for the caller.
  static YamlNode ParsePlain(std::string_view text, size_t& position, size_t line, bool inside_flow) {
    size_t end = text.size();
    if (inside_flow) {
      const size_t stop = text.find_first_of(",]}", position);
      if (stop != std::string_view::npos) end = stop;
    }
    const std::string_view value = TrimWhiteSpace(text.substr(position, end - position));
    position = end;
    if (value.empty()) Refuse(line, "missing value");
    // Only a lone dash or one before a space is refused, so "-5" is accepted as text.
    if (value == "-" || value.starts_with("- ")) Refuse(line, "ambiguous '-' at the start of a plain scalar");
    if (value.front() == ':') Refuse(line, "ambiguous ':' at the start of a plain scalar");
    // These characters are refused just at the start: "*.txt" has to be quoted, while "a*" does
    // not.
    if (std::string_view("!%&*>?@`|").find(value.front()) != std::string_view::npos) {
      Refuse(line, "unsupported YAML construct at '" + std::string(1, value.front()) + "'");
    }
    return MakeScalar(std::string(value), false);
  }

  YamlCursor cursor_;
};

}  // namespace

Result<YamlMapping> ApprovalsYaml::Parse(std::string_view text) {
  try {
    // Constructed inside the try block because the cursor's constructor already refuses tabs.
    // Other exceptions, such as the logic_error from Next, are not caught here.
    YamlParser parser(text);
    return parser.ParseRoot();
  } catch (const YamlRefusal& refusal) {
    Error error = Error::Make(ErrorReason::kInvalid, "line " + std::to_string(refusal.line) + ": " + refusal.message);
    error.subject = std::to_string(refusal.line);
    return error;
  }
}

}  // namespace drav
