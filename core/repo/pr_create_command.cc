/*
 * Decides whether a shell command line creates a pull request with gh in such a shape that its
 * output and exit status speak for that creation. TryMatch hands the text to Search, which has
 * CommandScanner split it into simple commands and walks them from last to first, calling itself
 * for substitutions and shell scripts. Inspect recognises a creating command, and the other
 * helpers judge the commands around it. Each ShellCommand carries the separator that stands before
 * it, not after it, and the helpers depend on that. RepoMatches works apart from the scan.
 */
#include "core/repo/pr_create_command.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <deque>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/unicode_space.h"

namespace drav {

namespace {

using ShellCommand = PrCreateCommand::ShellCommand;

constexpr std::string_view kWrappers[] = {"env", "command", "exec", "time", "nohup", "sudo", "rtk", "{"};
constexpr std::string_view kShells[] = {"sh", "bash", "zsh", "dash", "ksh"};
// Options that take the next word as their value, so that a title reading "--dry-run" is not
// mistaken for the option. The repository options are handled apart in Inspect.
constexpr std::string_view kValueOptions[] = {"--title",    "-t", "--body",      "-b", "--body-file", "-F",
                                              "--base",     "-B", "--head",      "-H", "--reviewer",  "-r",
                                              "--assignee", "-a", "--label",     "-l", "--project",   "-p",
                                              "--milestone", "-m", "--template", "-T", "--recover"};
constexpr int kMaxSearchDepth = 4;
// Substitutions nested deeper than this are not read as commands: their
// text runs to the end, as an unterminated one does. A command line is
// outside input, and each level is a nested scan.
constexpr int kMaxScanNesting = 32;

template <size_t N>
bool OneOf(const std::string_view (&set)[N], std::string_view word) {
  return std::find(std::begin(set), std::end(set), word) != std::end(set);
}

bool IsNameStart(char c) { return IsAsciiLetter(c) || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsAsciiDigit(c); }

// ^[A-Za-z_][A-Za-z0-9_]*=
bool StartsWithAssignment(std::string_view word) {
  if (word.empty() || !IsNameStart(word[0])) return false;
  size_t i = 1;
  while (i < word.size() && IsNameChar(word[i])) ++i;
  return i < word.size() && word[i] == '=';
}

bool IsAsciiDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsAsciiDigit);
}

bool IsHeredocWordChar(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '.' || c == '-'; }

// The shell's reading of one text into simple commands.
class CommandScanner {
 public:
  // A nested scanner gets the whole text and a start offset rather than a piece of it, so its end_
  // is a position from which the outer scan can go on.
  CommandScanner(std::string_view text, size_t start, bool stop_at_close, int nesting = 0)
      : text_(text), i_(start), stop_at_close_(stop_at_close), nesting_(nesting) {}

  void Run() {
    while (i_ < text_.size()) {
      if (Step()) return;
    }
    EndCommand("");
    end_ = text_.size();
  }

  std::vector<ShellCommand> commands;
  // After the closing parenthesis, when it was found.
  size_t end_ = 0;
  bool closed = false;

