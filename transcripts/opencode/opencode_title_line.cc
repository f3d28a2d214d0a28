#include "transcripts/opencode/opencode_title_line.h"

#include <utf8proc.h>

#include "core/base/unicode_space.h"
#include "core/base/utf8.h"
#include "core/json/element_access.h"

namespace drav {

bool OpenCodeTitleLine::IsPlaceholder(std::string_view title) {
  static constexpr std::string_view kPrefix = "New session - ";
  if (!title.starts_with(kPrefix)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(title.data()) + kPrefix.size();
  const auto* const end = reinterpret_cast<const unsigned char*>(title.data()) + title.size();
  for (int digit = 0; digit < 4; ++digit) {
    const size_t length = p < end ? json::Utf8SequenceLength(p, end) : 0;
    if (length == 0) return false;
    const auto cp = static_cast<utf8proc_int32_t>(json::DecodeUtf8(p, length));
    if (utf8proc_category(cp) != UTF8PROC_CATEGORY_ND) return false;
    p += length;
  }
  return p < end && *p == '-';
}

bool OpenCodeTitleLine::CarriesTitle(std::string_view line) {
  if (line.find("\"session_title\"") == std::string_view::npos) return false;
  Result<json::JsonObject> root = json::ParseObject(line);
  if (!root) return false;
  const json::JsonElement* type = root->Find("type");
  if (type == nullptr || json::StringOf(*type) != "session_title") return false;
  const json::JsonElement* member = root->Find("title");
  if (member == nullptr) return false;
  const std::optional<std::string> title = json::StringOf(*member);
  return title && !IsBlankText(*title) && !IsPlaceholder(*title);
}

}  // namespace drav
