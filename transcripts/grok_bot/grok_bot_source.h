#pragma once

// Where the Grok Bot watcher reads chats: the local gateway of a Grok Bot
// cloud computer or the desktop app's chat store. Both give the same chat
// ids and entries, so a chat read in either place yields the same sessions.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "transcripts/grok_bot/grok_bot_entry.h"

namespace drav {

struct GrokBotAgent {
  std::string id;
  // Empty when unknown.
  std::string name;
  bool is_running_turn = false;
  // Changes whenever the chat changes; compared for equality only.
  std::string fingerprint;
  bool operator==(const GrokBotAgent&) const = default;
};

struct GrokBotRead {
  std::vector<GrokBotEntry> entries;
  // The entries reach back to the chat's start, or to just after the seq
  // asked for.
  bool from_thread_start = true;
  bool failed = false;
  // This copy no longer holds the last entry that was sent.
  bool rolled_past = false;
  bool operator==(const GrokBotRead&) const = default;

  static GrokBotRead Empty() { return {}; }
  static GrokBotRead Unreadable() { return {.failed = true}; }
};

class IGrokBotSource {
 public:
  virtual ~IGrokBotSource() = default;
  // An error fails the watcher's cycle (an unreachable gateway, a refused
  // call, a descriptor that cannot be read).
  virtual boost::asio::awaitable<Result<std::vector<GrokBotAgent>>> ListAgentsAsync(CancelToken cancel) = 0;
  // At least every entry above `after_seq` that the source still holds
  // (-1 for a chat never sent).
  virtual boost::asio::awaitable<Result<GrokBotRead>> ReadSinceAsync(std::string chat_id, int32_t after_seq,
                                                                     CancelToken cancel) = 0;
};

}  // namespace drav
