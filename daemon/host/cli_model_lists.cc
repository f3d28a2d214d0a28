// The model-listing parsers of the hosted ACP vendors that print their
// catalog from a command of their own program.

#include <optional>
#include <string>

#include "core/base/environment_lookup.h"
#include "core/base/shared.h"
#include "core/harness/harness_registry.h"
#include "core/harness/opencode/opencode_harness.h"
#include "core/harness/vendor_tables/vendor_harnesses.h"
#include "daemon/host/cli_model_lists.h"
#include "daemon/vendors/cursor/cursor_model_list.h"
#include "daemon/vendors/opencode/opencode_model_list.h"
#include "daemon/vendors/probing/cli_version_probe.h"

namespace drav {

namespace {

// Of fails when the registry lacks the harness whose locations are used.
Shared<const ICliModelList> CursorList(const HarnessRegistry& registry, const CancelToken&) {
  return MakeShared<const CursorModelList>(registry.Of<CursorHarness>().Paths(),
                                           MakeShared<ProcessEnvironmentLookup>());
}

Shared<const ICliModelList> OpenCodeList(const HarnessRegistry& registry, const CancelToken& stopping) {
  return MakeShared<const OpenCodeModelList>(registry.Of<OpenCodeHarness>().Paths(),
                                             MakeShared<ProcessEnvironmentLookup>(),
                                             MakeShared<LaunchCliVersionReader>(stopping));
}

// One row for each vendor that lists its models from a command.
struct CliModelListRow {
  HarnessId harness;
  Shared<const ICliModelList> (*make)(const HarnessRegistry& registry, const CancelToken& stopping);
};
constexpr CliModelListRow kCliModelLists[] = {
    {HarnessId::kCursor, &CursorList},
    {HarnessId::kOpenCode, &OpenCodeList},
};

}  // namespace

std::optional<Shared<const ICliModelList>> CliModelListFor(std::string_view vendor, const HarnessRegistry& registry,
                                                           const CancelToken& stopping) {
  const std::optional<HarnessId> id = HarnessNames::From(vendor);
  for (const CliModelListRow& row : kCliModelLists) {
    if (id == row.harness) return row.make(registry, stopping);
  }
  return std::nullopt;
}

}  // namespace drav
