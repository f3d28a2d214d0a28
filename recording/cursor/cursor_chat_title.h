#pragma once

// The title Cursor keeps for a chat: the "title" of
// <chats dir>/<workspace>/<chat id>/meta.json, in the first workspace folder
// that holds the chat. A blank title or Cursor's placeholder "New Agent" is
// no title. Nothing is kept between reads.

#include <optional>
#include <string>

#include "core/harness/harness_title_store.h"

namespace drav {

class CursorChatTitle final : public IHarnessTitleStore {
 public:
  CursorChatTitle(std::string chats_dir, std::string chat_id)
      : chats_dir_(std::move(chats_dir)), chat_id_(std::move(chat_id)) {}

  bool RecordsChangeTime() const override { return false; }
  // A "Rename" title, trimmed.
  std::optional<StoreTitle> Read() const override;

 private:
  std::string chats_dir_;
  std::string chat_id_;
};

}  // namespace drav
