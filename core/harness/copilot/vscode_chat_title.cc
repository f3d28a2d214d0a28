#include "core/harness/copilot/vscode_chat_title.h"

#include <exception>
#include <filesystem>

#include "core/harness/copilot/copilot_paths.h"

namespace drav {

std::optional<Shared<const VsCodeChatTitle>> VsCodeChatTitle::ForTranscript(std::string_view transcript_path) {
  std::optional<std::string> log = CopilotPaths::ChatSessionLogFor(transcript_path);
  if (!log) return std::nullopt;
  return MakeShared<const VsCodeChatTitle>(std::move(*log), std::filesystem::path(transcript_path).stem().string());
}

VsCodeChatTitle::VsCodeChatTitle(std::string log_path, std::string session_id)
    : cache_(std::make_unique<VsCodeChatSessionCache>(std::move(log_path), std::move(session_id))) {}

std::optional<StoreTitle> VsCodeChatTitle::Read() const {
  try {
    std::optional<VsCodeChatSession> session = cache_->Current();
    // The cache's warning goes nowhere: the title's reader ignores it.
    (void)cache_->TakeWarning();
    if (!session || !session->custom_title) return std::nullopt;
    return StoreTitle{.title = *session->custom_title, .kind = HarnessTitleKind::kAuto};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace drav
