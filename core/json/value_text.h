#pragma once

// The text forms of GUIDs and date-times written into a caller's buffer, so
// that a record write makes no string per value (values.h keeps the
// string-returning forms, built on these).

#include <cstddef>

#include "core/json/values.h"

namespace drav::json::internal {

inline constexpr size_t kGuidTextSize = 36;
// The longest date-time of the common form: yyyy-MM-ddTHH:mm:ss.fffffff+hh:mm.
inline constexpr size_t kCommonDateTimeTextSize = 33;

// Guid::ToString's text.
void GuidText(const Guid& id, char (&out)[kGuidTextSize]);

// DateTimeOffset::ToString's text when it has the common form (years 0 to
// 9999, offsets under 100 hours), and its length; else 0 and `out` unset.
size_t CommonDateTimeText(const DateTimeOffset& value, char (&out)[kCommonDateTimeTextSize]);

}  // namespace drav::json::internal
