// Pid record files on disk: the golden form, and every check a damaged file
// can fail, with the check named and the warning to log.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/contracts/agent_pid_record.h"
#include "core/fs/atomic_write.h"
#include "core/fs/shared_read.h"
#include "tests/support/contract_fixtures.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::ContractFixture;
using testing_support::GuidOf;
using testing_support::ReadsAndWritesBack;

using testing_support::TempDir;


Result<AgentPidRecord> ReadFile(const std::string& path) {
  auto text = SharedFileText::ReadAllTextShared(path);
  if (!text) return text.error();
  return ReadAgentPidRecord(*text, path);
}

TEST(AgentPidRecordTest, GoldenFileReadsValidAndWritesBackByteForByte) {
  TempDir dir;
  const std::string path = dir / "a1.json";
  const std::string golden = ContractFixture("agent_pid_record.context.json");
  ASSERT_TRUE(WriteFileAtomic(path, golden));
  auto record = ReadFile(path);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->agent_id, "agent-1");
  EXPECT_EQ(record->start_identity, "boot-1:98765");
  EXPECT_EQ(record->identity_kind, PidIdentityKind::kPresent);
  EXPECT_EQ(record->spawned_at.offset_minutes, 0);
  EXPECT_EQ(json::Write(*record).value(), golden);
}

TEST(AgentPidRecordTest, DamagedFilesNameTheFailedCheckAndTheWarning) {
  TempDir dir;
  auto record = [](std::string_view start_identity, std::string_view kind) {
    return std::string(R"({"agent_id":"a","pid":7,"start_identity":)") + std::string(start_identity) +
           R"(,"identity_kind":)" + std::string(kind) + "}";
  };
  struct Case {
    std::string text;
    std::string_view code;  // empty: valid
    std::string_view warning_tail;
  };
  const Case cases[] = {
      {"null", "unparseable", "unparseable record"},
      {"[]", "unparseable", "unparseable record"},
      {"not json", "unparseable", "unparseable record"},
      {R"({"agent_id":"a","pid":"7"})", "unparseable", "unparseable record"},
      {"{}", "no_agent_id", "has no agent id"},
      {R"({"agent_id":null,"start_identity":"t"})", "no_agent_id", "has no agent id"},
      {R"({"agent_id":"a"})", "null_start_identity", "has a null start_identity"},
      {record("null", "0"), "null_start_identity", "has a null start_identity"},
      {record(R"("t")", "5"), "unknown_identity_kind", "has an unknown identity_kind (5)"},
      {record(R"("")", "-1"), "unknown_identity_kind", "has an unknown identity_kind (-1)"},
      {record(R"("")", R"("Present")"), "inconsistent_identity",
       "inconsistent identity_kind/start_identity combination (Present, token length 0)"},
      {record(R"("tok")", R"("identityunavailable")"), "inconsistent_identity",
       "inconsistent identity_kind/start_identity combination (IdentityUnavailable, token length 3)"},
      {record(R"("tok")", R"("present")"), "", ""},
      {record(R"("tok")", "0"), "", ""},
      {record(R"("")", R"("IDENTITYUNAVAILABLE")"), "", ""},
      {record(R"("")", "1"), "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir / ("r" + std::to_string(n++) + ".json");
    ASSERT_TRUE(WriteFileAtomic(path, c.text));
    auto read = ReadFile(path);
    if (c.code.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error().message;
      continue;
    }
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().code, c.code) << c.text;
    EXPECT_EQ(read.error().subject, path);
    EXPECT_NE(read.error().message.find(std::string(c.warning_tail)), std::string::npos) << read.error().message;
    EXPECT_TRUE(read.error().message.starts_with("AgentPidRecordStore: ")) << read.error().message;
    EXPECT_NE(read.error().message.find(path + (c.code == "unparseable" ? "; quarantining as .corrupt" : " has")),
              std::string::npos)
        << read.error().message;
  }
}

TEST(AgentPidRecordTest, NullAndEmptyStartIdentityStayApart) {
  AgentPidRecord empty{.agent_id = "a", .start_identity = "", .identity_kind = PidIdentityKind::kIdentityUnavailable};
  const std::string text = json::Write(empty).value();
  EXPECT_NE(text.find(R"("start_identity":"","identity_kind":"IdentityUnavailable")"), std::string::npos) << text;
  EXPECT_EQ(json::Read<AgentPidRecord>(text).value().start_identity, std::string());
  EXPECT_FALSE(empty.Validate("p"));
  empty.start_identity.reset();
  EXPECT_EQ(empty.Validate("p").value().code, "null_start_identity");
}

}  // namespace
}  // namespace drav
