/*
 * Reads one profile's feature switches from a JSON file and holds the fixed table of known
 * features. Load has ReadDocument turn the file into either an object or a problem text, then
 * copies the profile's boolean entries into the result. The two halves are not joined: Load keeps
 * ids that the table lacks, and on_by_default is not applied here.
 */
#include "core/config/experimental_settings.h"

#include "core/base/ascii_text.h"
#include "core/fs/shared_read.h"
#include "core/json/element_access.h"

namespace drav {
namespace {

// The document's top-level object, or the problem that made it unusable.
struct Document {
  json::JsonObject object;
  std::optional<std::string> problem;
};

Document ReadDocument(const std::string& path) {
  auto text = SharedFileText::ReadAllTextShared(path);
  if (!text) {
    // A missing file is the ordinary case of no switches: empty object, no problem, so Load still
    // reports it as readable.
    if (IsMissingPath(text.error().system)) return {};
    return {{}, "experimental.json could not be read: " + text.error().message};
  }
  // Blank text gets its own message instead of the parser's.
  if (TrimAscii(*text).empty()) return {{}, "experimental.json is empty"};
  Result<json::JsonElement> value = json::ParseElement(*text);
  if (!value) return {{}, "experimental.json is not valid JSON: " + value.error().message};
  std::optional<json::JsonObject> object = json::ObjectOf(*value);
  // Valid JSON of another kind, such as [] or 3, ends here.
  if (!object) return {{}, "experimental.json is not a JSON object"};
  return {std::move(*object), std::nullopt};
}

}  // namespace

const std::vector<ExperimentalFeature>& ExperimentalFeatures::All() {
  // Built once, on the first call, so the returned reference stays valid. The trailing flags are
  // positional: applies_live, desktop_app_only, on_by_default. The first entry's true, false, true
  // therefore means live, not limited to the desktop app, and on by default.
  static const std::vector<ExperimentalFeature> kAll = {
      {"codex-app-server", "Codex app-server",
       "Run Codex reviewers and interactive Codex agents over codex app-server instead of the terminal. Needs "
       "Codex 0.146.0 or later.",
       true, false, true},
      {"in-app-pages", "In-app pages",
       "Open drav Pages inside the desktop app instead of the browser, where interactive pages can be answered. "
       "macOS, and Windows with the WebView2 runtime.",
       true, true, false},
      {"launcher-next-work", "What to do next in the launcher",
       "Show the server's next-work suggestions under the desktop launcher, as the web dashboard does, and start "
       "a session from one. Needs a server with next work turned on.",
       true, true, false},
      {"chat-marks", "Chat topics and bookmarks",
       "Split a desktop chat into topics and bookmark its messages and text, listed beside the chat. Applies to "
       "chats opened after the change.",
       true, true, false},
      {"simplified-sidebar", "Simplified session sidebar",
       "Consolidate the session sidebar's top bar and filters into a compact toolbar and view menu, with quieter "
       "group headers and session rows.",
       true, true, false},
  };
  return kAll;
}

const ExperimentalSettingsRead& ExperimentalSettingsRead::Empty() {
  static const ExperimentalSettingsRead kEmpty;
  return kEmpty;
}

bool ExperimentalSettingsRead::IsEnabled(std::string_view id) const {
  // The map's default comparison takes only std::string keys, hence the copy.
  const auto found = features.find(std::string(id));
  return found != features.end() && found->second;
}

ExperimentalSettingsRead ExperimentalSettingsStore::Load(std::string_view profile_name) const {
  Document document = ReadDocument(path_);
  if (document.problem) return {false, {}, document.problem};
  ExperimentalSettingsRead read;
  // The reader keeps the last of duplicate keys, as the format wants.
  const json::JsonElement* entry = document.object.Find(profile_name);
  // A profile with no entry, or with one that is not an object, gives a readable result without
  // switches.
  if (const std::optional<json::JsonObject> features = entry != nullptr ? json::ObjectOf(*entry) : std::nullopt) {
    for (const auto& [id, value] : *features) {
      // Values of other types are skipped without a problem text: {"a": true, "b": 1} yields only
      // a.
      if (const std::optional<bool> enabled = json::BoolOf(value)) read.features[id] = *enabled;
    }
  }
  return read;
}

}  // namespace drav
