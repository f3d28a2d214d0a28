/*
 * Checks how a workspace.yaml is read and when its name counts as a session title. Unquoting and
 * block scalars are tried alone first, then a whole file goes through TryRead.
 * CopilotWorkspaceTitle is then given the same path, with an events.jsonl beside it that supplies
 * the first prompt. The last test rewrites the yaml file in place between checks, so its steps
 * depend on their order.
 */
#include "core/harness/copilot/copilot_workspace_yaml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/harness/copilot/copilot_workspace_title.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::TempDir;
using testing_support::WriteText;

TEST(CopilotWorkspaceYamlTest, Scalars) {
  // Single quotes turn a doubled '' into one, and double quotes turn \" into a quote but leave \n
  // as two characters. A lone quote can't both open and close a text, so it stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'It''s done'", "It's done"},
      {R"("say \"hi\" \n")", R"(say "hi" \n)"},
      {"'x'", "x"},
      {"'", "'"},
      {"plain: text", "plain: text"},
  };
  for (const auto& [raw, value] : cases) EXPECT_EQ(CopilotWorkspaceYaml::Unquote(raw), value) << raw;
}

TEST(CopilotWorkspaceYamlTest, BlockScalars) {
  struct Case {
    std::vector<std::string> lines;  // the first holds the header
    std::string value;
    size_t next_key_line;  // the index after the block
  };
  // The first non-empty line sets the indentation to strip, unless the header gives it. For "
  // a" and "      b", a plain | strips 4 and gives "a\n  b"; |2 strips 2, and as the ends of the
  // value are trimmed, "a\n    b" remains. With > neighbouring lines join with a space, a blank
  // line becomes a line break, and more deeply indented lines keep their own breaks.
  const std::vector<Case> cases = {
      {{"name: |", "  a", "", "    b", "cwd: /w"}, "a\n\n  b", 4},
      {{"name: >", "  one", "  two", "", "  three"}, "one two\nthree", 5},
      {{"name: |2", "    a", "      b"}, "a\n    b", 3},
      {{"name: |", "    a", "      b"}, "a\n  b", 3},
      {{"name: >", "  one", "    more", "  two"}, "one\n  more\ntwo", 4},
      {{"name: >-", "", "  one", "", "", "  two", ""}, "one\n\ntwo", 7},
  };
  for (const Case& c : cases) {
    size_t index = 0;
    const std::string header = c.lines[0].substr(c.lines[0].find(": ") + 2);
    EXPECT_EQ(CopilotWorkspaceYaml::BlockScalar(c.lines, index, header), c.value) << c.lines[0];
    // BlockScalar leaves index on the last line of the block, trailing blank lines included: 3 in
    // the first case, where "cwd" is at 4.
    EXPECT_EQ(index + 1, c.next_key_line) << c.lines[0];
  }
}

TEST(CopilotWorkspaceYamlTest, ReadsKeysAndTheTitleItGives) {
  TempDir dir;
  const std::string yaml = dir / "workspace.yaml";
  WriteText(yaml,
            "id: 1\n"
            "git_root: /repo\n"
            "name: first name\n"
            "  name: >\n"
            "    Fix the\n"
            "    build\n"
            "branch: 'main'\n"
            "repository:\n"
            "created_at: 2026-03-01T10:00:00Z\n"
            "updated_at: not a time\n"
            "user_named: True\n"
            "# comment: here\n");
  const std::optional<CopilotWorkspaceYaml> read = CopilotWorkspaceYaml::TryRead(yaml);
  ASSERT_TRUE(read);
  CopilotWorkspaceYaml expected;
  // There is no cwd key, so git_root fills it. The later name replaces the first, and the empty
  // repository, the unreadable updated_at and the capitalised True leave the result equal to an
  // otherwise default object.
  expected.cwd = "/repo";
  expected.name = "Fix the build";
  expected.branch = "main";
  expected.created_at = json::DateTimeOffset::Parse("2026-03-01T10:00:00Z");
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(CopilotWorkspaceYaml::TryRead(dir / "missing.yaml"), std::nullopt);

  // A name that only repeats the first prompt is no title, unless the
  // person named the session.
  const std::string prompt(60, 'p');
  // The first message is dated an hour before the session started and the second carries an
  // agentId, so both are passed over and the third is the first prompt.
  WriteText(dir / "events.jsonl",
            R"({"type":"session.start","data":{"startTime":"2026-03-01T10:00:00Z"}})" "\n"
            R"({"type":"user.message","timestamp":"2026-03-01T09:00:00Z","data":{"content":"copied"}})" "\n"
            R"({"type":"user.message","agentId":"sub","data":{"content":"a subagent's"}})" "\n"
            R"({"type":"user.message","timestamp":"2026-03-01T10:01:00Z","data":{"content":")" + prompt + "\"}}\n");
  EXPECT_EQ(CopilotWorkspaceTitle::FirstPrompt(dir / "events.jsonl"), prompt);
  // The 60-character prompt cut to 40 characters plus "..." still counts as a repeat, which a
  // plain comparison of the two texts would miss.
  const std::string cut = prompt.substr(0, 40) + "...";
  WriteText(yaml, "name: " + cut + "\n");
  EXPECT_EQ(CopilotWorkspaceTitle(yaml).Read(), std::nullopt);
  WriteText(yaml, "name: " + cut + "\nuser_named: true\n");
  EXPECT_EQ(CopilotWorkspaceTitle(yaml).Read(), (StoreTitle{.title = cut, .kind = HarnessTitleKind::kRename}));
  WriteText(yaml, "name: '  Own title '\n");
  EXPECT_EQ(CopilotWorkspaceTitle(yaml).Read(), (StoreTitle{.title = "Own title", .kind = HarnessTitleKind::kAuto}));
}

}  // namespace
}  // namespace drav
