#pragma once

// The vendors' reading inputs over doubles: Cursor markers under the given
// configuration root, no VS Code storage folders, the Antigravity usage rows
// and the Codex accounts the test sets.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "recording/antigravity/antigravity_live_usage.h"
#include "recording/vendor_markers.h"
#include "recording/vendor_tables/vendor_reading_inputs.h"
#include "tests/support/codex_accounts_double.h"

namespace drav::testing_support {

// Reads `rows` (generation, row), the rows past the generation asked for,
// and notes each generation asked for.
class AntigravityUsageDouble final : public IAntigravityUsageRows {
 public:
  Result<void> Read(const std::string&, int64_t after, const std::optional<std::string>&,
                    const std::function<void(std::string, int64_t)>& row) override {
    reads_after.push_back(after);
    for (const auto& [generation, text] : rows) {
      if (generation > after) row(text, generation);
    }
    return Result<void>();
  }

  std::vector<std::pair<int64_t, std::string>> rows;
  std::vector<int64_t> reads_after;
};

// `clock` and `log` outlive the object.
class VendorInputsDouble {
 public:
  VendorInputsDouble(ConfigRoot config, const Clock& clock, RecorderLog& log)
      : cursor_markers(std::move(config), clock, log),
        inputs{.cursor_markers = cursor_markers,
               .vscode_workspace_storage_dirs = {},
               .antigravity_usage = antigravity_usage,
               .codex_accounts = codex_accounts} {}
  VendorInputsDouble(const VendorInputsDouble&) = delete;
  VendorInputsDouble& operator=(const VendorInputsDouble&) = delete;

  CursorMarkers cursor_markers;
  AntigravityUsageDouble antigravity_usage;
  FakeCodexAccounts codex_accounts;
  const VendorReadingInputs inputs;
};

}  // namespace drav::testing_support
