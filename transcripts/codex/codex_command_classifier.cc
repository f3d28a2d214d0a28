#include "transcripts/codex/codex_command_classifier.h"

#include <algorithm>
#include <initializer_list>

#include "core/base/unicode_space.h"
#include "core/base/utf8.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace codex_shell {
namespace {

using Tokens = std::vector<std::string>;
using Args = std::span<const std::string>;
using Options = std::initializer_list<std::string_view>;

bool IsConnector(std::string_view token) { return token == "|" || token == "||" || token == "&&" || token == ";"; }

bool In(std::string_view token, Options options) {
  return std::find(options.begin(), options.end(), token) != options.end();
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view WithoutLeadingPluses(std::string_view text) {
  while (text.starts_with('+')) text.remove_prefix(1);
  return text;
}

// The byte length of the character at `at` (1 for a malformed byte).
size_t CharLength(std::string_view text, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data() + at);
  if (*p < 0x80) return 1;
  const size_t length = json::Utf8SequenceLength(p, reinterpret_cast<const unsigned char*>(text.data() + text.size()));
  return length == 0 ? 1 : length;
}

bool IsWhiteSpaceAt(std::string_view text, size_t at, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data() + at);
  if (length == 1) return *p < 0x80 && IsWhiteSpaceCodePoint(*p);
  return IsWhiteSpaceCodePoint(json::DecodeUtf8(p, length));
}

bool ContainsUnquotedRedirection(std::string_view text) {
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == 0) {
      if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '<' || c == '>') {
        return true;
      } else if (c == '\\') {
        ++i;
      }
    } else if (quote == '"' && c == '\\') {
      ++i;
    } else if (c == quote) {
      quote = 0;
    }
  }
  return false;
}

std::vector<Tokens> SplitOnConnectors(const Tokens& tokens) {
  std::vector<Tokens> segments;
  Tokens current;
  for (const std::string& token : tokens) {
    if (IsConnector(token)) {
      if (!current.empty()) segments.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(token);
    }
  }
  if (!current.empty()) segments.push_back(std::move(current));
  return segments;
}

Args TrimAtConnector(Args args) {
  const auto end = std::find_if(args.begin(), args.end(), [](const std::string& a) { return IsConnector(a); });
  return args.first(static_cast<size_t>(end - args.begin()));
}

Tokens SkipFlagValues(Args args, Options value_options) {
  Tokens kept;
  for (size_t i = 0; i < args.size(); ++i) {
    if (In(args[i], value_options)) {
      ++i;
      continue;
    }
    kept.push_back(args[i]);
  }
  return kept;
}

Tokens Operands(Args args, Options value_options) {
  Tokens operands;
  for (std::string& arg : SkipFlagValues(args, value_options)) {
    if (!arg.starts_with('-')) operands.push_back(std::move(arg));
  }
  return operands;
}

std::optional<std::string> At(const Tokens& tokens, size_t index) {
  if (index < tokens.size()) return tokens[index];
  return std::nullopt;
}

std::string ShortDisplayName(const std::string& path) {
  const size_t last = path.find_last_of("/\\");
  if (last == std::string::npos || last + 1 == path.size()) return path;
  return path.substr(last + 1);
}

CodexCommandHint Read(const std::string& path) { return {"read", path, ShortDisplayName(path), std::nullopt}; }

CodexCommandHint Search(std::optional<std::string> query, std::optional<std::string> path) {
  return {"search", std::move(path), std::nullopt, std::move(query)};
}

CodexCommandHint ListFilesHint(std::optional<std::string> path) {
  return {"list_files", std::move(path), std::nullopt, std::nullopt};
}

bool IsCount(std::string_view text, bool allow_plus) {
  if (text.empty()) return false;
  if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
  return AllDigits(text);
}

bool HeadTailIsHelper(Args args, bool allow_plus) {
  if (args.empty()) return true;
  if (args.size() == 1) return args[0].starts_with('-');
  if (args.size() == 2) return (args[0] == "-n" || args[0] == "-c") && IsCount(args[1], allow_plus);
  return false;
}

