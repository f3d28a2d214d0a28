#pragma once

// What a vendor's model-listing command needs from its vendor: the files
// whose change makes the list stale, the command's arguments, the child's
// environment, and how to read what the command prints. Implementations are
// immutable and may be used from any thread; ArgumentsFor may run the
// program (to learn its version), so call it off the event loop.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/base/error.h"
#include "core/contracts/vendor_model_option.h"

namespace drav {

class ICliModelList {
 public:
  virtual ~ICliModelList() = default;

  // Files whose change may change the catalog.
  virtual std::vector<std::string> FingerprintPaths() const { return {}; }
  // The vendor's configuration directory.
  virtual std::string ConfigDir() const = 0;
  // The models of a listing whose terminal escapes were removed. None when
  // the text holds no recognisable list; an empty list when the vendor said
  // it offers no models. Never throws.
  virtual std::optional<std::vector<VendorModelOption>> Parse(std::string_view text) const = 0;
  // The listing command's arguments.
  virtual std::vector<std::string> ArgumentsFor(const std::string& program_path) const {
    (void)program_path;
    return {"models"};
  }
  // Adjusts the child's whole environment (name to value; the child gets
  // exactly this set) and makes what the child needs in `probe_directory`,
  // where it runs; a failure means the listing cannot run.
  virtual Result<void> PrepareEnvironment(std::map<std::string, std::string>& environment,
                                          const std::string& probe_directory) const {
    (void)environment;
    (void)probe_directory;
    return Result<void>();
  }
};

// The lines of a listing, split at line feeds and each trimmed; views into
// `text`.
inline std::vector<std::string_view> TrimmedListingLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    lines.push_back(
        TrimAscii(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

}  // namespace drav
