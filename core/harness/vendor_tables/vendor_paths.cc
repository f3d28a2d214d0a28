// The paths objects of the hook-recorded vendors: pure string work, except
// where a member asks whether a file or folder exists.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/base/ascii_text.h"
#include "core/config/config_root.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/harness/antigravity/antigravity_paths.h"
#include "core/harness/copilot/copilot_paths.h"
#include "core/harness/cursor/cursor_paths.h"
#include "core/harness/gemini/gemini_paths.h"
#include "core/harness/grok/grok_paths.h"
#include "core/harness/kiro/kiro_paths.h"
#include "core/harness/mistral_vibe/mistral_vibe_paths.h"
#include "core/harness/muse/muse_paths.h"
#include "core/json/element_access.h"

namespace drav {

namespace {

namespace fs = std::filesystem;




// The variable's value unless it is blank (unset, empty or only white space).
std::optional<std::string> UnlessBlank(const std::optional<std::string>& value) {
  if (IsBlankOrMissing(value)) return std::nullopt;
  return value;
}

// The variable's value unless it is empty (unset or no characters).
std::optional<std::string> UnlessEmpty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string Join(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::string path(base);
  for (std::string_view part : parts) path = JoinPath(path, part);
  return path;
}

std::string XdgConfigBase(std::string_view home, const std::optional<std::string>& xdg_config_home) {
  if (std::optional<std::string> base = UnlessBlank(xdg_config_home)) return *base;
  return JoinPath(home, ".config");
}

}  // namespace

// ---- Gemini ----

GeminiPaths::GeminiPaths(std::string_view home, const std::optional<std::string>& gemini_cli_home)
    : home_(JoinPath(UnlessBlank(gemini_cli_home).value_or(std::string(home)), ".gemini")) {}

std::string GeminiPaths::SettingsJson() const { return JoinPath(home_, "settings.json"); }
std::string GeminiPaths::ProjectsJson() const { return JoinPath(home_, "projects.json"); }
std::string GeminiPaths::TmpDir() const { return JoinPath(home_, "tmp"); }

bool GeminiPaths::HasUserData() const {
  return IsExistingPath(home_) && (IsExistingPath(SettingsJson()) || IsExistingPath(ProjectsJson()) || IsExistingDirectory(TmpDir()));
}

// ---- Grok ----

GrokPaths::GrokPaths(std::string_view home, const std::optional<std::string>& grok_home)
    : home_(UnlessBlank(grok_home).value_or(JoinPath(home, ".grok"))) {}

std::string GrokPaths::HooksDir() const { return JoinPath(home_, "hooks"); }
std::string GrokPaths::DravHooksJson() const { return Join(home_, {"hooks", "drav.json"}); }
std::string GrokPaths::ConfigToml() const { return JoinPath(home_, "config.toml"); }
std::string GrokPaths::SessionsDir() const { return JoinPath(home_, "sessions"); }

bool GrokPaths::HasUserData() const {
  return IsExistingPath(home_) && (IsExistingPath(ConfigToml()) || IsExistingDirectory(SessionsDir()));
}

// ---- Mistral Vibe ----

MistralVibePaths::MistralVibePaths(std::string_view home, const std::optional<std::string>& vibe_home)
    : home_(UnlessBlank(vibe_home).value_or(JoinPath(home, ".vibe"))) {}

std::string MistralVibePaths::HooksToml() const { return JoinPath(home_, "hooks.toml"); }
std::string MistralVibePaths::ConfigToml() const { return JoinPath(home_, "config.toml"); }
std::string MistralVibePaths::ModelCatalogCacheJson() const { return JoinPath(home_, "model_catalog_cache.json"); }
std::string MistralVibePaths::ExperimentCacheJson() const { return JoinPath(home_, "experiment_eval_cache.json"); }
std::string MistralVibePaths::ManagedConfigCacheJson() const { return JoinPath(home_, "managed_config_cache.json"); }
std::string MistralVibePaths::SessionLogsDir() const { return Join(home_, {"logs", "session"}); }

bool MistralVibePaths::HasUserData() const {
  return IsExistingPath(home_) && (IsExistingPath(ConfigToml()) || IsExistingDirectory(SessionLogsDir()));
}

// ---- Kiro ----

KiroPaths::KiroPaths(std::string_view home, const std::optional<std::string>& kiro_home)
    : home_(UnlessEmpty(kiro_home).value_or(JoinPath(home, ".kiro"))) {}

std::string KiroPaths::AgentsDir() const { return JoinPath(home_, "agents"); }
std::string KiroPaths::DravAgentJson() const { return Join(home_, {"agents", "drav.json"}); }
bool KiroPaths::HasUserData() const { return IsExistingPath(home_); }

KiroCrewPaths::KiroCrewPaths(std::string_view home, const std::optional<std::string>& kirocrew_home)
    : root_(UnlessEmpty(kirocrew_home).value_or(Join(home, {".kiro", "crew"}))),
      hooks_dir_(Join(home, {".kiro", "hooks"})) {}

// ---- Cursor ----

CursorPaths::CursorPaths(std::string home, const std::optional<std::string>& xdg_config_home)
    : home_(std::move(home)), editor_user_dir_(Join(XdgConfigBase(home_, xdg_config_home), {"Cursor", "User"})) {}

std::string CursorPaths::UserHooksJson() const { return Join(home_, {".cursor", "hooks.json"}); }
std::string CursorPaths::ChatsDir() const { return Join(home_, {".cursor", "chats"}); }

bool CursorPaths::HasUserData() const {
  return IsExistingDirectory(JoinPath(home_, ".cursor")) || (kHasEditorUserDir && IsExistingDirectory(editor_user_dir_));
}

// ---- Copilot ----

CopilotPaths::CopilotPaths(std::string_view home, const std::optional<std::string>& copilot_home,
                           const std::optional<std::string>& xdg_config_home)
    : home_(UnlessEmpty(copilot_home).value_or(JoinPath(home, ".copilot"))) {
  const std::string config_base = XdgConfigBase(home, xdg_config_home);
  for (std::string_view editor : {"Code", "Code - Insiders"}) {
    storage_dirs_.push_back(Join(config_base, {editor, "User", "workspaceStorage"}));
    chat_storage_dirs_.push_back(Join(config_base, {editor, "User", "globalStorage", "github.copilot-chat"}));
  }
}

std::string CopilotPaths::HooksDir() const { return JoinPath(home_, "hooks"); }
std::string CopilotPaths::DravHooksJson() const { return Join(home_, {"hooks", "drav.json"}); }
bool CopilotPaths::HasVsCodeSignIn() const { return IsExistingPath(JoinPath(home_, "ide")); }

bool CopilotPaths::HasUserData() const {
  for (std::string_view folder : {"logs", "ide", "session-state", "history-session-state"}) {
    if (IsExistingDirectory(JoinPath(home_, folder))) return true;
  }
  return IsExistingPath(JoinPath(home_, "config.json"));
}

bool CopilotPaths::IsVsCodeLocalTranscript(std::string_view path) {
  return !EqualsIgnoreAsciiCase(FileNamePart(path), "events.jsonl");
}

std::optional<std::string> CopilotPaths::ChatSessionLogFor(std::string_view transcript_path) {
  const fs::path transcript{std::string(transcript_path)};
  const fs::path p = transcript.parent_path();
  const fs::path q = p.parent_path();
  const fs::path w = q.parent_path();
  if (p.empty() || q.empty() || w.empty() || p == q || q == w) return std::nullopt;
  if (!EqualsIgnoreAsciiCase(p.filename().string(), "transcripts")) return std::nullopt;
  if (!EqualsIgnoreAsciiCase(q.filename().string(), "GitHub.copilot-chat")) return std::nullopt;
  if (!IsExistingPath(w.string())) return std::nullopt;
  return (w / "chatSessions" / transcript.filename()).string();
}

// ---- Muse ----

MusePaths::MusePaths(std::string_view config_base, std::string_view data_base)
    : config_dir_(JoinPath(config_base, "muse")), data_dir_(JoinPath(data_base, "muse")) {}

std::string MusePaths::SettingsJson() const { return JoinPath(config_dir_, "settings.json"); }
std::string MusePaths::SessionsDir() const { return JoinPath(data_dir_, "sessions"); }
std::string MusePaths::ModelCatalogDir() const { return JoinPath(data_dir_, "model-catalog"); }
bool MusePaths::HasUserData() const { return IsExistingPath(SettingsJson()) || IsExistingDirectory(SessionsDir()); }

bool MusePaths::IsSingleSegment(std::string_view session_id) {
  if (IsBlankOrMissing(session_id)) return false;
  if (session_id.find("..") != std::string_view::npos) return false;
  return session_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::string> MusePaths::SessionLogPath(std::string_view session_id,
                                                     std::chrono::year_month_day date) const {
  if (!IsSingleSegment(session_id) || !date.ok()) return std::nullopt;
  char day[16];
  std::snprintf(day, sizeof day, "%04d/%02u/%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return Join(SessionsDir(), {day, session_id, "session.jsonl"});
}

std::optional<std::string> MusePaths::ResolveSessionLog(std::string_view session_id,
                                                        std::chrono::year_month_day date) const {
  if (!IsSingleSegment(session_id)) return std::nullopt;
  if (date.ok()) {
    const std::chrono::sys_days day{date};
    for (std::chrono::sys_days candidate : {day, day - std::chrono::days{1}, day + std::chrono::days{1}}) {
      if (std::optional<std::string> path = SessionLogPath(session_id, std::chrono::year_month_day{candidate});
          path && IsExistingFile(*path)) {
        return path;
      }
    }
  }
  const std::string sessions = SessionsDir();
  if (!IsExistingDirectory(sessions)) return std::nullopt;
  // Three folder levels below the sessions folder, whatever their names, in
  // the order the file system lists them.
  std::error_code error;
  std::vector<fs::path> level{fs::path(sessions)};
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<fs::path> next;
    for (const fs::path& folder : level) {
      fs::directory_iterator it(folder, error);
      if (error) return std::nullopt;
      for (const fs::directory_entry& entry : it) {
        if (entry.is_directory(error)) next.push_back(entry.path());
        if (error) return std::nullopt;
      }
    }
    level = std::move(next);
  }
  for (const fs::path& folder : level) {
    const fs::path candidate = folder / std::string(session_id) / "session.jsonl";
    if (IsExistingFile(candidate.string())) return candidate.string();
  }
  return std::nullopt;
}

std::string MuseHookRoots::PathFor(std::string_view home) {
  return ConfigRoot::UnderHome(home).Path("muse-roots.json");
}

std::pair<std::optional<std::string>, std::optional<std::string>> MuseHookRoots::Read(std::string_view home) {
  const std::string path = PathFor(home);
  if (!IsExistingPath(path)) return {};
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return {};
  Result<json::JsonObject> root = json::ParseObject(*text);
  if (!root) return {};
  return {StringOf(*root, "xdg_config_home"), StringOf(*root, "xdg_data_home")};
}

std::optional<std::string> MuseHookRoots::StringOf(const json::JsonObject& object, std::string_view name) {
  const json::JsonElement* member = object.Find(name);
  if (member == nullptr) return std::nullopt;
  return UnlessBlank(json::StringOf(*member));
}

// ---- Antigravity ----

AntigravityPaths::AntigravityPaths(const GeminiPaths& gemini)
    : gemini_home_(gemini.Home()), root_(JoinPath(gemini.Home(), "antigravity")) {}

std::string AntigravityPaths::GuiConfigRoot() const { return JoinPath(gemini_home_, "config"); }
std::string AntigravityPaths::PluginDir() const { return Join(gemini_home_, {"config", "plugins", "drav"}); }
std::string AntigravityPaths::McpConfigJson() const { return Join(gemini_home_, {"config", "mcp_config.json"}); }
std::string AntigravityPaths::CliConfigRoot() const { return JoinPath(gemini_home_, "antigravity-cli"); }
std::string AntigravityPaths::CliSettingsJson() const { return Join(CliConfigRoot(), {"settings.json"}); }
std::string AntigravityPaths::GlobalHooksJson() const { return JoinPath(PluginDir(), "hooks.json"); }
bool AntigravityPaths::HasUserData() const { return IsExistingPath(root_) || IsExistingPath(CliConfigRoot()); }

std::optional<AntigravityPaths::TranscriptRoot> AntigravityPaths::RootAndIdFromTranscript(
    std::string_view transcript_path) {
  const fs::path transcript{std::string(transcript_path)};
  if (transcript.filename() != "transcript_full.jsonl") return std::nullopt;
  const fs::path logs = transcript.parent_path();
  const fs::path system_generated = logs.parent_path();
  const fs::path conversation = system_generated.parent_path();
  const fs::path brain = conversation.parent_path();
  const fs::path root = brain.parent_path();
  if (logs.filename() != "logs" || system_generated.filename() != ".system_generated" ||
      brain.filename() != "brain") {
    return std::nullopt;
  }
  const std::string id = conversation.filename().string();
  if (id.empty() || root.empty()) return std::nullopt;
  if (!IsExistingPath(conversation.string()) || !IsExistingPath(brain.string()) || !IsExistingPath(root.string())) return std::nullopt;
  return TranscriptRoot{root.string(), id};
}

std::optional<std::string> AntigravityPaths::ConversationDbFromTranscript(std::string_view transcript_path) {
  std::optional<TranscriptRoot> found = RootAndIdFromTranscript(transcript_path);
  if (!found) return std::nullopt;
  return Join(found->root, {"conversations", found->conversation_id + ".db"});
}

}  // namespace drav
