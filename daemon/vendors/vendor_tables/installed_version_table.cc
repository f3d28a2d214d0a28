// The table that makes each vendor's installed version: one row a harness,
// in harness order, so that a vendor without its row does not compile.

#include "daemon/vendors/probing/installed_version.h"

#include <array>
#include <utility>

#include "daemon/config/daemon_config.h"
#include "daemon/config/vendor_overrides.h"
#include "daemon/vendors/claude/claude_installed_version.h"

namespace drav {

namespace {

Shared<IInstalledVersion> MakeNone(const InstalledVersionParts& /*parts*/) { return MakeShared<NoInstalledVersion>(); }

// Gives the version lookup the shared harness list and the program configured for Claude; it is
// the one row here whose maker uses the parts it is given.
Shared<IInstalledVersion> MakeClaude(const InstalledVersionParts& parts) {
  return MakeShared<ClaudeInstalledVersion>(parts.harnesses, ConfiguredProgram(parts.config, HarnessId::kClaude));
}

struct InstalledVersionRow {
  HarnessId harness;
  Shared<IInstalledVersion> (*make)(const InstalledVersionParts&);
};

// Row position is the lookup key, since Make indexes this array by number. The array size is
// fixed, so a row too many does not compile, while a row left out would leave a value-initialised
// last element whose `make` is null; the assertion below guards the order.
constexpr std::array<InstalledVersionRow, kHarnessCount> kInstalledVersionRows{{
    {HarnessId::kClaude, &MakeClaude},
    {HarnessId::kCodex, &MakeNone},
    {HarnessId::kCursor, &MakeNone},
    {HarnessId::kCopilot, &MakeNone},
    {HarnessId::kGemini, &MakeNone},
    {HarnessId::kKiro, &MakeNone},
    {HarnessId::kPi, &MakeNone},
    {HarnessId::kOpenCode, &MakeNone},
    {HarnessId::kAntigravity, &MakeNone},
    {HarnessId::kMistralVibe, &MakeNone},
    {HarnessId::kGrok, &MakeNone},
    {HarnessId::kMuse, &MakeNone},
}};
static_assert(RowsInHarnessOrder(kInstalledVersionRows, &InstalledVersionRow::harness),
              "one installed version row a harness, in harness order");

}  // namespace

// Expands the indexes 0 to kHarnessCount - 1 into one `make` call a row, so element i of the
// result belongs to the harness in row i.
InstalledVersions InstalledVersions::Make(const InstalledVersionParts& parts) {
  return InstalledVersions([&]<size_t... kIndex>(std::index_sequence<kIndex...>) {
    return std::array<Shared<IInstalledVersion>, kHarnessCount>{kInstalledVersionRows[kIndex].make(parts)...};
  }(std::make_index_sequence<kHarnessCount>{}));
}

}  // namespace drav
