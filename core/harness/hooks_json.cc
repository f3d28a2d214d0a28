/*
 * Answers whether our hooks or files are present in a vendor's configuration, and splits hook
 * commands for callers that need to recognise them. What makes an entry ours is left to the
 * caller's HookEntryTest; the code here only walks the JSON down to the entries. The installed
 * checks look for a marker file as well as the vendor's or our own file. Failures to read or parse
 * turn into false rather than an error.
 */
#include "core/harness/hooks_json.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/json/element_access.h"

namespace drav {

namespace {


bool AnyHookEntryOurs(const json::JsonElement& value, const HookEntryTest& is_ours) {
  // A value that is not an array counts like an empty one: no entry of ours.
  const std::optional<std::vector<json::JsonElement>> entries = json::ArrayOf(value);
  if (!entries) return false;
  for (const json::JsonElement& entry : *entries) {
    if (is_ours(entry)) return true;
  }
  return false;
}

}  // namespace

bool HooksJson::HasBrindavalHooksFor(const json::JsonElement& root, const std::vector<std::string>& events,
                                     const HookEntryTest& is_ours) {
  const std::optional<json::JsonElement> hooks = json::MemberOf(root, "hooks");
  if (!hooks || !json::ObjectOf(*hooks)) return false;
  for (const std::string& event : events) {
    const std::optional<json::JsonElement> groups = json::MemberOf(*hooks, event);
    // Every event must be covered, so one missing event or one without our entry settles the
    // answer. IsInstalled below is looser and accepts a single event of any name.
    if (!groups || !AnyHookEntryOurs(*groups, is_ours)) return false;
  }
  return true;
}

bool HooksJson::IsInstalled(const std::string& hooks_path, std::string_view marker_name, const HookEntryTest& is_ours) {
  const std::optional<std::string> directory = DirectoryPart(hooks_path);
  // Without the vendor's directory neither the marker nor the hooks file can exist, so the later
  // steps are skipped.
  if (!directory || directory->empty() || !IsExistingDirectory(*directory)) return false;
  // The marker is tested before the hooks file, so a hooks file that is missing or malformed still
  // counts as installed when the marker is there.
  if (IsExistingPath(*directory + "/" + std::string(marker_name))) return true;
  if (!IsExistingPath(hooks_path)) return false;
  Result<std::string> text = SharedFileText::ReadAllTextShared(hooks_path);
  if (!text) return false;
  Result<json::JsonObject> root = json::ParseObject(*text);
  if (!root) return false;
  const json::JsonElement* hooks = root->Find("hooks");
  if (hooks == nullptr) return false;
  const std::optional<json::JsonObject> events = json::ObjectOf(*hooks);
  if (!events) return false;
  for (const auto& [event, groups] : *events) {
    if (AnyHookEntryOurs(groups, is_ours)) return true;
  }
  return false;
}

// The words are views into `command`, so the caller must keep that text alive while using them.
// Quotes have no meaning here: "my tool" in quotes gives two words, each with one quote mark.
std::vector<std::string_view> HookCommandWords(std::string_view command) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    const size_t start = i;
    while (i < command.size() && !std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    // Trailing white space leaves i equal to start, and this test keeps that empty piece out.
    if (i > start) words.push_back(command.substr(start, i - start));
  }
  return words;
}

std::string_view HookExecutableName(std::string_view word) {
  // Both separators count on every platform: "/opt/bin/tool" and "C:\bin\tool" both give "tool". A
  // word that ends in a separator gives an empty name.
  const size_t separator = word.find_last_of("/\\");
  return separator == std::string_view::npos ? word : word.substr(separator + 1);
}

std::optional<std::string> InstallMarker::PathFor(std::string_view vendor_file, std::string_view marker_name) {
  const std::optional<std::string> directory = DirectoryPart(vendor_file);
  if (!directory) return std::nullopt;
  // The root directory already ends in a slash, so it is replaced by nothing to give "/name" and
  // not "//name".
  return (*directory == "/" ? std::string() : *directory) + "/" + std::string(marker_name);
}

bool OwnedFile::IsInstalled(const std::string& owned_file, std::string_view marker_name) {
  if (IsExistingPath(owned_file)) return true;
  std::error_code error;
  const std::optional<std::string> marker = InstallMarker::PathFor(owned_file, marker_name);
  // The error_code overload reports a failed lookup as false instead of throwing. The marker has
  // to be a regular file, so a directory of that name does not count.
  return marker && std::filesystem::is_regular_file(*marker, error);
}

}  // namespace drav
