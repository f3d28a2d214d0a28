/*
 * Turns shell text into words and matches words against rule patterns. ShellCommandAnalyzer is
 * strict: it walks the command once, feeding AnalysisState, and refuses the whole command at the
 * first construct it does not model. ShellFragmentLexer is lenient: it splits text into words and
 * keeps operators as ordinary characters. ShellTokenPattern then compares words with a rule,
 * holding allow rules to the whole argv, while restrictive rules can also match a run of words
 * inside it.
 */
#include "core/policy/shell_analysis.h"

#include <algorithm>
#include <array>

#include "core/base/ascii_text.h"
#include "core/base/unicode_space.h"
#include "core/base/utf8.h"
#include "core/policy/glob_pattern.h"

namespace drav {
namespace {

// Any of these outside quotes refuses the command, because expansion, redirection, grouping or
// escaping would make what runs differ from the words read here.
constexpr std::string_view kForbiddenCharacters = "$`<>(){}[]*?\\";

// EndSegment looks for these in every word, not just the first, since another program may start
// them: "xargs sh" is refused, and so is "echo bash".
constexpr std::array<std::string_view, 26> kForbiddenPrograms = {
    "eval", "exec", "sh",   "bash", "zsh",   "dash",   "ksh", "csh", "tcsh", "fish", "ash", "mksh", "yash",
    "busybox", "pwsh", "powershell", "cmd", "nu", "xonsh", "elvish", "osh", "oil", "rc", "es", "ion", "tclsh"};

// Compared with a segment's first word only, and with exact case: "time ls" is refused, "echo
// time" is not.
constexpr std::array<std::string_view, 17> kReservedWords = {
    "if", "then", "elif", "else", "fi", "for", "while", "until", "do", "done",
    "case", "esac", "in", "function", "select", "time", "coproc"};

std::string_view ProgramBasename(std::string_view word) {
  // A backslash separates too, so the quoted word 'C:\bin\bash.exe' gives "bash.exe", which
  // IsProgram then shortens to "bash".
  const size_t slash = word.find_last_of("/\\");
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

template <size_t N>
bool InSetIgnoringCase(std::string_view name, const std::array<std::string_view, N>& set) {
  return std::any_of(set.begin(), set.end(), [&](std::string_view entry) { return EqualsIgnoreAsciiCase(entry, name); });
}

// The word's basename, or that basename less its last extension, is in the
// set.
template <size_t N>
bool IsProgram(std::string_view word, const std::array<std::string_view, N>& set) {
  const std::string_view base = ProgramBasename(word);
  if (InSetIgnoringCase(base, set)) return true;
  const size_t dot = base.rfind('.');
  return dot != std::string_view::npos && dot > 0 && InSetIgnoringCase(base.substr(0, dot), set);
}

// Accepts NAME=value and NAME+=value: "PATH+=x" counts, while "1a=b" and "=x" do not.
bool LooksLikeAssignment(std::string_view word) {
  const size_t equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  std::string_view name = word.substr(0, equals);
  if (name.back() == '+') name.remove_suffix(1);
  if (name.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

bool IsSplitStringFlag(std::string_view word) {
  if (word.size() < 2 || word.front() != '-') return false;
  if (word[1] == '-') {
    std::string_view name = word.substr(2);
    // Any leading part of the long name counts, as long options may be shortened: "--sp=x" gives
    // "sp". A bare "--" leaves an empty name and does not count.
    name = name.substr(0, name.find('='));
    return !name.empty() && std::string_view("split-string").starts_with(name);
  }
  // Short options can be bundled, so an S at any place counts, as in "-iS".
  return word.find('S') != std::string_view::npos;
}

// With this option env splits one argument into several words, so the command that runs would not
// be the argv seen here. Env may stand anywhere in the segment, and any later word may carry the
// flag.
bool SplitsAnArgumentIntoACommandLine(const std::vector<std::string>& words) {
  static constexpr std::array<std::string_view, 1> kEnv = {"env"};
  for (size_t i = 0; i < words.size(); ++i) {
    if (!IsProgram(words[i], kEnv)) continue;
    for (size_t j = i + 1; j < words.size(); ++j) {
      if (IsSplitStringFlag(words[j])) return true;
    }
  }
  return false;
}

// Gathers characters into a word, words into a segment and segments into the result. Once
// FlushToken or EndSegment returns false, the command must be refused and the state dropped.
class AnalysisState {
 public:
  bool FlushToken() {
    // Repeated blanks land here and have no effect.
    if (!started_) return true;
    std::string word = std::move(buffer_);
    buffer_.clear();
    started_ = false;
    // A started word without text is an empty quoted one, such as ''. It is refused rather than
    // dropped, which would shift the argv.
    if (word.empty()) return false;
    if (word == "!" && words_.empty()) return false;
    if (!began_quoted_ && word.front() == '~') return false;
    began_quoted_ = false;
    words_.push_back(std::move(word));
    return true;
  }

  bool EndSegment() {
    if (!FlushToken()) return false;
    // Refuses empty segments, so "a;;b", a trailing ";" and an empty command all fail.
    if (words_.empty()) return false;
    if (LooksLikeAssignment(words_.front())) return false;
    if (std::find(kReservedWords.begin(), kReservedWords.end(), words_.front()) != kReservedWords.end()) return false;
    for (const std::string& word : words_) {
      if (IsProgram(word, kForbiddenPrograms)) return false;
    }
    if (SplitsAnArgumentIntoACommandLine(words_)) return false;
    segments_.push_back(ShellSegment{std::move(words_)});
    words_.clear();
    return true;
  }

  void AppendQuoted(std::string_view text) {
    // Only the first part of a word sets this; later quoted or bare parts join the same word, as
    // in a'b c'd.
    if (!started_) began_quoted_ = true;
    buffer_.append(text);
    started_ = true;
  }

  void Append(char c) {
    buffer_.push_back(c);
    started_ = true;
  }

  bool Started() const { return started_; }
  std::vector<ShellSegment> TakeSegments() { return std::move(segments_); }

 private:
  std::string buffer_;
  bool started_ = false;
  bool began_quoted_ = false;
  std::vector<std::string> words_;
  std::vector<ShellSegment> segments_;
};

}  // namespace

ShellAnalysis ShellCommandAnalyzer::Analyze(std::string_view command) {
  const ShellAnalysis refused;
  AnalysisState analysis;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    switch (c) {
      case ' ':
      case '\t':
        if (!analysis.FlushToken()) return refused;
        break;
      case '\n':
      case '\r':
        return refused;
      case ';':
        if (!analysis.EndSegment()) return refused;
        break;
      case '|':
        // A single pipe ends a segment just as ";" does, but "||" refuses the command.
        if (i + 1 < command.size() && command[i + 1] == '|') return refused;
        if (!analysis.EndSegment()) return refused;
        break;
      case '&':
        // Only "&&" passes; a background "&" or the one in "|&" is refused.
        if (i + 1 >= command.size() || command[i + 1] != '&') return refused;
        if (!analysis.EndSegment()) return refused;
        ++i;
        break;
      case '\'': {
        const size_t close = command.find('\'', i + 1);
        if (close == std::string_view::npos) return refused;
        analysis.AppendQuoted(command.substr(i + 1, close - i - 1));
        i = close;
        break;
      }
      case '"': {
        const size_t close = command.find('"', i + 1);
        if (close == std::string_view::npos) return refused;
        const std::string_view inside = command.substr(i + 1, close - i - 1);
        // A dollar, backquote or backslash keeps its meaning inside double quotes, so the text
        // would not be literal. Single quotes need no such check.
        if (inside.find_first_of("$`\\\n") != std::string_view::npos) return refused;
        analysis.AppendQuoted(inside);
        i = close;
        break;
      }
      case '#':
      case '~':
        // These are special at the start of a word; in "a#b" or "a~" they are plain text.
        if (!analysis.Started()) return refused;
        analysis.Append(c);
        break;
      default:
        if (kForbiddenCharacters.find(c) != std::string_view::npos) return refused;
        analysis.Append(c);
    }
  }
  // The last segment has no operator after it, so it is closed here.
  if (!analysis.EndSegment()) return refused;
  return ShellAnalysis{true, analysis.TakeSegments()};
}

std::vector<std::string> ShellFragmentLexer::Lex(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    // Empty quoted words vanish here, while the analyzer refuses them.
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = bytes + text.size();
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Outside quotes a backslash makes the next character a plain one, as
    // the shell reads it: "r\m" runs rm. A final backslash stays.
    if (c == '\\' && i + 1 < text.size()) {
      const size_t length = std::max<size_t>(1, json::Utf8SequenceLength(bytes + i + 1, end));
      word.append(text.substr(i + 1, length));
      i += 1 + length;
      continue;
    }
    if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      // An unclosed quote discards the words already found as well.
      if (close == std::string_view::npos) return {};
      word.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    if (c == '"') {
      size_t j = i + 1;
      for (;; ++j) {
        if (j >= text.size()) return {};
        if (text[j] == '"') break;
        // Only an escaped quote or backslash loses its backslash: "a\"b" gives a"b, while "a\nb"
        // keeps the backslash and the n.
        if (text[j] == '\\' && j + 1 < text.size() && (text[j + 1] == '"' || text[j + 1] == '\\')) ++j;
        word.push_back(text[j]);
      }
      i = j + 1;
      continue;
    }
    const size_t length = std::max<size_t>(1, json::Utf8SequenceLength(bytes + i, end));
    // An invalid byte has length 0, so it is not decoded and simply stays in the word.
    const bool space = json::Utf8SequenceLength(bytes + i, end) != 0 &&
                       IsWhiteSpaceCodePoint(json::DecodeUtf8(bytes + i, length));
    if (space) {
      flush();
    } else {
      word.append(text.substr(i, length));
    }
    i += length;
  }
  flush();
  return words;
}

std::optional<ShellTokenPattern> ShellTokenPattern::Parse(std::string_view text) {
  ShellTokenPattern pattern;
  size_t start = 0;
  while (start <= text.size()) {
    size_t space = text.find(' ', start);
    if (space == std::string_view::npos) space = text.size();
    const std::string_view piece = TrimWhiteSpace(text.substr(start, space - start));
    if (!piece.empty()) pattern.tokens.emplace_back(piece);
    start = space + 1;
  }
  if (pattern.tokens.empty()) return std::nullopt;
  // Only a final lone "*" stands for the remaining words: "git push *" leaves git and push. The
  // pattern "*" leaves no tokens and matches any argv.
  if (pattern.tokens.back() == "*") {
    pattern.has_rest_token = true;
    pattern.tokens.pop_back();
  }
  return pattern;
}

bool ShellTokenPattern::MatchesAllow(const std::vector<std::string>& argv) const {
  // The rest may be empty, so "git *" also matches "git" alone.
  if (has_rest_token ? argv.size() < tokens.size() : argv.size() != tokens.size()) return false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!GlobPattern::IsMatch(tokens[i], argv[i])) return false;
  }
  return true;
}

