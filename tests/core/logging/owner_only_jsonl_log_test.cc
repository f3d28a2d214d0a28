#include "core/logging/owner_only_jsonl_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/captured_log.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

std::string ReadLog(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t Mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class OwnerOnlyJsonlLogTest : public testing_support::ScratchDirTest {};

TEST_F(OwnerOnlyJsonlLogTest, AppendsOwnerOnlyLinesAndRollsOnceBeforeTheLimit) {
  const auto state = root_ / "state" / "box";
  OwnerOnlyJsonlLog log((state / "consent-decisions.jsonl").string(), Logger("test"), /*limit=*/20);
  log.Append(R"({"n":1})", "a1");  // 8 bytes with its line feed
  log.Append(R"({"n":2})", "a2");  // 16
  EXPECT_EQ(ReadLog(state / "consent-decisions.jsonl"), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(Mode(state), 0700u);
  EXPECT_EQ(Mode(state / "consent-decisions.jsonl"), 0600u);

  log.Append(R"({"n":3})", "a3");  // 24 would pass 20: moved aside first
  EXPECT_EQ(ReadLog(state / "consent-decisions.jsonl.1"), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(ReadLog(state / "consent-decisions.jsonl"), "{\"n\":3}\n");
  log.Append(R"({"n":4})", "a4");
  log.Append(R"({"n":5})", "a5");  // the older generation is replaced
  EXPECT_EQ(ReadLog(state / "consent-decisions.jsonl.1"), "{\"n\":3}\n{\"n\":4}\n");
  EXPECT_EQ(ReadLog(state / "consent-decisions.jsonl"), "{\"n\":5}\n");
  EXPECT_FALSE(std::filesystem::exists(state / "consent-decisions.jsonl.2"));
}

// Reaching the limit exactly keeps the file; a line over the limit on its
// own is written alone into a fresh file, and an empty file is never moved
// over the older generation.
TEST_F(OwnerOnlyJsonlLogTest, TheLimitIsInclusiveAndAnOversizedLineStaysWhole) {
  const auto path = root_ / "log.jsonl";
  OwnerOnlyJsonlLog log(path.string(), Logger("test"), /*limit=*/16);
  log.Append(R"({"n":1})", "a");
  log.Append(R"({"n":2})", "a");  // exactly 16
  EXPECT_EQ(ReadLog(path), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_FALSE(std::filesystem::exists(root_ / "log.jsonl.1"));

  const std::string big = R"({"text":"more than sixteen bytes"})";
  log.Append(big, "a");
  EXPECT_EQ(ReadLog(root_ / "log.jsonl.1"), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(ReadLog(path), big + "\n");
  log.Append(R"({"n":3})", "a");
  EXPECT_EQ(ReadLog(root_ / "log.jsonl.1"), big + "\n");
  EXPECT_EQ(ReadLog(path), "{\"n\":3}\n");

  // An empty file (the daemon stopped after a roll, or someone emptied it)
  // takes an oversized line without losing the older generation.
  std::ofstream(path, std::ios::trunc).flush();
  log.Append(big, "a");
  EXPECT_EQ(ReadLog(root_ / "log.jsonl.1"), big + "\n");
  EXPECT_EQ(ReadLog(path), big + "\n");
}

TEST_F(OwnerOnlyJsonlLogTest, AFailedAppendIsLoggedWithItsSubjectAndDropped) {
  testing_support::CapturedLog captured;
  std::ofstream(root_ / "state") << "a file where the directory should be";
  OwnerOnlyJsonlLog log((root_ / "state" / "permission-decisions.jsonl").string(), Logger("test"));
  log.Append("{}", "agent-9");
  EXPECT_TRUE(captured.Contains("Failed to append audit record for agent-9"));
  // The next append tries the directory again.
  std::filesystem::remove(root_ / "state");
  log.Append("{}", "agent-9");
  EXPECT_EQ(ReadLog(root_ / "state" / "permission-decisions.jsonl"), "{}\n");
  EXPECT_EQ(Mode(root_ / "state"), 0700u);
}

TEST_F(OwnerOnlyJsonlLogTest, ConcurrentAppendsGiveWholeLines) {
  OwnerOnlyJsonlLog log((root_ / "log.jsonl").string(), Logger("test"));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Append("{\"writer\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}", "x");
    });
  }
  for (auto& w : writers) w.join();
  std::istringstream lines(ReadLog(root_ / "log.jsonl"));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(line.starts_with("{\"writer\":") && line.ends_with("}")) << line;
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace drav
