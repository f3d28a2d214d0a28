/*
 * Tells whether a line is a "session_info" object whose name is a non-blank string.
 */
#include "transcripts/pi/pi_title_line.h"

#include "core/base/unicode_space.h"
#include "core/json/element_access.h"

namespace drav {

bool PiTitleLine::CarriesTitle(std::string_view line) {
  // Spares most other lines a parse. It proves nothing alone, since the word may be another
  // member's value, so the type is checked below.
  if (line.find("\"session_info\"") == std::string_view::npos) return false;
  Result<json::JsonObject> root = json::ParseObject(line);
  if (!root) return false;
  const json::JsonElement* type = root->Find("type");
  if (type == nullptr || json::StringOf(*type) != "session_info") return false;
  const json::JsonElement* name = root->Find("name");
  if (name == nullptr) return false;
  const std::optional<std::string> title = json::StringOf(*name);
  return title && !IsBlankText(*title);
}

}  // namespace drav
