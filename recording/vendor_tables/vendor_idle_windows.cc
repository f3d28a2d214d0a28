// The idle windows of each vendor: one row a harness, in harness order, each
// naming the variable of its main transcripts' window and of its subagents'
// window, so that a vendor without its row does not compile.

#include <array>
#include <span>
#include <string_view>

#include "core/contracts/vendor_facts.h"
#include "recording/idle_end.h"

namespace drav {
namespace {

using Window = IdleEnd::WindowSetting;

constexpr Window kShared = IdleEnd::kSharedWindow;
constexpr Window kClaudeSubagents{"DRAV_CLAUDE_SUBAGENT_IDLE_MINUTES", IdleEnd::kSubagentWindow};
constexpr Window kCodexSubagents{"DRAV_CODEX_SUBAGENT_REAP_MINUTES", IdleEnd::kSubagentWindow};
constexpr Window kAntigravity{"DRAV_ANTIGRAVITY_IDLE_MINUTES", IdleEnd::kDefaultWindow};
constexpr Window kCursor{"DRAV_CURSOR_IDLE_CEILING_MINUTES", IdleEnd::kDefaultWindow};
constexpr Window kCopilot{"DRAV_COPILOT_IDLE_MINUTES", IdleEnd::kDefaultWindow};
constexpr Window kOpenCode{"DRAV_OPENCODE_IDLE_MINUTES", IdleEnd::kDefaultWindow};

constexpr std::array<IdleEnd::VendorWindows, kHarnessCount> kVendorWindows{{
    {HarnessId::kClaude, kShared, kClaudeSubagents},
    {HarnessId::kCodex, kShared, kCodexSubagents},
    {HarnessId::kCursor, kCursor, kCursor},
    {HarnessId::kCopilot, kCopilot, kCopilot},
    {HarnessId::kGemini, kShared, kShared},
    {HarnessId::kKiro, kShared, kShared},
    {HarnessId::kPi, kShared, kShared},
    {HarnessId::kOpenCode, kOpenCode, kOpenCode},
    {HarnessId::kAntigravity, kAntigravity, kAntigravity},
    {HarnessId::kMistralVibe, kShared, kShared},
    {HarnessId::kGrok, kShared, kShared},
    {HarnessId::kMuse, kShared, kShared},
}};

// Every window once, in the order the daemon names an unusable setting at
// start-up.
constexpr std::array<Window, 7> kWindowsRead{
    {kAntigravity, kCursor, kCopilot, kOpenCode, kClaudeSubagents, kCodexSubagents, kShared}};

static_assert(RowsInHarnessOrder(kVendorWindows, &IdleEnd::VendorWindows::harness),
              "one row of idle windows a harness, in harness order");

constexpr int TimesRead(const Window& window) {
  int seen = 0;
  for (const Window& read : kWindowsRead) seen += read.variable == window.variable ? 1 : 0;
  return seen;
}

constexpr bool EveryWindowReadOnce() {
  for (const IdleEnd::VendorWindows& row : kVendorWindows) {
    if (TimesRead(row.main) != 1 || TimesRead(row.subagents) != 1) return false;
  }
  for (const Window& read : kWindowsRead) {
    if (TimesRead(read) != 1) return false;
    bool used = false;
    for (const IdleEnd::VendorWindows& row : kVendorWindows) {
      used = used || row.main.variable == read.variable || row.subagents.variable == read.variable;
    }
    if (!used) return false;
  }
  return true;
}
static_assert(EveryWindowReadOnce(), "each window the rows read is listed once, and each listed window is read");

}  // namespace

const IdleEnd::VendorWindows& IdleEnd::WindowsOf(HarnessId harness) {
  return kVendorWindows[static_cast<size_t>(harness)];
}

std::span<const IdleEnd::WindowSetting> IdleEnd::WindowSettings() { return kWindowsRead; }

}  // namespace drav
