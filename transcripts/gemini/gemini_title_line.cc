#include "transcripts/gemini/gemini_title_line.h"

#include "core/base/unicode_space.h"
#include "core/json/element_access.h"

namespace drav {

bool GeminiTitleLine::CarriesTitle(std::string_view line) {
  if (line.find("\"summary\"") == std::string_view::npos) return false;
  Result<json::JsonObject> root = json::ParseObject(line);
  if (!root) return false;
  const json::JsonElement* set = root->Find("$set");
  if (set == nullptr || !json::ObjectOf(*set)) return false;
  const std::optional<std::string> summary = json::StringMemberOf(*set, "summary");
  return summary && !IsBlankText(*summary);
}

}  // namespace drav
