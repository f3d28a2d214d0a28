#include "transcripts/gemini/gemini_subagent_discovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class GeminiSubagentDiscoveryTest : public testing_support::ScratchDirTest {
 protected:
  std::string WriteLog(const std::vector<std::string>& lines, const std::string& name = "session-1.jsonl") {
    const fs::path path = root_ / "chats" / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path);
    for (const std::string& line : lines) out << line << "\n";
    return path.string();
  }
};

TEST_F(GeminiSubagentDiscoveryTest, TheParentSessionIdIsTheFirstNonBlankLines) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {{"", "  ", R"({"sessionId":"S","startTime":"x"})"}, "S"},
      {{R"({"kind":"main"})", R"({"sessionId":"S"})"}, std::nullopt},
      {{R"({"sessionId":7})"}, std::nullopt},
      {{"not json", R"({"sessionId":"S"})"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(GeminiSubagentDiscovery::ReadParentSessionId(WriteLog(c.lines)), c.id);
  EXPECT_EQ(GeminiSubagentDiscovery::ReadParentSessionId((root_ / "missing.jsonl").string()), std::nullopt);
}

TEST_F(GeminiSubagentDiscoveryTest, ChildLogsAreTheJsonlFilesDirectlyInTheSessionsFolder) {
  const std::string parent = WriteLog({R"({"sessionId":"S"})"});
  EXPECT_TRUE(GeminiSubagentDiscovery::EnumerateSubagentFiles(parent)->empty());  // no folder yet
  const fs::path folder = root_ / "chats" / "S";
  fs::create_directories(folder / "deeper");
  std::ofstream(folder / "a.jsonl") << "{}\n";
  std::ofstream(folder / "notes.txt") << "x\n";
  std::ofstream(folder / "deeper" / "b.jsonl") << "{}\n";
  auto files = GeminiSubagentDiscovery::EnumerateSubagentFiles(parent);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, std::vector<std::string>{(folder / "a.jsonl").string()});

  // A session id that is no plain name never becomes a path.
  fs::create_directories(root_ / "escape");
  std::ofstream(root_ / "escape" / "c.jsonl") << "{}\n";
  for (const std::string& id : {"../escape", "..", "/tmp", ""}) {
    const std::string log = WriteLog({R"({"sessionId":")" + id + "\"}"}, "other.jsonl");
    auto listed = GeminiSubagentDiscovery::EnumerateSubagentFiles(log);
    ASSERT_TRUE(listed) << id;
    EXPECT_TRUE(listed->empty()) << id;
  }
}

TEST_F(GeminiSubagentDiscoveryTest, AgentTypesComeFromInvokeAgentCallsUpToTheFirstBadLine) {
  const std::string call_a = R"({"id":"1","name":"invoke_agent","agentId":"A","args":{"agent_name":"first"}})";
  const std::string call_a_again = R"({"id":"2","name":"invoke_agent","agentId":"A","args":{"agent_name":"second"}})";
  const std::vector<std::string> lines = {
      R"({"sessionId":"S"})",
      R"({"type":"gemini","toolCalls":[)" + call_a +
          R"(,{"name":"invoke_agent","agentId":"",)"
          R"("args":{"agent_name":"empty-id"}},{"name":"read_file","agentId":"R","args":{"agent_name":"x"}},)"
          R"({"name":"invoke_agent","agentId":"N","args":{"agent_name":""}}]})",
      R"({"type":"user","toolCalls":[{"name":"invoke_agent","agentId":"U","args":{"agent_name":"user"}}]})",
      R"({"type":"gemini","toolCalls":[)" + call_a_again + "]}",
      "{broken",
      R"({"type":"gemini","toolCalls":[{"name":"invoke_agent","agentId":"Late","args":{"agent_name":"late"}}]})",
  };
  const std::map<std::string, std::string> types = GeminiSubagentDiscovery::ResolveAgentTypes(WriteLog(lines));
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"", "empty-id"}, {"A", "second"}}));
  EXPECT_TRUE(GeminiSubagentDiscovery::ResolveAgentTypes((root_ / "missing").string()).empty());
}

}  // namespace
}  // namespace drav
