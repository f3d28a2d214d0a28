/*
 * Finds the title store of a recorded session through a table with one row per harness. The lookup
 * turns the vendor's name into a harness id, uses that id as the table index and calls the row's
 * factory function; a row without a function means no store. The factories share one signature so
 * that they fit the table, which is why some ignore the chats folder. Each derives its file
 * location from the transcript path, except Cursor's, which takes only the file name from it.
 */
#include "recording/housekeeping/vendor_tables/vendor_title_stores.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/contracts/vendor_facts.h"
#include "core/harness/codex/codex_session_index_title.h"
#include "core/harness/codex/codex_subagent_discovery.h"
#include "core/harness/copilot/copilot_paths.h"
#include "core/harness/copilot/copilot_workspace_title.h"
#include "core/harness/copilot/vscode_chat_title.h"
#include "recording/cursor/cursor_chat_title.h"
#include "recording/kiro/kiro_session_title.h"
#include "recording/recorded_source.h"

namespace drav {

namespace {

using Store = std::optional<Shared<const IHarnessTitleStore>>;

// A VS Code chat's own title when its log is found; else the CLI's
// workspace.yaml beside the transcript.
Store CopilotStore(const RecordedSource& source, const std::string& /*cursor_chats_dir*/) {
  if (CopilotPaths::IsVsCodeLocalTranscript(source.transcript_path)) {
    if (auto chat = VsCodeChatTitle::ForTranscript(source.transcript_path)) return *chat;
  }
  return MakeShared<const CopilotWorkspaceTitle>(
      (std::filesystem::path(source.transcript_path).parent_path() / "workspace.yaml").string());
}

Store CursorStore(const RecordedSource& source, const std::string& cursor_chats_dir) {
  // The stem is the file name without its folder and last extension: /t/ab12.jsonl looks for chat
  // ab12.
  return MakeShared<const CursorChatTitle>(cursor_chats_dir,
                                           std::filesystem::path(source.transcript_path).stem().string());
}

Store KiroStore(const RecordedSource& source, const std::string& /*cursor_chats_dir*/) {
  // Only the last extension changes and the folder stays: /k/s1.jsonl becomes /k/s1.json.
  return MakeShared<const KiroSessionTitle>(
      std::filesystem::path(source.transcript_path).replace_extension(".json").string());
}

// <codex home>/sessions/<year>/<month>/<day>/rollout-….jsonl
Store CodexStore(const RecordedSource& source, const std::string& /*cursor_chats_dir*/) {
  const std::optional<std::string> sessions = CodexSubagentDiscovery::SessionsRootFor(source.transcript_path);
  if (!sessions) return std::nullopt;
  // The Codex home is the folder above the sessions root: /u/codex/sessions gives /u/codex. A bare
  // relative "sessions" has an empty parent, which counts as no store.
  const std::string codex_home = std::filesystem::path(*sessions).parent_path().string();
  if (codex_home.empty()) return std::nullopt;
  return MakeShared<const CodexSessionIndexTitle>(codex_home, source.session_id);
}

struct StoreEntry {
  HarnessId harness;
  // None: the vendor keeps no title beside its transcripts.
  Store (*make)(const RecordedSource&, const std::string&) = nullptr;
};

// One row a harness, in harness order.
constexpr std::array<StoreEntry, kHarnessCount> kStores{{
    {HarnessId::kClaude},
    {HarnessId::kCodex, &CodexStore},
    {HarnessId::kCursor, &CursorStore},
    {HarnessId::kCopilot, &CopilotStore},
    {HarnessId::kGemini},
    {HarnessId::kKiro, &KiroStore},
    {HarnessId::kPi},
    {HarnessId::kOpenCode},
    {HarnessId::kAntigravity},
    {HarnessId::kMistralVibe},
    {HarnessId::kGrok},
    {HarnessId::kMuse},
}};
// The lookup indexes by the enum's value, so a misplaced row would give one vendor another's
// factory; the build stops here instead.
static_assert(RowsInHarnessOrder(kStores, &StoreEntry::harness), "one title-store row a harness, in harness order");

}  // namespace

std::optional<Shared<const IHarnessTitleStore>> VendorTitleStores::For(const RecordedSource& source) const {
  if (source.subagent_id) return std::nullopt;
  const std::optional<HarnessId> harness = HarnessNames::From(source.vendor);
  if (!harness) return std::nullopt;
  const StoreEntry& entry = kStores[static_cast<size_t>(*harness)];
  if (entry.make == nullptr) return std::nullopt;
  return entry.make(source, cursor_chats_dir_);
}

}  // namespace drav
