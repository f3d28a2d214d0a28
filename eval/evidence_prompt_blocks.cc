/*
 * Loads trimmed preambles and fills templates in one left-to-right pass, copying unmatched text
 * through unchanged.
 */
#include "eval/evidence_prompt_blocks.h"

#include "core/base/embedded_resources.h"
#include "core/base/unicode_space.h"

namespace drav {

Result<std::string> EvidencePromptBlocks::Preamble(std::string_view name) {
  Result<std::string> text = EmbeddedResources::Load(name);
  if (!text) return text.error();
  std::string preamble(TrimWhiteSpace(*text));
  preamble += "\n\n";
  return preamble;
}

std::string EvidencePromptBlocks::Render(std::string_view text,
                                         const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (true) {
    const size_t open = text.find('{', at);
    const size_t close = open == std::string_view::npos ? std::string_view::npos : text.find('}', open + 1);
    // Without a closing brace ahead no key can match, so the rest is copied and the loop ends.
    if (close == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    const auto value = values.find(text.substr(open, close - open + 1));
    if (value != values.end()) {
      out.append(text.substr(at, open - at));
      out.append(value->second);
      at = close + 1;
    } else {
      // Only the brace is passed over: in "{a{KEY}" the group from 0 is no key, so the search
      // resumes at 1 and finds "{KEY}" at 2.
      out.append(text.substr(at, open + 1 - at));
      at = open + 1;
    }
  }
}

}  // namespace drav
