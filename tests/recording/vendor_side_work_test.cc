// The recorder's vendor table, row by row: which vendors' main sessions are
// scanned for subagents and as which vendor those are recorded, and what an
// id that names no harness gets.

#include "recording/vendor_side_work.h"

#include <optional>
#include <string>
#include <vector>

#include "core/contracts/vendor_facts.h"
#include "recording/vendor_drain_steps.h"
#include "tests/recording/subagent_scan_fixture.h"
#include "tests/support/vendor_inputs_double.h"

namespace drav {
namespace {

class VendorSideWorkTest : public testing_support::SubagentScanTest {
 protected:
  std::unique_ptr<VendorSideWork> SideWorkOf(const RecordedSource& source) {
    return VendorSideWork::For(
        SideWorkParts{.source = source, .scans = context_, .log = log_, .inputs = vendor_.inputs, .home = home_});
  }

  testing_support::VendorInputsDouble vendor_{config_, clock_, log_};
  std::string home_ = "/nowhere";
};

TEST_F(VendorSideWorkTest, EachVendorsRowGivesItsSubagentListerOrNone) {
  struct Case {
    std::string vendor;
    bool lists = false;
    std::optional<std::string> child_vendor;
  };
  const std::vector<Case> cases{
      {"claude", false, std::nullopt},
      {"codex", true, "codex"},
      {"cursor", false, std::nullopt},
      {"copilot", false, std::nullopt},
      {"gemini", true, "gemini"},
      {"kiro", false, std::nullopt},
      {"pi", false, std::nullopt},
      {"opencode", true, "opencode"},
      {"antigravity", true, std::nullopt},
      {"mistral-vibe", true, "mistral-vibe"},
      {"grok", true, "grok"},
      {"muse", true, "muse"},
      {"no-such-vendor", false, std::nullopt},
  };
  // Every harness is a case above.
  ASSERT_EQ(cases.size(), static_cast<size_t>(kHarnessCount) + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor);
    RecordedSource source{.session_id = "s1", .transcript_path = (root_ / "t.jsonl").string(), .vendor = c.vendor};
    std::unique_ptr<VendorSideWork> side_work = SideWorkOf(source);
    std::optional<Shared<ISubagentLister>> lister = side_work->SubagentLister();
    ASSERT_EQ(lister.has_value(), c.lists);
    if (lister) EXPECT_EQ((*lister)->ChildVendor(), c.child_vendor);
  }
}

TEST_F(VendorSideWorkTest, AnIdThatNamesNoHarnessGetsTheDefaultRules) {
  const VendorRules& rules = VendorDrainSteps::RulesFor("no-such-vendor");
  EXPECT_EQ(rules.idle_ends, VendorRules::IdleEnds::kNever);
  EXPECT_FALSE(rules.sends_from_first_line);
  EXPECT_FALSE(rules.follows_session_repositories);
  // The lookup is by exact id, as the recorder's sources name their vendor.
  EXPECT_EQ(VendorDrainSteps::RulesFor("Claude").idle_ends, VendorRules::IdleEnds::kNever);
  EXPECT_EQ(VendorDrainSteps::RulesFor("claude").idle_ends, VendorRules::IdleEnds::kSubagentsOnly);
}

}  // namespace
}  // namespace drav
