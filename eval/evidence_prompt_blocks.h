#pragma once

// The pieces evaluation prompts are assembled from: a preamble loaded from
// the embedded resources, and a template's placeholders filled in.

#include <map>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace drav {

class EvidencePromptBlocks {
 public:
  // The embedded resource `name`, white space trimmed from both ends, then
  // one blank line ("\n\n"); "not_found" when there is no such resource.
  static Result<std::string> Preamble(std::string_view name);
  // `text` with each "{KEY}" of `values` (keys include the braces) replaced
  // by its value. A brace group that is no key stays as written, and a key
  // inside it is still found; an inserted value is never scanned again.
  static std::string Render(std::string_view text, const std::map<std::string, std::string, std::less<>>& values);
};

}  // namespace drav
