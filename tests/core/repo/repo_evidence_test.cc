#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/repo/repo_evidence_paths.h"
#include "core/repo/secondary_repo_roots.h"
#include "tests/support/git_sandbox.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using Kind = RepoEvidenceKind;

// An assistant line whose content holds one tool call per (tool, member,
// path).
std::string ToolCalls(const std::vector<std::vector<std::string>>& calls, bool top_level = false) {
  std::string content = "[";
  for (const auto& call : calls) {
    if (content.size() > 1) content += ",";
    content += R"({"type":"tool_use","id":"t","name":")" + call[0] + R"(","input":{")" + call[1] + R"(":")" + call[2] +
               R"("}})";
  }
  content += "]";
  if (top_level) return R"({"type":"assistant","content":)" + content + "}";
  return R"({"type":"assistant","message":{"role":"assistant","content":)" + content + "}}";
}

TEST(RepoEvidencePathsTest, ToolCallsNameTheFilesTheyChangeOrRead) {
  struct Case {
    std::string name;
    std::string line;
    std::vector<RepoEvidencePath> expected;
  };
  const Case cases[] = {
      {"each tool its member and kind",
       ToolCalls({{"Edit", "file_path", "/r/a.cc"},
                  {"MultiEdit", "file_path", "/r/b.cc"},
                  {"Write", "file_path", "/r/c.cc"},
                  {"NotebookEdit", "notebook_path", "/r/n.ipynb"},
                  {"Read", "file_path", "/r/d.cc"},
                  {"Glob", "path", "/r/src"},
                  {"Grep", "path", "/r/lib"}}),
       {{"/r/a.cc", Kind::kMutation},
        {"/r/b.cc", Kind::kMutation},
        {"/r/c.cc", Kind::kMutation},
        {"/r/n.ipynb", Kind::kMutation},
        {"/r/d.cc", Kind::kRead},
        {"/r/src", Kind::kRead},
        {"/r/lib", Kind::kRead}}},
      {"a top-level content list", ToolCalls({{"Write", "file_path", "/r/c.cc"}}, true), {{"/r/c.cc", Kind::kMutation}}},
      {"relative paths, other tools, other members and names in another case give nothing",
       ToolCalls({{"Edit", "file_path", "src/a.cc"},
                  {"Bash", "command", "/bin/rm"},
                  {"Edit", "path", "/r/a.cc"},
                  {"edit", "file_path", "/r/a.cc"},
                  {"Write", "file_path", R"(C:\\w\\x.cc)"}}),
       {{"C:\\w\\x.cc", Kind::kMutation}}},
      {"a line that is not the assistant's", R"({"type":"user","message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":"/r/a.cc"}}]}})", {}},
      {"an input that is no object is passed over",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":"/r/x"},)"
       R"({"type":"tool_use","name":"Edit","input":{"file_path":"/r/y"}}]}})",
       {{"/r/y", Kind::kMutation}}},
      {"not JSON", R"({"type":"assistant","message":{"content":[)", {}},
      {"no content list", R"({"type":"assistant","message":{"content":"text"}})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RepoEvidencePaths::ExtractClaudePaths(c.line), c.expected) << c.name;
  }

  // A line cut off anywhere names no file.
  const std::string whole = cases[0].line;
  for (size_t length = 0; length < whole.size(); ++length) {
    ASSERT_TRUE(RepoEvidencePaths::ExtractClaudePaths(whole.substr(0, length)).empty()) << whole.substr(0, length);
  }

  struct PathCase {
    std::string path;
    bool absolute;
  };
  const PathCase paths[] = {{"/x", true},   {"\\\\srv\\share", true}, {"C:\\x", true}, {"c:/x", true},
                            {"C:", false},  {"C:x", false},           {"\\x", false},  {"x/y", false},
                            {"", false},    {"1:/x", false}};
  for (const PathCase& c : paths) EXPECT_EQ(RepoEvidencePaths::IsLexicallyAbsolute(c.path), c.absolute) << c.path;
}

TEST(SecondaryRepoRootsTest, ChangedFilesInOtherCheckoutsAddTheirRootsUntilFull) {
  testing_support::GitSandbox sandbox;
  const fs::path own = sandbox.InitRepo("own");
  const fs::path a = sandbox.InitRepo("a");
  const fs::path b = sandbox.InitRepo("b");
  const fs::path c = sandbox.InitRepo("c");
  const fs::path plain = sandbox.root() / "plain";
  fs::create_directories(plain);
  const std::string in_a = (a / "src/x.cc").string();

  SecondaryRepoRoots roots(own.string(), 2);
  // Reads, the session's own checkout, a directory outside any repository
  // and other vendors add nothing.
  roots.OnLine("claude", ToolCalls({{"Read", "file_path", (b / "x.cc").string()},
                                    {"Edit", "file_path", (own / "x.cc").string()},
                                    {"Edit", "file_path", (plain / "x.cc").string()}}));
  roots.OnLine("codex", ToolCalls({{"Edit", "file_path", in_a}}));
  roots.OnLine("Claude", ToolCalls({{"Edit", "file_path", in_a}}));
  EXPECT_TRUE(roots.Roots().empty());

  roots.OnLine("claude", ToolCalls({{"Edit", "file_path", in_a}, {"Write", "file_path", in_a}}));
  EXPECT_EQ(roots.Roots(), std::vector<std::string>{a.string()});
  EXPECT_FALSE(roots.IsFull());
  roots.OnLine("claude", ToolCalls({{"Write", "file_path", (b / "y.cc").string()},
                                    {"Write", "file_path", (c / "z.cc").string()}}));
  EXPECT_EQ(roots.Roots(), (std::vector<std::string>{a.string(), b.string()}));
  EXPECT_TRUE(roots.IsFull());
}

}  // namespace
}  // namespace drav
