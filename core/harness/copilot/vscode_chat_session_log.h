#pragma once

// VS Code keeps the state of a Copilot chat ("local" chat) in a chat-session
// log: a JSON-lines file whose first line is a snapshot of the whole chat and
// whose later lines set, append to or delete what lies at a key path. The
// reader replays it into the few facts that the recorder uses: the chat's
// custom title and, per request, its id, completion, tokens, credits, send
// time, prompt and model. It never fails on content: every part of an
// unexpected shape is left out and named in `skipped`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

struct VsCodeChatRequest {
  std::string request_id;
  bool complete = false;
  std::optional<int64_t> completion_tokens;
  std::optional<double> copilot_credits;
  std::optional<int64_t> sent_at_ms;
  std::optional<std::string> text;
  std::optional<std::string> model;

  bool operator==(const VsCodeChatRequest&) const = default;
  // "VsCodeChatRequest { RequestId = r1, Complete = True, ... }", absent
  // values as nothing.
  std::string ToString() const;
};

struct VsCodeChatSession {
  std::optional<std::string> custom_title;
  std::vector<VsCodeChatRequest> requests;
  std::vector<std::string> skipped;

  bool operator==(const VsCodeChatSession&) const = default;
};

struct VsCodeChatSessionLog {
  // Larger logs are not read (the session then names the size).
  static constexpr int64_t kMaxLogBytes = 268435456;
  static constexpr int kMaxDepth = 4096;
  // A line's values are read into a buffer this large, reused line after
  // line.
  static constexpr size_t kLineBufferBytes = 65536;

  // None when nothing usable is there yet or the file cannot be read: a
  // reason to try again later, never a chat without requests. Blocking:
  // run it on the pool.
  static std::optional<VsCodeChatSession> Read(const std::string& path, std::string_view session_id);
  // The replay of a log's text for the chat `session_id`.
  static std::optional<VsCodeChatSession> Replay(std::string_view text, std::string_view session_id);
};

// The last view of one log, read again only when the file's length or
// last-write time (to the nanosecond) changed. One user, one thread at a
// time; blocking (it reads the file).
class VsCodeChatSessionCache {
 public:
  VsCodeChatSessionCache(std::string path, std::string session_id);

  // The current view; the last one when the file is gone or cannot be read
  // now.
  std::optional<VsCodeChatSession> Current();
  // Once in the cache's life, after a read that left parts out: "VS Code
  // chat log <path>: left out <n> part(s) of an unexpected shape, first:
  // <first>". Taking it empties it.
  std::optional<std::string> TakeWarning();

  const std::string& path() const { return path_; }

 private:
  struct Stamp {
    int64_t length = 0;
    int64_t write_time_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

  std::string path_;
  std::string session_id_;
  std::optional<VsCodeChatSession> last_;
  std::optional<Stamp> stamp_;
  bool warned_ = false;
  std::optional<std::string> warning_;
};

}  // namespace drav
