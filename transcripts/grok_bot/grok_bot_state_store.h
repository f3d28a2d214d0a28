#pragma once

// What the server has accepted of every Grok Bot chat, for one server and
// profile: "grok-bot/<16 hex>/state.json" under the configuration root,
// where the key hashes the server URL (trailing "/" removed) and the profile
// name, so another server or profile starts from the beginning. Saved
// through the atomic writer, so a crash leaves the old or the new file.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/config/config_root.h"
#include "transcripts/grok_bot/grok_bot_entry.h"

namespace drav {

class GrokBotStateStore {
 public:
  using States = std::map<std::string, GrokBotBotState>;

  struct Loaded {
    States states;
    // Where a file that did not parse was moved, for the caller's one log
    // line; its chats then count as never sent.
    std::optional<std::string> set_aside;
  };

  // Reads and creates nothing.
  static GrokBotStateStore For(const ConfigRoot& config_root, std::string_view server_url,
                               std::string_view profile_name);

  const std::string& path() const { return path_; }
  // A missing file gives no states; a file that cannot be read is an error
  // (its chats are not taken as never sent). A chat whose "open" lacks a
  // member loads with no open session; a chat of the wrong kind is skipped.
  Result<Loaded> Load(std::chrono::system_clock::time_point now) const;
  // The whole map, in an owner-only directory.
  Result<void> Save(const States& states) const;

  // The file's text for `states` (compact JSON).
  static std::string Text(const States& states);
  // The states a file's text holds; none when it is not JSON.
  static std::optional<States> Parse(std::string_view text);

 private:
  explicit GrokBotStateStore(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace drav
