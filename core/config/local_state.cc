/*
 * Turns install.json into one of three results: absent, present, or unreadable with a reason.
 * ReadRegistryAt hands ToRegistry and Describe to ReadState, which parses the text from
 * ReadStateText and asks Describe only after ToRegistry has refused. LocalRoot supplies the
 * directory the file lives in.
 */
#include "core/config/local_state.h"

#include <cstdlib>

#include "core/base/ascii_text.h"
#include "core/base/error.h"
#include "core/config/local_state_read.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/json/json.h"

namespace drav {

StateText ReadStateText(const std::string& path) {
  auto text = SharedFileText::ReadAllTextShared(path);
  if (!text) {
    const std::error_code code = text.error().system;
    // Tested before the other errors, so a file that was never written counts as absent and not as
    // a failure.
    if (IsMissingPath(code)) return StateAbsent{};
    if (text.error().Is(ErrorReason::kInvalid)) return StateUnreadable{path, "it is not a regular file"};
    if (text.error().Is(ErrorReason::kTooLarge)) return StateUnreadable{path, "it is too large"};
    return StateUnreadable{path, code.message()};
  }
  // A document that is the literal null parses but holds nothing.
  if (TrimAscii(*text) == "null") return StateUnreadable{path, "it is empty"};
  return std::move(*text);
}

StateRead<InstallRegistry> LocalStateFiles::ReadRegistryAt(const std::string& path) {
  return ReadState<RegistryWire, InstallRegistry>(path, &LocalStateFiles::ToRegistry, &LocalStateFiles::Describe);
}

std::optional<InstallRegistry> LocalStateFiles::ToRegistry(const RegistryWire& wire) {
  // The wire default is 0, so a document that states no schema is refused here too.
  if (wire.schema != 1) return std::nullopt;
  auto filled = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  InstallRegistry registry;
  if (wire.active) {
    const InstallationWire& active = *wire.active;
    if (!filled(active.id) || !filled(active.server_url) || !filled(active.version) || !active.port) {
      return std::nullopt;
    }
    registry.active = LocalInstallation{*active.id, *active.port, *active.server_url, *active.version};
  }
  // A missing active installation is accepted, but the retired list must be present, even if
  // empty.
  if (!wire.retired) return std::nullopt;
  for (const auto& entry : *wire.retired) {
    // One bad entry refuses the whole registry; skipping it would silently forget a retired
    // installation.
    if (!entry || !filled(entry->id) || !filled(entry->server_url) || !entry->port) return std::nullopt;
    registry.retired.push_back(RetiredInstallation{*entry->id, *entry->port, *entry->server_url});
  }
  return registry;
}

std::string LocalStateFiles::Describe(const RegistryWire& wire) {
  // Schema 2 gives the newer-tool text; schema 0, or schema 1 without an active id, gives the
  // incomplete one.
  return std::string(wire.schema > 1 ? kNewerTool : kIncomplete);
}

LocalRoot LocalRoot::FromEnvironment(std::string_view home) {
  const char* value = std::getenv("DRAV_LOCAL_ROOT");
  return Resolve(value == nullptr ? std::nullopt : std::optional<std::string_view>(value), home);
}

LocalRoot LocalRoot::Resolve(std::optional<std::string_view> value, std::string_view home) {
  if (!value || TrimAscii(*value).empty()) {
    return LocalRoot{JoinPath(JoinPath(JoinPath(home, ".config"), "drav"), "local"), std::string(home)};
  }
  return LocalRoot{FullPath(*value), std::string(home)};
}

std::string LocalRoot::RegistryPath() const { return JoinPath(directory, "install.json"); }

}  // namespace drav