bool IsSafeDisplayOnlyXargs(Args segment) {
  size_t i = 1;
  while (i < segment.size()) {
    const std::string& token = segment[i];
    if (token == "--") {
      ++i;
      break;
    }
    if (!token.starts_with('-')) break;
    i += In(token, {"-E", "-I", "-L", "-P", "-e", "-n", "-s"}) ? 2 : 1;
  }
  if (i >= segment.size()) return true;
  return In(segment[i], {"du", "ls", "wc", "bat", "cat", "echo", "file", "head", "less", "more", "stat", "tail",
                         "batcat", "printf"});
}

bool IsValidSedNArg(std::string_view text) {
  if (text.empty() || !text.ends_with('p')) return false;
  text.remove_suffix(1);
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return AllDigits(text);
  if (text.find(',', comma + 1) != std::string_view::npos) return false;
  return AllDigits(text.substr(0, comma)) && AllDigits(text.substr(comma + 1));
}

constexpr Options kSedValueOptions = {"-e", "-f", "--expression", "--file"};
constexpr Options kNlValueOptions = {"-s", "-w", "-v", "-i", "-b"};

std::optional<CodexCommandHint> SedRead(Args all) {
  const Args args = TrimAtConnector(all);
  if (std::none_of(args.begin(), args.end(), [](const std::string& a) { return a == "-n"; })) return std::nullopt;
  bool has_script = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-e" || arg == "--expression") {
      if (i + 1 < args.size() && IsValidSedNArg(args[i + 1])) has_script = true;
      ++i;
    } else if (arg == "-f" || arg == "--file") {
      ++i;
    } else if (!arg.starts_with('-') && IsValidSedNArg(arg)) {
      has_script = true;
    }
  }
  if (!has_script) return std::nullopt;
  const Tokens operands = Operands(args, kSedValueOptions);
  if (operands.empty()) return std::nullopt;
  if (operands.size() == 1) {
    if (IsValidSedNArg(operands[0])) return std::nullopt;
    return Read(operands[0]);
  }
  return Read(IsValidSedNArg(operands[0]) ? operands[1] : operands[0]);
}

std::optional<CodexCommandHint> NlRead(Args args) {
  const Tokens operands = Operands(args, kNlValueOptions);
  if (operands.empty()) return std::nullopt;
  return Read(operands[0]);
}

std::optional<CodexCommandHint> SingleFileRead(Args args, Options value_options) {
  const Tokens operands = Operands(args, value_options);
  if (operands.size() != 1) return std::nullopt;
  return Read(operands[0]);
}

std::optional<CodexCommandHint> HeadTailRead(Args args) {
  std::optional<size_t> rest_from;
  if (!args.empty()) {
    if (args[0] == "-n" && args.size() >= 2 && AllDigits(WithoutLeadingPluses(args[1]))) {
      rest_from = 2;
    } else if (args[0].starts_with("-n") && AllDigits(WithoutLeadingPluses(std::string_view(args[0]).substr(2)))) {
      rest_from = 0;  // the fused "-nNN" stays and reads as an option
    }
  }
  if (rest_from) {
    for (size_t i = *rest_from; i < args.size(); ++i) {
      if (!args[i].starts_with('-')) return Read(args[i]);
    }
  }
  if (args.size() == 1 && !args[0].starts_with('-')) return Read(args[0]);
  return std::nullopt;
}

std::optional<CodexCommandHint> GrepLike(Args args, Options value_options) {
  const Tokens operands = Operands(TrimAtConnector(args), value_options);
  return Search(At(operands, 0), At(operands, 1));
}

constexpr Options kRgValueOptions = {"-g",        "--glob",     "--iglob", "-t", "--type", "--type-add", "--type-not",
                                     "-m",        "--max-count", "-A",     "-B", "-C",     "--context",  "--max-depth"};

std::optional<CodexCommandHint> RgClassify(Args all) {
  const Args args = TrimAtConnector(all);
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--files"; })) {
    return ListFilesHint(At(Operands(args, kRgValueOptions), 0));
  }
  return GrepLike(args, kRgValueOptions);
}

