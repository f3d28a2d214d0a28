// Arbitrary text as a pull-request reference, as agents write it: the parser
// never crashes or runs away, answers the same twice, a true answer has a
// non-negative number and its parts appear in the text, and a false answer
// leaves the parts empty and the number 0.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/http/pr_ref_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using drav::PrRefParser;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string owner = "x";
  std::string repo = "x";
  int32_t number = -1;
  const bool parsed = PrRefParser::TryParse(text, owner, repo, number);
  if (parsed) {
    if (number < 0 || owner.empty() || repo.empty()) std::abort();
    if (text.find(owner) == std::string_view::npos || text.find(repo) == std::string_view::npos) std::abort();
  } else if (!owner.empty() || !repo.empty() || number != 0) {
    std::abort();
  }
  std::string owner_again;
  std::string repo_again;
  int32_t number_again = 0;
  if (PrRefParser::TryParse(text, owner_again, repo_again, number_again) != parsed || owner_again != owner ||
      repo_again != repo || number_again != number) {
    std::abort();
  }
  return 0;
}
