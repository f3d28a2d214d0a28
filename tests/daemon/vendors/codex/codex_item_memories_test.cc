/*
 * Checks the small bounded memories that remember file changes, patch paths and the turns of user
 * messages by item id. Each test feeds observations in a chosen order, goes past the limit and
 * then looks at which items are left. The path tests also fix which patches yield paths and which
 * yield no answer at all.
 */
#include "daemon/vendors/codex/codex_item_memories.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {
namespace codex_item_memories_test {
namespace {

using json::JsonElement;
using Paths = std::optional<std::vector<std::string>>;

// Reports bad JSON as a test failure but still returns an element, because gtest's fatal
// assertions cannot be used in a function that returns a value.
JsonElement Json(std::string_view text) {
  auto parsed = json::ParseElement(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : JsonElement();
}

TEST(CodexFileChangesTest, KeepsTheSixteenNewestItemsByFirstSight) {
  CodexFileChanges changes;
  // Ids item0 to item16 make 17, one over the limit, so exactly one is dropped. Item0 is observed
  // again after item1; had that made it younger, item1 would be the one missing.
  for (int i = 0; i < 17; ++i) {
    changes.Observe("item" + std::to_string(i), Json(R"([{"path":"f)" + std::to_string(i) + R"("}])"));
    // A second observation replaces the value without making the id younger.
    if (i == 1) changes.Observe("item0", Json(R"({"any":"value"})"));
  }
  EXPECT_EQ(changes.Of("item0"), std::nullopt);
  ASSERT_TRUE(changes.Of("item1").has_value());
  EXPECT_EQ(changes.Of("item1")->text(), R"([{"path":"f1"}])");
  EXPECT_EQ(changes.Of("item16")->text(), R"([{"path":"f16"}])");
  EXPECT_EQ(changes.Of("ITEM1"), std::nullopt);
}

TEST(CodexPatchPathsTest, PathsOfAPatch) {
  struct Case {
    const char* changes;
    Paths paths;
  };
  // An empty or missing path voids the whole patch, but an empty move_path is kept as a path. A
  // null move_path counts as absent, a number voids the patch, and a kind that is not an object is
  // ignored. An empty array gives an empty list, which differs from no answer.
  const std::vector<Case> cases = {
      {R"([{"path":"a.txt","kind":{"type":"add"}},{"path":"a.txt","kind":{"type":"update","move_path":"b.txt"}}])",
       std::vector<std::string>{"a.txt", "a.txt", "b.txt"}},
      {R"([{"path":"a"},{"path":""},{"path":"c"}])", std::nullopt},
      {R"([{"path":"a"},{"diff":"+"}])", std::nullopt},
      {R"([{"path":"a","kind":{"move_path":null}}])", std::vector<std::string>{"a"}},
      {R"([{"path":"a","kind":{"move_path":7}}])", std::nullopt},
      {R"([{"path":"a","kind":{"move_path":""}}])", std::vector<std::string>{"a", ""}},
      {R"([{"path":"a","kind":"update"}])", std::vector<std::string>{"a"}},
      {R"([])", std::vector<std::string>{}},
      {R"({"path":"a"})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CodexPatchPaths::PathsOf(Json(c.changes)), c.paths) << c.changes;
}

TEST(CodexPatchPathsTest, KeepsDistinctPathsOfTheSixtyFourNewestItems) {
  CodexPatchPaths paths;
  paths.Observe("rename",
                Json(R"([{"path":"a.txt"},{"path":"a.txt","kind":{"move_path":"b.txt"}},{"path":"/abs/../c"}])"));
  // Repeats collapse to their first place, and "/abs/../c" is kept as written, not normalised.
  EXPECT_EQ(paths.TryPaths("rename"), (Paths{{"a.txt", "b.txt", "/abs/../c"}}));
  paths.Observe("pathless", Json(R"([{"path":"x"},{"path":""}])"));
  EXPECT_EQ(paths.TryPaths("pathless"), std::nullopt);
  paths.Observe("not-array", Json(R"("a.txt")"));
  EXPECT_EQ(paths.TryPaths("not-array"), std::nullopt);
  EXPECT_EQ(paths.TryPaths("never-seen"), std::nullopt);
  // Together with "rename" these make exactly 64, which would still fit. That "rename" is gone
  // shows that observed items without usable paths take up room too.
  for (int i = 0; i < 63; ++i) paths.Observe("more" + std::to_string(i), Json(R"([{"path":"m"}])"));
  EXPECT_EQ(paths.TryPaths("rename"), std::nullopt);
  EXPECT_EQ(paths.TryPaths("more62"), (Paths{{"m"}}));
}

TEST(CodexEnvelopeTurnsTest, KeepsTheFirstTurnOfRecentUserMessages) {
  auto envelope = [](const char* kind, std::optional<std::string> item, std::optional<std::string> turn,
                     bool ephemeral = false) {
    AcpEventEnvelope made;
    made.kind = kind;
    made.item_id = std::move(item);
    made.turn_id = std::move(turn);
    made.ephemeral = ephemeral;
    return made;
  };
  CodexEnvelopeTurns turns;
  turns.Observe(envelope("user_message", "u1", std::nullopt));
  turns.Observe(envelope("user_message", "u1", "t1"));
  turns.Observe(envelope("user_message", "u2", "t2", /*ephemeral=*/true));
  turns.Observe(envelope("assistant_text", "a1", "t1"));
  turns.Observe(envelope("user_message", "", "t3"));
  turns.Observe(envelope("user_message", std::nullopt, "t3"));
  turns.Observe(envelope("user_message", "u3", "t3"));
  // The later "t1" does not fill in the turn missing from u1's first observation. The ephemeral
  // message, the assistant text and the messages with an empty or absent item id leave no trace.
  EXPECT_EQ(turns.Recent(), (std::vector<CodexTurnPair>{{"u1", std::nullopt}, {"u3", "t3"}}));
  // Two remembered messages plus fifteen make 17, so u1 drops out and u3 becomes the oldest, at
  // the front.
  for (int i = 0; i < 15; ++i) turns.Observe(envelope("user_message", "n" + std::to_string(i), "t"));
  const std::vector<CodexTurnPair> recent = turns.Recent();
  ASSERT_EQ(recent.size(), 16u);
  EXPECT_EQ(recent.front().item_id, "u3");
  EXPECT_EQ(recent.back().item_id, "n14");
}

}  // namespace
}  // namespace codex_item_memories_test
}  // namespace drav
