#pragma once

// The Grok Bot desktop app's own copy of each chat: one JSON file per chat
// directly in its chat store, named by the base32 of a key that ends with
// ".transcript.replicas." and the chat id. The app drops the oldest entries
// of a long chat, which a read reports as rolled past.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transcripts/grok_bot/grok_bot_source.h"

namespace drav {

struct GrokBotDesktopPaths {
  // "Library/Application Support/Grok Bot/sand-client-persistence" under `home`.
  static std::string ChatStore(std::string_view home);
  // The chat id of a "<base32 key>.blob" file name, or none.
  static std::optional<std::string> ChatIdOf(std::string_view file_name);
  // RFC 4648 base32 in lower case without padding, as strict UTF-8; none
  // for any other character or bytes that are not UTF-8.
  static std::optional<std::string> Decode(std::string_view text);
};

class GrokBotDesktopChats final : public IGrokBotSource {
 public:
  explicit GrokBotDesktopChats(std::string directory) : directory_(std::move(directory)) {}

  const std::string& directory() const { return directory_; }
  // (chat id, file path) of each chat file, in directory order.
  std::vector<std::pair<std::string, std::string>> Chats() const;

  boost::asio::awaitable<Result<std::vector<GrokBotAgent>>> ListAgentsAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<GrokBotRead>> ReadSinceAsync(std::string chat_id, int32_t after_seq,
                                                             CancelToken cancel) override;
  // The read of one file's text.
  static GrokBotRead ReadText(std::string_view text, const std::string& chat_id, int32_t after_seq);

 private:
  std::string directory_;
};

}  // namespace drav
