#pragma once

// The element a compact Writer made: its text as written, marked with the
// escaping it was written for (a conservative writer escapes characters
// such as "+" and "'" that canonical text keeps), so that sending it copies
// it as it stands.

#include <string>

#include "core/json/json.h"
#include "core/json/values.h"
#include "core/json/writer.h"

namespace drav::json {

// `options`: those `writer` was made with (compact).
inline JsonElement WrittenElement(const Writer& writer, const Options& options) {
  return JsonElement::FromWrittenText(std::string(writer.text()), options.escaping, writer.deepest());
}

}  // namespace drav::json
