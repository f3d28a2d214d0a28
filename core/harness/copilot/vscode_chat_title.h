#pragma once

// The title VS Code shows for a Copilot chat: the custom title in the
// chat's session log, read again only when the log changed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/shared.h"
#include "core/harness/copilot/vscode_chat_session_log.h"
#include "core/harness/harness_title_store.h"

namespace drav {

class VsCodeChatTitle final : public IHarnessTitleStore {
 public:
  // The store of a VS Code chat transcript; none when its log cannot be
  // located.
  static std::optional<Shared<const VsCodeChatTitle>> ForTranscript(std::string_view transcript_path);

  VsCodeChatTitle(std::string log_path, std::string session_id);

  bool RecordsChangeTime() const override { return false; }
  // The custom title as an automatic one; none when the chat has none.
  std::optional<StoreTitle> Read() const override;

 private:
  // The store's reads take turns (a title read in flight holds the poller
  // off), and the cache is its own.
  std::unique_ptr<VsCodeChatSessionCache> cache_;
};

}  // namespace drav
