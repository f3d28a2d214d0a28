#pragma once

// The shared checks vendors' hook installers use to tell whether our hooks
// or our own files are installed in a vendor's configuration. None of them
// throws: an unreadable or malformed file counts as not installed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/values.h"

namespace drav {

// ".drav-hooks-version": beside a vendor's hooks file once our hooks are in it.
inline constexpr std::string_view kHooksVersionMarker = ".drav-hooks-version";
// ".drav-extension-version": beside our own extension or plug-in file.
inline constexpr std::string_view kExtensionVersionMarker = ".drav-extension-version";

// Recognises our hook in one entry of a vendor's hooks file (the element may
// be undefined).
using HookEntryTest = std::function<bool(const json::JsonElement& entry)>;

struct HooksJson {
  // `root` is an object whose object "hooks" holds, for every event named,
  // an array with at least one entry of ours. No events: true.
  static bool HasBrindavalHooksFor(const json::JsonElement& root, const std::vector<std::string>& events,
                                   const HookEntryTest& is_ours);
  // The marker file beside `hooks_path` is proof enough; otherwise some
  // event array of the file's "hooks" object holds an entry of ours.
  static bool IsInstalled(const std::string& hooks_path, std::string_view marker_name, const HookEntryTest& is_ours);
};

// A hook command's words: split at white space, empty pieces dropped. A
// command is split, never parsed as shell text.
std::vector<std::string_view> HookCommandWords(std::string_view command);
// A word's part after its last '/' or '\'.
std::string_view HookExecutableName(std::string_view word);

struct InstallMarker {
  // The directory of `vendor_file` joined with `marker_name`; none when the
  // file has no directory part.
  static std::optional<std::string> PathFor(std::string_view vendor_file, std::string_view marker_name);
};

struct OwnedFile {
  // The file exists, or the marker file does beside it.
  static bool IsInstalled(const std::string& owned_file, std::string_view marker_name);
};

}  // namespace drav
