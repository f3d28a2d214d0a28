#pragma once

// Reads the model catalog that "cursor-agent models" prints: a heading line
// "Available models", then one "<id> - <label>" line per model, possibly
// followed by a tip.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/environment_lookup.h"
#include "core/base/shared.h"
#include "core/harness/cursor/cursor_paths.h"
#include "daemon/headless/cli_model_list.h"

namespace drav {

class CursorModelList final : public ICliModelList {
 public:
  CursorModelList(CursorPaths paths, Shared<const IEnvironmentLookup> environment);

  // CURSOR_CONFIG_DIR when not blank; else <XDG_CONFIG_HOME>/cursor when that
  // is not blank; else <home>/.cursor. Read afresh at every call.
  std::string ConfigDir() const override;
  // <ConfigDir>/cli-config.json.
  std::vector<std::string> FingerprintPaths() const override;
  // The entries after "Available models" up to a line starting "Tip:"; none
  // without that heading or without entries. The empty list when Cursor says
  // "No models available for this account." anywhere.
  std::optional<std::vector<VendorModelOption>> Parse(std::string_view text) const override;

  // One trimmed listing line without its trailing "(current)"/"(default)"
  // markers, split at the first " - " into identifier and label; none for an
  // empty identifier. An empty label is the identifier.
  static std::optional<VendorModelOption> Entry(std::string_view line);

 private:
  CursorPaths paths_;
  Shared<const IEnvironmentLookup> environment_;
};

}  // namespace drav
