#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/repo/repo_evidence_paths.h"
#include "core/repo/repo_evidence_scanner.h"
#include "core/repo/secondary_repo_roots.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/git_sandbox.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using Kind = RepoEvidenceKind;
using testing_support::AwaitInTest;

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

// Answers each root from a table and counts the questions.
class TableResolver final : public IRepositoryResolver {
 public:
  boost::asio::awaitable<std::optional<RepositoryPayload>> ResolveAsync(std::string root) override {
    ++asked[root];
    auto found = answers.find(root);
    co_return found == answers.end() ? std::nullopt : found->second;
  }
  std::map<std::string, std::optional<RepositoryPayload>> answers;
  std::map<std::string, int> asked;
};

RepositoryPayload Named(std::string owner, std::optional<std::string> name) {
  RepositoryPayload repository;
  repository.owner = std::move(owner);
  repository.repo_name = std::move(name);
  return repository;
}

// Changes settle at once, the first complete read waits for the end of the
// transcript, and each root is resolved once whatever it answered.
TEST(RepoEvidenceScannerTest, AChangedFileSettlesTheRepositoryAndAReadOneOnlyAtTheEnd) {
  testing_support::GitSandbox sandbox;
  const std::string a = sandbox.InitRepo("a").string();
  const std::string b = sandbox.InitRepo("b").string();
  const std::string unnamed = sandbox.InitRepo("unnamed").string();
  const std::string failing = sandbox.InitRepo("failing").string();
  const std::string plain = (sandbox.root() / "plain").string();
  fs::create_directories(plain);
  const auto read = [](const std::string& root) { return std::vector<std::string>{"Read", "file_path", root + "/x"}; };
  const auto edit = [](const std::string& root) {
    return std::vector<std::string>{"Edit", "file_path", root + "/src/y"};
  };
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    bool final_pass;
    std::optional<std::string> settled_root;
  };
  const std::vector<Case> cases{
      {"a read then a change on one line", {ToolCalls({read(a), edit(b)})}, false, b},
      {"reads then a later change", {ToolCalls({read(a)}), ToolCalls({edit(b)})}, false, b},
      {"only reads, at the end", {ToolCalls({read(a)}), ToolCalls({read(b)})}, true, a},
      {"only reads, before the end", {ToolCalls({read(a)})}, false, std::nullopt},
      {"a repository without a name never counts", {ToolCalls({edit(unnamed), read(unnamed)})}, true, std::nullopt},
      {"a failed resolution is not asked again",
       {ToolCalls({edit(failing)}), ToolCalls({edit(failing)}), ToolCalls({edit(a)})},
       false,
       a},
      {"a directory outside any checkout", {ToolCalls({edit(plain)})}, true, std::nullopt},
      {"a relative path", {ToolCalls({{"Edit", "file_path", "src/y"}})}, true, std::nullopt},
  };
  boost::asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableResolver resolver;
    resolver.answers = {{a, Named("o", "a")}, {b, Named("o", "b")}, {unnamed, Named("o", std::nullopt)}};
    RepoEvidenceScanner scanner(resolver);
    std::optional<RepositoryPayload> settled;
    for (const std::string& line : c.lines) {
      std::optional<std::optional<RepositoryPayload>> answer = AwaitInTest(io, scanner.OnLineAsync("claude", line));
      ASSERT_TRUE(answer);
      if (*answer) settled = *answer;
    }
    if (c.final_pass && !settled) settled = scanner.PromoteReadFallback();
    EXPECT_EQ(scanner.Root(), c.settled_root);
    EXPECT_EQ(scanner.Done(), c.settled_root.has_value());
    EXPECT_EQ(settled.has_value(), c.settled_root.has_value());
    for (const auto& [root, count] : resolver.asked) EXPECT_EQ(count, 1) << root;
    // Settled, it reads nothing more.
    const size_t before = resolver.asked.size();
    (void)AwaitInTest(io, scanner.OnLineAsync("claude", ToolCalls({edit(failing), edit(unnamed)})));
    if (scanner.Done()) EXPECT_EQ(resolver.asked.size(), before);
  }
}

TEST(RepoEvidenceScannerTest, OnlyClaudeCodeLinesAreRead) {
  testing_support::GitSandbox sandbox;
  const std::string a = sandbox.InitRepo("a").string();
  TableResolver resolver;
  resolver.answers = {{a, Named("o", "a")}};
  RepoEvidenceScanner scanner(resolver);
  boost::asio::io_context io;
  const std::string line = ToolCalls({{"Write", "file_path", a + "/f"}});
  const std::optional<std::optional<RepositoryPayload>> codex = AwaitInTest(io, scanner.OnLineAsync("codex", line));
  ASSERT_TRUE(codex);
  EXPECT_FALSE(*codex);
  EXPECT_TRUE(resolver.asked.empty());
  const std::optional<std::optional<RepositoryPayload>> claude = AwaitInTest(io, scanner.OnLineAsync("claude", line));
  ASSERT_TRUE(claude);
  EXPECT_TRUE(*claude);
}

}  // namespace
}  // namespace drav
