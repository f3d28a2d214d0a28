#include "core/harness/vendor_account.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/codec.h"

namespace drav::vendor_account_wire {

// An account's vendor member alone, as the registry writes and reads it.
struct VendorOnly {
  HarnessId vendor = HarnessId::kClaude;
  static constexpr auto kJson = json::Record("VendorOnly", json::Member("vendor", &VendorOnly::vendor));
};

}  // namespace drav::vendor_account_wire

DRAV_JSON_INSTANTIATE(drav::vendor_account_wire::VendorOnly)

namespace drav::vendor_account_wire {
namespace {

// The account registry names each vendor by these words: a file written by
// an older daemon or by the command-line tool must still read, so none of
// them may change, and they are read only exactly as written.
TEST(VendorAccountTest, EachHarnessHasItsOwnWireName) {
  struct Case {
    HarnessId harness;
    std::string_view wire;
  };
  const Case cases[] = {
      {HarnessId::kClaude, "Claude"},
      {HarnessId::kCodex, "Codex"},
      {HarnessId::kCursor, "Cursor"},
      {HarnessId::kCopilot, "Copilot"},
      {HarnessId::kGemini, "Gemini"},
      {HarnessId::kKiro, "Kiro"},
      {HarnessId::kPi, "Pi"},
      {HarnessId::kOpenCode, "OpenCode"},
      {HarnessId::kAntigravity, "Antigravity"},
      {HarnessId::kMistralVibe, "MistralVibe"},
      {HarnessId::kGrok, "Grok"},
      {HarnessId::kMuse, "Muse"},
  };
  ASSERT_EQ(std::size(cases), static_cast<size_t>(kHarnessCount));
  for (const Case& c : cases) {
    const std::string text = R"({"vendor":")" + std::string(c.wire) + R"("})";
    Result<std::string> written = json::Write(VendorOnly{.vendor = c.harness});
    ASSERT_TRUE(written) << c.wire;
    EXPECT_EQ(*written, text);
    Result<VendorOnly> read = json::Read<VendorOnly>(text);
    ASSERT_TRUE(read) << c.wire;
    EXPECT_EQ(read->vendor, c.harness) << c.wire;
  }
  for (std::string_view other : {"claude", "OPENCODE", "Zeta", ""}) {
    EXPECT_FALSE(json::Read<VendorOnly>(R"({"vendor":")" + std::string(other) + R"("})")) << other;
  }
}

}  // namespace
}  // namespace drav::vendor_account_wire
