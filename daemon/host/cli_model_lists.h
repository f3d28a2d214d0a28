#pragma once

// The model-listing parsers of the hosted ACP vendors that print their
// catalog from a command of their own program.

#include <optional>
#include <string_view>

#include "core/async/cancellation.h"
#include "core/base/shared.h"

namespace drav {

class HarnessRegistry;
class ICliModelList;

// The model-listing parser a hosted ACP vendor's factory is given: Cursor's
// and OpenCode's over the registry's home and the process environment,
// none for every other vendor; a list that asks its program for its version
// asks under `stopping`, the daemon's stop. Throws std::logic_error when the
// registry lacks the vendor's harness.
std::optional<Shared<const ICliModelList>> CliModelListFor(std::string_view vendor, const HarnessRegistry& registry,
                                                           const CancelToken& stopping);

}  // namespace drav
