/*
 * Supplies the layout that reports nothing, for vendors without recording, and the check that
 * tells a damaged JSON settings file from a missing or blank one.
 */
#include "core/harness/account_layout.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/fs/shared_read.h"
#include "core/json/json.h"

namespace drav {

RecordingState NoAccountLayout::State(const VendorAccount& /*account*/, const std::string& /*home*/) const {
  return RecordingState::kNotWired;
}

std::vector<std::string> NoAccountLayout::WiringFiles(const VendorAccount& /*account*/,
                                                      const std::string& /*home*/) const {
  return {};
}

std::optional<std::string> NoAccountLayout::SessionsDirectory(const VendorAccount& /*account*/,
                                                              const std::string& /*home*/) const {
  return std::nullopt;
}

bool AccountLayouts::KeepModelCatalogs(std::string_view vendor_id) {
  const std::optional<HarnessId> vendor = HarnessNames::From(vendor_id);
  // An unknown id stops at the empty optional, so For is not reached without a harness.
  return vendor && For(*vendor).KeepsModelCatalog();
}

bool AccountFiles::IsMalformed(const std::string& path) {
  std::error_code ec;
  // With an error code passed in, a failed existence test also answers false, so a path that
  // cannot be examined counts as missing.
  if (!std::filesystem::exists(path, ec)) return false;
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return true;
  if (std::all_of(text->begin(), text->end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; })) {
    return false;
  }
  Result<json::JsonElement> parsed = json::ParseElement(*text);
  // Valid JSON of another kind, such as [], is malformed too.
  return !parsed || parsed->kind() != json::JsonElement::Kind::kObject;
}

}  // namespace drav
