#pragma once

// A value the contract reader kept, as a Boost.JSON DOM value, for the few
// places that need a free-form value (Claude Code's permission updates,
// registrations audited member by member). Numbers keep their value.

#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "core/json/json.h"
#include "core/json/values.h"

namespace drav::json {

// None for an undefined element.
std::optional<boost::json::value> ToBoostDom(const JsonElement& element);

// What a free-form text may hold beyond strict JSON, and how deep it nests.
struct BoostDomOptions {
  int max_depth = kMaxDepth;
  bool allow_comments = false;
  bool allow_trailing_commas = false;
};
// The value of a whole text that vendors write (a VS Code chat log line, a
// workspace file); none when it is not JSON under `options`.
std::optional<boost::json::value> ParseBoostDom(std::string_view text, const BoostDomOptions& options);
// The same, its memory from `storage` (a monotonic resource that many texts
// share, say, freed in one piece).
std::optional<boost::json::value> ParseBoostDom(std::string_view text, const BoostDomOptions& options,
                                                const boost::json::storage_ptr& storage);

}  // namespace drav::json
