/*
 * Finds the title store of a recorded session by comparing its vendor's name in turn, then
 * building the store from paths derived from the transcript path. The Copilot, Cursor and Kiro
 * branches each return, so what follows them handles Codex alone. Names are compared exactly, so
 * another spelling or case gets no store.
 */
#include "recording/housekeeping/vendor_title_stores.h"

#include <filesystem>

#include "core/harness/codex_session_index_title.h"
#include "core/harness/codex_subagent_discovery.h"
#include "core/harness/copilot_paths.h"
#include "core/harness/copilot_workspace_title.h"
#include "core/harness/vscode_chat_title.h"
#include "recording/housekeeping/cursor_chat_title.h"
#include "recording/housekeeping/kiro_session_title.h"
#include "recording/recorded_source.h"

namespace drav {

std::optional<Shared<const IHarnessTitleStore>> VendorTitleStores::For(const RecordedSource& source) const {
  if (source.subagent_id) return std::nullopt;
  if (source.vendor == "copilot") {
    // A VS Code chat's own title when its log is found; else the CLI's
    // workspace.yaml beside the transcript.
    if (CopilotPaths::IsVsCodeLocalTranscript(source.transcript_path)) {
      if (auto chat = VsCodeChatTitle::ForTranscript(source.transcript_path)) return *chat;
    }
    return MakeShared<const CopilotWorkspaceTitle>(
        (std::filesystem::path(source.transcript_path).parent_path() / "workspace.yaml").string());
  }
  if (source.vendor == "cursor") {
    return MakeShared<const CursorChatTitle>(cursor_chats_dir_,
                                             std::filesystem::path(source.transcript_path).stem().string());
  }
  if (source.vendor == "kiro") {
    return MakeShared<const KiroSessionTitle>(
        std::filesystem::path(source.transcript_path).replace_extension(".json").string());
  }
  // Everything below assumes Codex, so a branch for a further vendor has to stand above this line.
  if (source.vendor != "codex") return std::nullopt;
  // <codex home>/sessions/<year>/<month>/<day>/rollout-….jsonl
  const std::optional<std::string> sessions = CodexSubagentDiscovery::SessionsRootFor(source.transcript_path);
  if (!sessions) return std::nullopt;
  const std::string codex_home = std::filesystem::path(*sessions).parent_path().string();
  // A sessions root without a folder above it, such as a bare "sessions", has an empty parent and
  // gives no store.
  if (codex_home.empty()) return std::nullopt;
  return MakeShared<const CodexSessionIndexTitle>(codex_home, source.session_id);
}

}  // namespace drav
