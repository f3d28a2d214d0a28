#pragma once

// The agent-title hook of the loopback test server: POST /hooks/agent-title
// with {"session_id", "title", "rename"} renames a session. The server
// applies every rename and answers {"applied": true, "title": <title>}
// unless a test made it refuse (it then keeps the last title) or disown the
// sessions (403). Every request is recorded. Members may be called from any
// thread.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav::test_server {

inline constexpr std::string_view kAgentTitlePath = "/hooks/agent-title";

struct SessionRenameRequest {
  std::string session_id;
  std::string title;
  bool rename = false;
  bool operator==(const SessionRenameRequest&) const = default;
};

struct SessionTitleReply {
  int status = 200;
  std::string body;
};

class TestSessionTitles {
 public:
  enum class Mode { kApply, kRefuse, kNotOwned };
  void SetMode(Mode mode);

  std::vector<SessionRenameRequest> Requests() const;
  // The title the server holds for a session, when it holds one.
  std::optional<std::string> TitleOf(std::string_view session_id) const;

  // The answer to a request for `path`; none when it is not the hook.
  std::optional<SessionTitleReply> Answer(std::string_view method, std::string_view path, std::string_view body);

 private:
  mutable std::mutex mutex_;
  Mode mode_ = Mode::kApply;
  std::vector<SessionRenameRequest> requests_;
  std::vector<std::pair<std::string, std::string>> titles_;
};

}  // namespace drav::test_server