CodexCommandHint ListFiles(Args args, Options value_options) {
  return ListFilesHint(At(Operands(args, value_options), 0));
}

std::optional<CodexCommandHint> FdClassify(Args args) {
  const Tokens operands =
      Operands(TrimAtConnector(args), {"-e", "--extension", "-t", "--type", "-d", "--max-depth", "-E", "--exclude"});
  if (operands.empty()) return ListFilesHint(std::nullopt);
  return Search(operands[0], At(operands, 1));
}

std::optional<CodexCommandHint> FindClassify(Args args) {
  for (const std::string& arg : args) {
    if (In(arg, {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fls", "-fprint", "-fprint0", "-fprintf"})) {
      return std::nullopt;
    }
  }
  std::optional<std::string> pattern;
  std::optional<std::string> path;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-name" || args[i] == "-iname") {
      if (i + 1 < args.size()) pattern = args[i + 1];
      ++i;
    } else if (!path && !args[i].starts_with('-')) {
      path = args[i];
    }
  }
  if (pattern) return Search(std::move(pattern), std::move(path));
  return ListFilesHint(std::move(path));
}

std::optional<CodexCommandHint> ClassifySingle(Args segment) {
  if (segment.empty()) return std::nullopt;
  const std::string& program = segment[0];
  const Args args = segment.subspan(1);
  if (program == "cat" || program == "more") return SingleFileRead(args, {});
  if (program == "bat" || program == "batcat") {
    return SingleFileRead(args, {"--theme", "--language", "--style", "--terminal-width", "--tabs", "--line-range",
                                 "--map-syntax"});
  }
  if (program == "less") {
    return SingleFileRead(args, {"-p", "-P", "-x", "-y", "-z", "-j", "--pattern", "--prompt", "--tabs", "--shift",
                                 "--jump-target"});
  }
  if (program == "head" || program == "tail") return HeadTailRead(args);
  if (program == "nl") return NlRead(args);
  if (program == "sed") return SedRead(args);
  if (program == "grep" || program == "egrep" || program == "fgrep") return GrepLike(args, {});
  if (program == "ag" || program == "ack" || program == "pt") {
    return GrepLike(args,
                    {"-G", "-g", "--file-search-regex", "--ignore-dir", "--ignore-file", "--path-to-ignore"});
  }
  if (program == "rg" || program == "rga" || program == "ripgrep-all") return RgClassify(args);
  if (program == "git") {
    if (args.empty()) return std::nullopt;
    if (args[0] == "grep") return GrepLike(args.subspan(1), {});
    if (args[0] == "ls-files") {
      return ListFiles(args.subspan(1), {"--exclude", "--exclude-from", "--pathspec-from-file"});
    }
    return std::nullopt;
  }
  if (program == "ls" || program == "eza" || program == "exa") {
    return ListFiles(args, {"-I", "-w", "--block-size", "--format", "--time-style", "--color", "--quoting-style",
                            "--ignore-glob", "--sort", "--time"});
  }
  if (program == "tree") return ListFiles(args, {"-L", "-P", "-I", "--charset", "--filelimit", "--sort"});
  if (program == "du") {
    return ListFiles(args, {"-d", "--max-depth", "-B", "--block-size", "--exclude", "--time-style"});
  }
  if (program == "fd") return FdClassify(args);
  if (program == "find") return FindClassify(args);
  return std::nullopt;
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> tokens;
  std::string word;
  bool started = false;
  char quote = 0;
  auto end_word = [&] {
    if (started) tokens.push_back(std::move(word));
    word.clear();
    started = false;
  };
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const size_t length = CharLength(text, i);
    if (quote != 0) {
      started = true;
      if (c == quote) {
        quote = 0;
        ++i;
      } else if (quote == '"' && c == '\\' && i + 1 < text.size()) {
        const size_t next = CharLength(text, i + 1);
        word.append(text.substr(i + 1, next));
        i += 1 + next;
      } else {
        word.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      started = true;
      ++i;
    } else if (c == '\\') {
      started = true;
      if (i + 1 < text.size()) {
        const size_t next = CharLength(text, i + 1);
        word.append(text.substr(i + 1, next));
        i += 1 + next;
      } else {
        word.push_back('\\');
        ++i;
      }
    } else if (c == '\n' || c == '\r') {
      end_word();
      tokens.emplace_back(";");
      ++i;
    } else if (IsWhiteSpaceAt(text, i, length)) {
      end_word();
      i += length;
    } else if (c == '|') {
      end_word();
      if (i + 1 < text.size() && text[i + 1] == '|') {
        tokens.emplace_back("||");
        i += 2;
      } else {
        tokens.emplace_back("|");
        ++i;
      }
    } else if (c == '&' && i + 1 < text.size() && text[i + 1] == '&') {
      end_word();
      tokens.emplace_back("&&");
      i += 2;
    } else if (c == ';') {
      end_word();
      tokens.emplace_back(";");
      ++i;
    } else {
      word.append(text.substr(i, length));
      started = true;
      i += length;
    }
  }
  end_word();
  return tokens;
}