 private:
  // True when the scan stops (the closing parenthesis).
  bool Step() {
    const char c = text_[i_];
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        EndWord();
        ++i_;
        return false;
      case '\n':
        ++i_;
        EndCommand("\n");
        // Bodies start on the line after the one that named them. Skipping them keeps a ")" or a
        // quote in a pull request's text from being read as shell syntax.
        SkipHeredocBodies();
        return false;
      case '#':
        if (in_word_) break;
        SkipComment();
        return false;
      case '\'':
        ReadSingleQuoted();
        return false;
      case '"':
        ++i_;
        ReadDoubleQuoted();
        // Even empty quotes make a word. In --body "$(cat f)" --dry-run the quoted part leaves an
        // empty word, which --body consumes in Inspect instead of the option after it.
        in_word_ = true;
        plain_ = false;
        return false;
      case '\\':
        ReadEscaped();
        return false;
      case '`':
        current_.substitutions.push_back(ReadBackQuoted());
        plain_ = false;
        return false;
      case '$':
        if (ReadDollar()) return false;
        break;
      case '&':
      case '|':
        EndAtOperator(c);
        return false;
      case ';':
        ++i_;
        EndCommand(";");
        return false;
      case '(':
        ++i_;
        EndCommand("(");
        ++depth_;
        return false;
      case ')':
        return CloseParenthesis();
      case '<':
        if (TryHeredoc()) return false;
        Redirection(c);
        return false;
      case '>':
        Redirection(c);
        return false;
      default:
        break;
    }
    word_.push_back(c);
    in_word_ = true;
    ++i_;
    return false;
  }

  // A comment runs to the end of its line.
  void SkipComment() {
    while (i_ < text_.size() && text_[i_] != '\n') ++i_;
  }

  // '…' taken as it is; an unterminated one runs to the end.
  void ReadSingleQuoted() {
    const size_t close = text_.find('\'', i_ + 1);
    const size_t stop = close == std::string_view::npos ? text_.size() : close;
    word_.append(text_.substr(i_ + 1, stop - i_ - 1));
    i_ = close == std::string_view::npos ? text_.size() : close + 1;
    in_word_ = true;
    plain_ = false;
  }

  // A backslash takes the next character; before a line break it joins
  // the lines.
  void ReadEscaped() {
    if (i_ + 1 < text_.size() && text_[i_ + 1] != '\n') {
      word_.push_back(text_[i_ + 1]);
      in_word_ = true;
    }
    i_ = std::min(i_ + 2, text_.size());
    plain_ = false;
  }

  // $(…) is a substitution and ${…} part of the word; false for any other
  // dollar, which is a plain character.
  bool ReadDollar() {
    if (i_ + 1 < text_.size() && text_[i_ + 1] == '(') {
      // The substitution's text goes to the list and adds nothing to the word being read;
      // AssignedVariable counts on this.
      current_.substitutions.push_back(ReadSubstitution());
      plain_ = false;
      return true;
    }
    if (i_ + 1 < text_.size() && text_[i_ + 1] == '{') {
      const size_t close = text_.find('}', i_ + 2);
      const size_t stop = close == std::string_view::npos ? text_.size() : close + 1;
      word_.append(text_.substr(i_, stop - i_));
      i_ = stop;
      in_word_ = true;
      plain_ = false;
      return true;
    }
    return false;
  }

  // &, &&, | or || ends the command.
  void EndAtOperator(char c) {
    const bool doubled = i_ + 1 < text_.size() && text_[i_ + 1] == c;
    const std::string separator(doubled ? 2 : 1, c);
    i_ += separator.size();
    EndCommand(separator);
  }

  // True when this parenthesis closes the scanned substitution.
  bool CloseParenthesis() {
    ++i_;
    EndCommand(")");
    if (stop_at_close_ && depth_ == 0) {
      closed = true;
      end_ = i_;
      return true;
    }
    --depth_;
    return false;
  }

  // Starts a redirection word that the following characters may complete: "2>&1" and ">out" become
  // one word each, while "> out" ends as a bare ">" and makes EndWord expect the target next.
  void Redirection(char c) {
    // Bare digits directly before the sign are its descriptor and stay in the word: "2>log" is one
    // redirection, but in "foo>log" the word foo ends first.
    if (in_word_ && !(plain_ && IsAsciiDigits(word_))) EndWord();
    redirection_word_ = true;
    in_word_ = true;
    if (c == '>' && (word_.empty() || word_ == "1")) stdout_redirect_ = true;
    word_.push_back(c);
    ++i_;
    while (i_ < text_.size() && (text_[i_] == '&' || text_[i_] == c)) word_.push_back(text_[i_++]);
  }

  // <<[-][ \t]*('…'|"…"|\?[A-Za-z0-9_.-]+) exactly here.
  bool TryHeredoc() {
    // Nothing is changed until the whole form has been read, so after a false answer Redirection
    // can take the sign afresh. "<<<" goes that way, as a third "<" cannot begin a delimiter.
    if (i_ + 1 >= text_.size() || text_[i_ + 1] != '<') return false;
    size_t j = i_ + 2;
    const bool strip_tabs = j < text_.size() && text_[j] == '-';
    if (strip_tabs) ++j;
    while (j < text_.size() && (text_[j] == ' ' || text_[j] == '\t')) ++j;
    if (j >= text_.size()) return false;
    size_t word_end = 0;
    if (text_[j] == '\'' || text_[j] == '"') {
      const size_t close = text_.find_first_of(std::string{text_[j], '\n'}, j + 1);
      if (close == std::string_view::npos || text_[close] != text_[j]) return false;
      word_end = close + 1;
    } else {
      size_t k = j;
      if (text_[k] == '\\') ++k;
      const size_t first = k;
      while (k < text_.size() && IsHeredocWordChar(text_[k])) ++k;
      if (k == first) return false;
      word_end = k;
    }
    std::string delimiter;
    for (char ch : text_.substr(j, word_end - j)) {
      if (ch != '\'' && ch != '"' && ch != '\\') delimiter.push_back(ch);
    }
    EndWord();
    heredocs_.emplace_back(std::move(delimiter), strip_tabs);
    current_.reads_input = true;
    i_ = word_end;
    return true;
  }

  // Bodies follow each other in the order their delimiters were named, so lines are compared with
  // the front one only. A delimiter that never comes swallows the rest of the text.
  void SkipHeredocBodies() {
    while (!heredocs_.empty() && i_ < text_.size()) {
      const size_t newline = text_.find('\n', i_);
      std::string_view line = text_.substr(i_, (newline == std::string_view::npos ? text_.size() : newline) - i_);
      i_ = newline == std::string_view::npos ? text_.size() : newline + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (heredocs_.front().second) {
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
      }
      if (line == heredocs_.front().first) heredocs_.pop_front();
    }
  }

  // Substitutions still work inside double quotes, whereas spaces and operators are plain text.
  // The caller has already stepped over the opening quote.
  void ReadDoubleQuoted() {
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\' && i_ + 1 < text_.size()) {
        word_.push_back(text_[i_ + 1]);
        i_ += 2;
      } else if (c == '$' && i_ + 1 < text_.size() && text_[i_ + 1] == '(') {
        current_.substitutions.push_back(ReadSubstitution());
      } else if (c == '`') {
        current_.substitutions.push_back(ReadBackQuoted());
      } else {
        word_.push_back(c);
        ++i_;
      }
    }
  }

  std::string ReadBackQuoted() {
    const size_t close = text_.find('`', i_ + 1);
    const size_t stop = close == std::string_view::npos ? text_.size() : close;
    std::string inner(text_.substr(i_ + 1, stop - i_ - 1));
    i_ = close == std::string_view::npos ? text_.size() : close + 1;
    return inner;
  }

  // At "$(": the text up to the matching ")", or to the end.
  std::string ReadSubstitution() {
    const size_t start = i_ + 2;
    if (nesting_ >= kMaxScanNesting) {
      i_ = text_.size();
      return std::string(text_.substr(start));
    }
    // This scan only finds the matching parenthesis past quotes, comments and here-documents. Its
    // commands are dropped, and Search scans the returned text again when it goes into it.
    CommandScanner inner(text_, start, true, nesting_ + 1);
    inner.Run();
    if (!inner.closed) {
      i_ = text_.size();
      return std::string(text_.substr(start));
    }
    i_ = inner.end_;
    // end_ lies after the ")": for "$(ls)" at position 0, start is 2 and end_ is 5, so 5 - 1 - 2 =
    // 2 characters are taken.
    return std::string(text_.substr(start, inner.end_ - 1 - start));
  }

  // A finished word is a redirection, the target of the one before it, or a word of the command,
  // tested in that order; only the last kind reaches the command's words.
  void EndWord() {
    if (!in_word_) return;
    if (redirection_word_) {
      if (stdout_redirect_) current_.redirects_output = true;
      if (word_.find('<') != std::string::npos) current_.reads_input = true;
      // "2>&1" joins the errors to the output, where they stay visible, so it does not count as
      // sending them away.
      if (word_.starts_with("2>") && word_ != "2>&1") current_.redirects_errors = true;
      const char last = word_.back();
      if (last == '&' || last == '<' || last == '>') expect_target_ = true;
    } else if (expect_target_) {
      expect_target_ = false;
    } else {
      current_.words.push_back(word_);
    }
    word_.clear();
    in_word_ = false;
    redirection_word_ = false;
    stdout_redirect_ = false;
    plain_ = true;
  }

  void EndCommand(const std::string& separator) {
    EndWord();
    if (!current_.words.empty() || !current_.substitutions.empty() || current_.redirects_output) {
      commands.push_back(std::move(current_));
      current_ = ShellCommand{};
      current_.separator = separator;
    } else {
      // Nothing to keep, so separators pile up on the command still to come. "a && (b" gives b the
      // separator "&&(", and RunsUnconditionally counts the parentheses in it.
      current_.redirects_output = false;
      current_.reads_input = false;
      current_.redirects_errors = false;
      // A line break after "|" or "&&" does not end the list, so it leaves the separator alone;
      // IsLineFilter needs exactly "|".
      const bool continued = separator == "\n" && !current_.separator.empty() &&
                             (current_.separator.back() == '&' || current_.separator.back() == '|');
      if (!continued) current_.separator += separator;
    }
    expect_target_ = false;
  }

  std::string_view text_;
  size_t i_;
  bool stop_at_close_;
  int nesting_;
  ShellCommand current_;
  std::string word_;
  bool in_word_ = false;
  bool redirection_word_ = false;
  bool stdout_redirect_ = false;
  bool expect_target_ = false;
  bool plain_ = true;
  int depth_ = 0;
  std::deque<std::pair<std::string, bool>> heredocs_;
};

