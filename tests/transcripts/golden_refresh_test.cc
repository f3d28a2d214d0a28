// The refresh of checked-in golden files: only the goldens it is asked for,
// and only when their text no longer says the same.

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/golden_file.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using testing_support::GoldenRefreshAsked;
using testing_support::RefreshGolden;
using testing_support::SameLines;

// The refresh value is matched as a comma-separated list of names against the golden's file name
// without its extension. "rollout" and "session,rollout" therefore ask for rollout.golden, while
// the fragment "roll" and the full "rollout.golden" do not. "1" asks whatever the name, and a
// null, an empty value or a lone comma asks for nothing.
TEST(GoldenRefreshTest, TheRefreshNamesTheGoldensItAsksFor) {
  struct Case {
    const char* refresh;
    const char* path;
    bool asked;
  };
  const Case cases[] = {
      {nullptr, "fixtures/codex/rollout.golden", false},
      {"1", "fixtures/codex/rollout.golden", true},
      {"rollout", "fixtures/codex/rollout.golden", true},
      {"session,rollout", "fixtures/codex/rollout.golden", true},
      {"turns_patch_search_compaction", "fixtures/codex/rollout.golden", false},
      {"turns_patch_search_compaction", "fixtures/codex/recorded/turns_patch_search_compaction.golden", true},
      {"roll", "fixtures/codex/rollout.golden", false},
      {"rollout.golden", "fixtures/codex/rollout.golden", false},
      {"", "fixtures/codex/rollout.golden", false},
      {",", "fixtures/codex/rollout.golden", false},
  };
  for (const Case& c : cases) {
    // The unset case holds a null pointer, which must not be streamed as a C string, so the
    // message puts "(unset)" in its place.
    EXPECT_EQ(GoldenRefreshAsked(c.refresh, c.path), c.asked) << (c.refresh ? c.refresh : "(unset)") << " " << c.path;
  }
}

// The text before the JSON has to match exactly, so "2 Text" and "2 Call" differ even with equal
// objects. Member order is ignored at every depth shown, but array order counts: [2,3] is not
// [3,2]. Lines without a complete JSON tail still equal themselves.
TEST(GoldenRefreshTest, DumpLinesCompareTheirJsonTailAsAValue) {
  struct Case {
    const char* golden;
    const char* fresh;
    bool same;
  };
  const Case cases[] = {
      {R"(2 Text {"a":1,"b":[2,3]})", R"(2 Text {"b":[2,3],"a":1})", true},
      {R"(  payload {"a":{"x":1,"y":2}})", R"(  payload {"a":{"y":2,"x":1}})", true},
      {R"(2 Text {"a":1})", R"(2 Call {"a":1})", false},
      {R"(2 Text {"a":1})", R"(2 Text {"a":2})", false},
      {R"(2 Text {"b":[2,3]})", R"(2 Text {"b":[3,2]})", false},
      {R"(2 Text {"a":1})", R"(2 Text {"a":1} and more)", false},
      {"3 rejected empty line", "3 rejected empty line", true},
      {"3 rejected empty line", "3 rejected not JSON", false},
      {"4 Text {unfinished", "4 Text {unfinished", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing_support::SameTextThenJson(c.golden, c.fresh), c.same) << c.golden << " | " << c.fresh;
  }
}

class GoldenRefreshFileTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Copied into a string because the pointer from getenv may stop being valid once a test calls
    // setenv.
    if (const char* value = std::getenv("DRAV_UPDATE_GOLDEN")) saved_ = value;
  }
  void TearDown() override {
    // An unset variable and one set to empty text are different states; the optional keeps them
    // apart so that each is put back as it was.
    if (saved_) {
      ::setenv("DRAV_UPDATE_GOLDEN", saved_->c_str(), 1);
    } else {
      ::unsetenv("DRAV_UPDATE_GOLDEN");
    }
    ScratchDirTest::TearDown();
  }

  // A file that is missing or empty reads as "", so callers that care about existence need
  // expected text that is not empty.
  std::string Read(const std::filesystem::path& path) const {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }

  std::optional<std::string> saved_;
};

// Lines of JSON objects that say the same whatever their members' order.
bool SameJsonLines(std::string_view golden, std::string_view fresh) {
  return SameLines(golden, fresh, testing_support::SameTextThenJson);
}

TEST_F(GoldenRefreshFileTest, OnlyAGoldenAskedForAndChangedIsRewritten) {
  const std::string checked_in = "{\"a\":1,\"b\":[2,3]}\n{\"c\":null}\n";
  struct Case {
    const char* label;
    std::optional<std::string> refresh;
    std::string fresh;
    bool rewritten;
  };
  const Case cases[] = {
      {"not asked for", std::nullopt, "{\"a\":9}\n", false},
      {"another golden asked for", "other", "{\"a\":9}\n", false},
      // The same values in another member order: left byte for byte.
      {"reordered", "1", "{\"b\":[2,3],\"a\":1}\n{\"c\":null}\n", false},
      {"reordered, asked by name", "golden", "{\"b\":[2,3],\"a\":1}\n{\"c\":null}\n", false},
      {"changed value", "1", "{\"a\":1,\"b\":[3,2]}\n{\"c\":null}\n", true},
      {"line added", "golden", checked_in + "{\"d\":0}\n", true},
      {"line dropped", "golden", "{\"a\":1,\"b\":[2,3]}\n", true},
  };
  const std::filesystem::path path = root_ / "golden.golden";
  for (const Case& c : cases) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // refresh reads it. Writing it again for each case undoes the rewrite of the case before.
    std::ofstream(path, std::ios::trunc) << checked_in;
    if (c.refresh) {
      ::setenv("DRAV_UPDATE_GOLDEN", c.refresh->c_str(), 1);
    } else {
      ::unsetenv("DRAV_UPDATE_GOLDEN");
    }
    EXPECT_EQ(RefreshGolden(path, c.fresh, SameJsonLines), c.rewritten) << c.label;
    // Comparing bytes, not values, is what shows that a reordered golden was left alone.
    EXPECT_EQ(Read(path), c.rewritten ? c.fresh : checked_in) << c.label;
  }
  // A golden not written yet is made when asked for.
  const std::filesystem::path missing = root_ / "new.golden";
  ::setenv("DRAV_UPDATE_GOLDEN", "new", 1);
  // With no old text to compare, being asked for is enough for a write.
  EXPECT_TRUE(RefreshGolden(missing, checked_in, SameJsonLines));
  EXPECT_EQ(Read(missing), checked_in);
}

}  // namespace
}  // namespace drav
