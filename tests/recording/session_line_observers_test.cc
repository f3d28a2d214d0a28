/*
 * Feeds hand-made transcript lines to the observers and checks what they leave in WatchState and
 * in the log: created pull requests that are pending, and other checkouts that edits reached. Both
 * observers also meet things they have already seen, because the state is what stops a repeat. The
 * pull request adapter is looked up by vendor name and passed in, while the roots sit in the
 * Claude state that WatchState points to.
 */
#include "recording/session_line_observers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/harness/vendor_tables/created_pull_request_adapters.h"
#include "recording/claude/claude_recorder_state.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/recorder_doubles.h"

namespace drav {
namespace {

using testing_support::LineLog;

// A Claude Code tool result that created `number` on o/r; `own_line` prints
// the address on a line of its own (a confirmed creation).
std::string Created(int number, bool own_line) {
  const std::string url = "https://github.com/o/r/pull/" + std::to_string(number);
  // The doubled backslash puts a JSON newline escape into the text, so stdout gets its line break
  // only once the JSON is parsed; a real newline here would split the record in two.
  const std::string out = own_line ? url + "\\n" : "Created " + url + "\\n";
  return R"({"type":"user","timestamp":"2026-12-19T10:00:00Z","toolUseResult":{"stdout":")" + out +
         R"(","stderr":"","gitOperation":{"pr":{"action":"created","url":")" + url + R"("}}}})";
}

std::string Edit(const std::string& path) {
  // The path goes in without escaping, so it must hold no quote or backslash.
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":")" +
         path + R"("}}]}})";
}

TEST(SessionLineObserversTest, ACreatedPullRequestIsPendingOnceAndNeverWhenAlreadyLinked) {
  const ICreatedPullRequestAdapter* adapter = CreatedPullRequestAdapters::For("claude");
  ASSERT_NE(adapter, nullptr);
  WatchState state;
  state.linked_pull_requests.insert({"o", "r", 9});
  LineLog log;
  // Five lines leave two entries: the second 7 repeats the first, 9 is already linked and the last
  // line creates nothing. 8 is kept but gets unconfirmed_at, as its address follows another word
  // on the line.
  for (const std::string& line : {Created(7, true), Created(7, true), Created(8, false), Created(9, true),
                                  std::string(R"({"type":"user","message":{"content":"no pull request"}})")}) {
    SessionLineObservers::ObserveCreatedPullRequest(state, "claude", *adapter, line, &log);
  }
  ASSERT_EQ(state.created_pull_requests.size(), 2u);
  EXPECT_EQ(state.created_pull_requests[0].number, 7);
  EXPECT_FALSE(state.created_pull_requests[0].unconfirmed_at);
  EXPECT_EQ(state.created_pull_requests[1].number, 8);
  EXPECT_TRUE(state.created_pull_requests[1].unconfirmed_at);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Created PR found: https://github.com/o/r/pull/7 (claude)",
                                                   "Created PR found: https://github.com/o/r/pull/8 (claude, unconfirmed)"}));
}

TEST(SessionLineObserversTest, OnlyTheVendorsWhoseTranscriptsAreReadForCreatedPullRequestsHaveAnAdapter) {
  EXPECT_NE(CreatedPullRequestAdapters::For("claude"), nullptr);
  EXPECT_NE(CreatedPullRequestAdapters::For("codex"), nullptr);
  // Names match exactly: neither a capital letter nor a trailing space finds an adapter.
  for (const char* vendor : {"Claude", "cursor", "", "claude "}) {
    EXPECT_EQ(CreatedPullRequestAdapters::For(vendor), nullptr) << vendor;
  }
}

TEST(SessionLineObserversTest, AnEditInAnotherCheckoutAddsItsRootAndLogsTheRootsOnce) {
  testing_support::GitSandbox sandbox;
  const std::filesystem::path own = sandbox.InitRepo("own");
  const std::filesystem::path other = sandbox.InitRepo("other");
  WatchState state;
  Shared<ClaudeRecorderState> claude = MakeShared<ClaudeRecorderState>();
  // The state and the test share one object, so roots added through state can be read through
  // claude.
  state.vendor = claude;
  claude->secondary_roots.emplace(own.string());
  LineLog log;
  SessionLineObservers::ObserveSecondaryRoots(
      state, "claude", {Edit((own / "a.txt").string()), Edit((other / "src" / "b.txt").string())}, log);
  // The first call added other and skipped own; this one edits other again, so it adds no root and
  // logs nothing.
  SessionLineObservers::ObserveSecondaryRoots(state, "claude", {Edit((other / "c.txt").string())}, log);
  EXPECT_EQ(claude->secondary_roots->Roots(), std::vector<std::string>{other.string()});
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Probing secondary checkouts for a PR: " + other.string()});
}

}  // namespace
}  // namespace drav