struct Inspection {
  bool matches = false;
  std::optional<std::string> target;
  // A shell's -c script, to be searched.
  std::optional<std::string> script;
};

std::string_view FileNamePart(std::string_view word) {
  const size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

Inspection Inspect(const ShellCommand& command) {
  const std::vector<std::string>& words = command.words;
  size_t k = 0;
  while (k < words.size() && (OneOf(kWrappers, words[k]) || StartsWithAssignment(words[k]))) ++k;
  if (k >= words.size()) return {};
  const std::string_view name = FileNamePart(words[k]);
  if (OneOf(kShells, name)) {
    for (size_t j = k + 1; j + 1 < words.size(); ++j) {
      const std::string& word = words[j];
      // Short options may be bundled, so "-lc" counts as well as "-c"; the word after it is the
      // script.
      if (word.size() >= 1 && word[0] == '-' && !word.starts_with("--") && word.find('c') != std::string::npos) {
        return {.script = words[j + 1]};
      }
    }
    return {};
  }
  if (name != "gh") return {};
  if (words.size() < k + 3 || words[k + 1] != "pr" || words[k + 2] != "create" || command.redirects_output) return {};
  Inspection found{.matches = true};
  for (size_t j = k + 3; j < words.size(); ++j) {
    const std::string& word = words[j];
    if (word == "--dry-run") return {};
    if (word == "--repo" || word == "-R") {
      if (j + 1 < words.size()) found.target = words[++j];
    } else if (word.starts_with("--repo=")) {
      found.target = word.substr(7);
    } else if (word.size() > 2 && word.starts_with("-R")) {
      found.target = word.substr(2);
    } else if (OneOf(kValueOptions, word)) {
      ++j;
    }
  }
  return found;
}

// Walks back from command k over the separators that decide whether it is reached. "&&" is
// accepted, because a failed left side then leaves no success to mistake for a creation; "||" is
// not, because the text can succeed without running the right side.
bool RunsUnconditionally(const std::vector<ShellCommand>& commands, size_t k) {
  std::vector<int> depth(k + 1);
  int running = 0;
  for (size_t j = 0; j <= k; ++j) {
    const ShellCommand& command = commands[j];
    running += static_cast<int>(std::count(command.separator.begin(), command.separator.end(), '('));
    running -= static_cast<int>(std::count(command.separator.begin(), command.separator.end(), ')'));
    if (!command.words.empty() && command.words[0] == "{") ++running;
    if (!command.words.empty() && command.words[0] == "}") --running;
    depth[j] = running;
  }
  int c = depth[k];
  for (size_t i = k; i >= 1; --i) {
    const int m = std::min(depth[i - 1], depth[i]);
    // A boundary deeper than c belongs to a group that does not hold the command: in "(a || b) &&
    // gh" the "||" lies at depth 1 and gh at 0, so it is passed over.
    if (m > c) continue;
    c = m;
    const std::string& separator = commands[i].separator;
    if (separator.find("||") != std::string::npos) return false;
    if (separator.find(';') != std::string::npos || separator.find('\n') != std::string::npos) {
      if (m == 0) return true;
      // Nothing earlier in this group matters now, only how the group was reached. In "a || (b;
      // gh)" the ";" at depth 1 lowers c to 0, and the "||" before the group then answers false.
      c = m - 1;
    }
  }
  return true;
}

std::optional<int32_t> LineCount(std::string_view text) {
  // from_chars would accept a minus sign, so the digits are checked first; a number too large for
  // int32_t gives none.
  if (!IsAsciiDigits(text)) return std::nullopt;
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool IsLineFilter(const ShellCommand& command) {
  if (command.separator != "|" || !command.substitutions.empty() || command.redirects_output ||
      command.reads_input || command.words.empty()) {
    return false;
  }
  if (command.words[0] != "tail" && command.words[0] != "head") return false;
  int32_t count = 10;
  for (size_t j = 1; j < command.words.size(); ++j) {
    const std::string& word = command.words[j];
    std::optional<int32_t> value;
    if (word == "-n") {
      if (j + 1 < command.words.size()) value = LineCount(command.words[++j]);
    } else if (word.starts_with("--lines=")) {
      value = LineCount(std::string_view(word).substr(8));
    } else if (word.size() > 2 && word.starts_with("-n")) {
      value = LineCount(std::string_view(word).substr(2));
    } else if (word.size() > 1 && word[0] == '-') {
      value = LineCount(std::string_view(word).substr(1));
    }
    // Anything that is not a count is refused, such as "-f", or a file name, with which the tool
    // would not read the pipe.
    if (!value) return false;
    count = *value;
  }
  // A single line could show the address without the "already exists" text above it, which
  // CreatedPullRequestEvidence::Accept looks for in filtered output.
  return count >= 2;
}

// For URL=$(cmd) the scan leaves the single word "URL=", and the answer is "URL". A value written
// out, as in "URL=x", gives none.
std::optional<std::string> AssignedVariable(const ShellCommand& command) {
  if (command.words.size() != 1) return std::nullopt;
  const std::string& word = command.words[0];
  if (!word.ends_with('=') || !StartsWithAssignment(word)) return std::nullopt;
  return word.substr(0, word.size() - 1);
}

bool EchoesAssignment(const ShellCommand& assigning, const ShellCommand& next) {
  const std::optional<std::string> variable = AssignedVariable(assigning);
  // With "&&" the echo runs only if the assigned command succeeded, so the exit status still
  // speaks for the creation; after ";" the echo would succeed either way.
  if (!variable || next.separator != "&&" || !next.substitutions.empty() || next.redirects_output) return false;
  return next.words.size() == 2 && next.words[0] == "echo" &&
         (next.words[1] == "$" + *variable || next.words[1] == "${" + *variable + "}");
}

// Asked where a filter hides the creation's status: an earlier command could then have printed the
// address itself, so only plain cd commands are let through. True when nothing stands before.
bool OnlyChangesDirectory(const std::vector<ShellCommand>& commands, size_t before) {
  for (size_t j = 0; j < before; ++j) {
    const ShellCommand& command = commands[j];
    if (!command.substitutions.empty() || command.redirects_output || command.words.empty() ||
        command.words[0] != "cd") {
      return false;
    }
  }
  return true;
}

std::optional<PrCreateCommand::Match> Search(std::string_view text, int depth) {
  std::vector<ShellCommand> commands = PrCreateCommand::Scan(text);
  const size_t n = commands.size();
  // Backwards, so that the last creating command decides: once it is found in a shape that does
  // not count, the search ends rather than trying earlier ones.
  for (size_t i = n; i-- > 0;) {
    ShellCommand& command = commands[i];
    Inspection inspection = Inspect(command);
    if (inspection.matches) {
      const bool filtered = n >= 2 && i == n - 2 && IsLineFilter(commands[n - 1]);
      // Any other command after it could print the last line or set the exit status.
      if (i != n - 1 && !filtered) return std::nullopt;
      if (!RunsUnconditionally(commands, i)) return std::nullopt;
      // Errors sent elsewhere would take along the refusal text that Accept looks for in filtered
      // output.
      if (filtered && (command.redirects_errors || !OnlyChangesDirectory(commands, i))) return std::nullopt;
      return PrCreateCommand::Match{std::move(inspection.target), filtered};
    }
    if (depth >= kMaxSearchDepth) continue;
    // Counted among the substitutions, so that the size check below also refuses a shell call with
    // both a script and another substitution.
    if (inspection.script) command.substitutions.push_back(*inspection.script);
    for (const std::string& inner_text : command.substitutions) {
      std::optional<PrCreateCommand::Match> inner = Search(inner_text, depth + 1);
      if (!inner) continue;
      // The nested creation's output must come out at the end: either the shell running it is the
      // last command, or its value is assigned and echoed next. "echo $(gh pr create)" is neither
      // and is refused.
      const bool wrapped = inspection.script && i == n - 1 && !command.redirects_output;
      const bool echoed = n >= 2 && i == n - 2 && EchoesAssignment(command, commands[n - 1]);
      if (command.substitutions.size() != 1 || !RunsUnconditionally(commands, i) || !(wrapped || echoed)) {
        return std::nullopt;
      }
      if (inner->through_filter && !OnlyChangesDirectory(commands, i)) return std::nullopt;
      return inner;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<PrCreateCommand::ShellCommand> PrCreateCommand::Scan(std::string_view text) {
  CommandScanner scanner(text, 0, false);
  scanner.Run();
  return std::move(scanner.commands);
}

std::optional<PrCreateCommand::Match> PrCreateCommand::TryMatch(std::string_view command) {
  if (command.find("gh") == std::string_view::npos || command.find("create") == std::string_view::npos) {
    return std::nullopt;
  }
  return Search(command, 0);
}

bool PrCreateCommand::RepoMatches(std::string_view target, std::string_view owner, std::string_view repo_name) {
  std::string_view rest = TrimWhiteSpace(target);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Trailing slashes are gone by now, so "o/r.git/" loses its ending too.
  if (EndsWithIgnoreAsciiCase(rest, ".git")) rest.remove_suffix(4);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2) return false;
  // Only the last two parts count, so "o/r" and "host/o/r" both compare owner o and name r; the
  // host is not looked at.
  return EqualsIgnoreAsciiCase(parts[parts.size() - 2], owner) && EqualsIgnoreAsciiCase(parts.back(), repo_name);
}

}  // namespace drav