bool IsHelper(Args segment) {
  if (segment.empty()) return false;
  const std::string& program = segment[0];
  const Args args = segment.subspan(1);
  if (In(program, {"tr", "wc", "cut", "tee", "yes", "echo", "uniq", "sort", "column", "printf"})) return true;
  if (program == "true") return segment.size() == 1;
  if (program == "nl") return !NlRead(args);
  if (program == "sed") return !SedRead(args);
  if (program == "head") return HeadTailIsHelper(args, false);
  if (program == "tail") return HeadTailIsHelper(args, true);
  if (program == "awk") {
    size_t i = 0;
    while (i < args.size() && (args[i].starts_with('-') || args[i].starts_with('\'') || args[i].starts_with('"'))) {
      ++i;
    }
    ++i;  // the program text
    for (; i < args.size(); ++i) {
      if (!args[i].starts_with('-')) return false;
    }
    return true;
  }
  if (program == "xargs") return IsSafeDisplayOnlyXargs(segment);
  return false;
}

std::optional<CodexCommandHint> ClassifyCommand(const std::optional<std::string_view>& command) {
  if (!command || IsBlankText(*command)) return std::nullopt;
  if (ContainsUnquotedRedirection(*command)) return std::nullopt;
  Tokens tokens = SplitWords(*command);
  if (tokens.empty()) return std::nullopt;
  if (tokens.size() == 3 && (tokens[0] == "bash" || tokens[0] == "zsh") && (tokens[1] == "-c" || tokens[1] == "-lc")) {
    const std::string script = tokens[2];
    tokens = SplitWords(script);
    if (tokens.empty() || ContainsUnquotedRedirection(script)) return std::nullopt;
  }
  std::vector<Tokens> segments = SplitOnConnectors(tokens);
  std::erase_if(segments, [](const Tokens& segment) { return segment[0] == "cd" || IsHelper(segment); });
  if (segments.empty()) return std::nullopt;
  std::optional<CodexCommandHint> first;
  for (const Tokens& segment : segments) {
    auto hint = ClassifySingle(segment);
    if (!hint) return std::nullopt;
    if (!first) first = std::move(hint);
  }
  return first;
}

}  // namespace
}  // namespace codex_shell

std::string CodexCommandHint::ToString() const {
  return "CodexCommandHint { Type = " + type.value_or("") + ", Path = " + path.value_or("") +
         ", Name = " + name.value_or("") + ", Query = " + query.value_or("") + " }";
}

std::ostream& operator<<(std::ostream& out, const CodexCommandHint& hint) { return out << hint.ToString(); }

std::vector<std::string> ShellTokenizer::Split(std::string_view text) { return codex_shell::SplitWords(text); }

bool CodexCommandClassifier::IsFormattingHelper(std::span<const std::string> segment) {
  return codex_shell::IsHelper(segment);
}

std::optional<CodexCommandHint> CodexCommandClassifier::Classify(const std::optional<std::string_view>& command) {
  return codex_shell::ClassifyCommand(command);
}

}  // namespace drav
