#include "transcripts/codex/codex_command_classifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "transcripts/codex/codex_tool_kinds.h"

namespace drav {
namespace {

using Words = std::vector<std::string>;
using OptText = std::optional<std::string>;

struct ClassifyCase {
  std::string command;
  // Type, Path, Name, Query; no type means unclassified.
  OptText type, path, name, query;
};

CodexCommandHint HintOf(const ClassifyCase& c) { return {c.type, c.path, c.name, c.query}; }

TEST(CodexCommandClassifierTest, ClassifiesReadsSearchesAndListings) {
  const std::optional<std::string> none;
  const std::vector<ClassifyCase> cases = {
      {"cat README.md", "read", "README.md", "README.md", none},
      {"cat src/lib/a.rs", "read", "src/lib/a.rs", "a.rs", none},
      {"cat src/", "read", "src/", "src/", none},
      {"cat a\\\\b", "read", "a\\b", "b", none},
      {"cat a b", none, none, none, none},
      {"cat", none, none, none, none},
      {"cat a.txt | head -n 5", "read", "a.txt", "a.txt", none},
      {"bat --theme dark --style=plain x.py", "read", "x.py", "x.py", none},
      {"less -p needle notes.md", "read", "notes.md", "notes.md", none},
      {"nl -ba -w 3 main.c", "read", "main.c", "main.c", none},
      {"cd repo && ls -la src", "list_files", "src", none, none},
      {"cd repo", none, none, none, none},
      {"echo hi", none, none, none, none},
      {"true", none, none, none, none},
      {"true x", none, none, none, none},
      {"rg -n needle src | wc -l", "search", "src", none, "needle"},
      {"rg --files src", "list_files", "src", none, none},
      {"rg -g '*.ts' foo", "search", none, none, "foo"},
      {"grep foo", "search", none, none, "foo"},
      {"grep", "search", none, none, none},
      {"ag -G x pattern dir", "search", "dir", none, "pattern"},
      {"git grep foo -- src", "search", "src", none, "foo"},
      {"git status", none, none, none, none},
      {"git", none, none, none, none},
      {"git ls-files --exclude x", "list_files", none, none, none},
      {"sed -n '1,40p' a.txt", "read", "a.txt", "a.txt", none},
      {"sed -n -e 5p a.txt", "read", "a.txt", "a.txt", none},
      {"sed -n 5p", none, none, none, none},
      {"sed 5p a.txt", none, none, none, none},
      {"sed -n 's/a/b/p' a.txt", none, none, none, none},
      {"sed -n 1,2,3p a.txt", none, none, none, none},
      {"sed -i s/a/b/ f", none, none, none, none},
      {"head -n 20 a.txt", "read", "a.txt", "a.txt", none},
      {"tail -n +5 a.txt", "read", "a.txt", "a.txt", none},
      {"head -n5 a.txt", "read", "a.txt", "a.txt", none},
      {"head a.txt", "read", "a.txt", "a.txt", none},
      {"head -5 a.txt", none, none, none, none},
      {"head -c 100 a.txt", none, none, none, none},
      {"tail -n +10 log.txt", "read", "log.txt", "log.txt", none},
      {"find . -name '*.md'", "search", ".", none, "*.md"},
      {"find src -type f", "list_files", "src", none, none},
      {"find -type f", "list_files", "f", none, none},
      {"find . -delete", none, none, none, none},
      {"find . -name a -exec rm {} ;", none, none, none, none},
      {"fd", "list_files", none, none, none},
      {"fd foo src", "search", "src", none, "foo"},
      {"tree -L 2 docs", "list_files", "docs", none, none},
      {"du -d 1", "list_files", none, none, none},
      {"ls > out.txt", none, none, none, none},
      {"cat a 2>&1", none, none, none, none},
      {"ls 2>/dev/null", none, none, none, none},
      {"grep 'a>b' f", "search", "f", none, "a>b"},
      {"grep \"a<b\" f", "search", "f", none, "a<b"},
      {"bash -lc 'cat a.txt'", "read", "a.txt", "a.txt", none},
      {"zsh -c \"rg x\"", "search", none, none, "x"},
      {"bash -lc 'cat a > b'", none, none, none, none},
      {"bash -lc 'cat a' extra", none, none, none, none},
      {"sh -c 'cat a'", none, none, none, none},
      {"/bin/bash -c 'cat a'", none, none, none, none},
      {"ls; make build", none, none, none, none},
      {"ls; echo done", "list_files", none, none, none},
      {"find . | xargs cat", "list_files", ".", none, none},
      {"find . | xargs -n 1 head", "list_files", ".", none, none},
      {"find . | xargs rm", none, none, none, none},
      {"awk '{print $1}'", none, none, none, none},
      {"cat a.csv | awk '{print $1}'", "read", "a.csv", "a.csv", none},
      {"awk '{print $1}' data.csv", none, none, none, none},
      {"cat a\nrg x", "read", "a", "a", none},
      {"cat a\nmake", none, none, none, none},
      {"cat 'unclosed file", "read", "unclosed file", "unclosed file", none},
      {"cat a '|' b", none, none, none, none},
      {"", none, none, none, none},
      {" \t\u3000", none, none, none, none},
  };
  for (const ClassifyCase& c : cases) {
    const auto hint = CodexCommandClassifier::Classify(c.command);
    if (!c.type) {
      EXPECT_EQ(hint, std::nullopt) << c.command;
    } else {
      EXPECT_EQ(hint, HintOf(c)) << c.command;
    }
  }
  EXPECT_EQ(CodexCommandClassifier::Classify(std::nullopt), std::nullopt);
}

TEST(CodexCommandClassifierTest, FormattingHelpers) {
  const std::vector<std::pair<Words, bool>> cases = {
      {{"wc", "-l"}, true},           {{"true"}, true},
      {{"true", "x"}, false},         {{"head"}, true},
      {{"head", "-3"}, true},         {{"head", "-n", "+3"}, false},
      {{"tail", "-n", "+3"}, true},   {{"head", "a.txt"}, false},
      {{"nl", "-ba"}, true},          {{"nl", "f"}, false},
      {{"sed", "s/a/b/"}, true},      {{"sed", "-n", "3p", "f"}, false},
      {{"awk", "-F", ",", "{x}"}, false},  // "," is the program, "{x}" a file operand
      {{"awk", "-F,", "{x}", "-v"}, true},
      {{"xargs"}, true},              {{"xargs", "-I", "{}", "cat", "{}"}, true},
      {{"xargs", "--", "rm"}, false}, {{"rm", "-rf", "x"}, false},
      {{}, false},
  };
  for (const auto& [segment, helper] : cases) {
    std::string shown;
    for (const std::string& word : segment) shown += word + " ";
    EXPECT_EQ(CodexCommandClassifier::IsFormattingHelper(segment), helper) << shown;
  }
}

TEST(ShellTokenizerTest, SplitsWordsQuotesAndConnectors) {
  const std::vector<std::pair<std::string, Words>> cases = {
      {"ls -la", {"ls", "-la"}},
      {"a|b||c&&d;e", {"a", "|", "b", "||", "c", "&&", "d", ";", "e"}},
      {"a & b", {"a", "&", "b"}},
      {"''", {""}},
      {"ab'c d'e", {"abc de"}},
      {"\"x\\\"y\" 'x\\y'", {"x\"y", "x\\y"}},
      {"a\\ b", {"a b"}},
      {"end\\", {"end\\"}},
      {"a\r\nb", {"a", ";", ";", "b"}},
      {"a\u00a0b\u3000c", {"a", "b", "c"}},
      {"'|' \"&&\"", {"|", "&&"}},
      {"'open quote", {"open quote"}},
      {"café ok", {"café", "ok"}},
      {"", {}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(ShellTokenizer::Split(text), words) << text;
}

TEST(CodexCommandHintTest, TextForm) {
  EXPECT_EQ((CodexCommandHint{"read", "a/b.txt", "b.txt", std::nullopt}).ToString(),
            "CodexCommandHint { Type = read, Path = a/b.txt, Name = b.txt, Query =  }");
}

TEST(CodexToolKindsTest, FilesToolsByNameAndCommand) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> arguments;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "other"},
      {"exec", std::nullopt, "execute"},
      {"write_stdin", std::nullopt, "execute"},
      {"apply_patch", R"({"cmd":"cat a"})", "edit"},
      {"web_search", std::nullopt, "fetch"},
      {"tool_search", std::nullopt, "other"},
      {"Shell", R"({"command":"cat a"})", "other"},
      {"shell", R"({"command":["bash","-lc","cat README.md"]})", "read"},
      {"exec_command", R"({"cmd":"rg needle src"})", "search"},
      {"shell_command", R"({"command":"ls src"})", "search"},
      {"local_shell", R"({"command":"make"})", "execute"},
      {"container.exec", R"({"cmd":"cat a > b"})", "execute"},
      {"shell", std::nullopt, "execute"},
      {"shell", "", "execute"},
      {"shell", "not json", "execute"},
      {"mcp__fs__read", R"({"cmd":"cat a"})", "other"},
  };
  for (const Case& c : cases) {
    const auto name = c.name ? std::optional<std::string_view>(*c.name) : std::nullopt;
    const auto arguments = c.arguments ? std::optional<std::string_view>(*c.arguments) : std::nullopt;
    EXPECT_EQ(CodexToolKinds::Of(name, arguments), c.kind) << c.name.value_or("(none)");
  }
  EXPECT_EQ(CodexToolKinds::Shell("cat a.txt"), "read");
  EXPECT_EQ(CodexToolKinds::Shell("fd"), "search");
  EXPECT_EQ(CodexToolKinds::Shell(std::nullopt), "execute");
}

}  // namespace
}  // namespace drav