bool ShellTokenPattern::MatchesRestrictive(const std::vector<std::string>& argv, bool exact) const {
  // A deny or ask rule naming a program also hits it run by a path
  // ("/usr/bin/rm", "./rm"); an allow rule never does, since a program of
  // that name elsewhere is another program.
  const auto word_matches = [&](size_t token, const std::string& word) {
    if (GlobPattern::IsMatch(tokens[token], word)) return true;
    // The basename is tried for the first token only, and not when the rule itself gives a path.
    if (token != 0 || tokens[0].find('/') != std::string::npos) return false;
    const size_t slash = word.rfind('/');
    return slash != std::string::npos && GlobPattern::IsMatch(tokens[0], std::string_view(word).substr(slash + 1));
  };
  if (exact) {
    if (has_rest_token ? argv.size() < tokens.size() : argv.size() != tokens.size()) return false;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (!word_matches(i, argv[i])) return false;
    }
    return true;
  }
  if (tokens.empty()) return true;
  // Tries every start position: "rm -rf" matches the words sudo, rm, -rf at offset 1. Words after
  // the run are free, so the rest token plays no part. Adding the sizes instead of subtracting
  // them avoids unsigned wrap-around when argv is shorter than the pattern.
  for (size_t offset = 0; offset + tokens.size() <= argv.size(); ++offset) {
    bool all = true;
    for (size_t i = 0; i < tokens.size() && all; ++i) all = word_matches(i, argv[offset + i]);
    if (all) return true;
  }
  return false;
}

}  // namespace drav
