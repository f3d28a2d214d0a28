#pragma once

// A value the contract reader kept, as a Boost.JSON DOM value, for the few
// places that need a free-form value (Claude Code's permission updates,
// registrations audited member by member). Numbers keep their value.

#include <optional>

#include <boost/json/fwd.hpp>

#include "core/json/values.h"

namespace drav::json {

// None for an undefined element.
std::optional<boost::json::value> ToBoostDom(const JsonElement& element);

}  // namespace drav::json
