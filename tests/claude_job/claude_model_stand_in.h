#pragma once

// A loopback stand-in for the Anthropic Messages API, enough for Claude Code
// to run a whole turn offline. Every call is POST /v1/messages; a streamed
// one (`"stream": true`) is answered with server-sent events, any other with
// one JSON message. The turn is scripted by the conversation:
//   - one of the last user message's texts (the program's own "system"
//     messages after it aside) is the scripted prompt: a Bash tool use of
//     the first scripted command;
//   - it carries the result of the stand-in's tool use of command i: a
//     Bash tool use of command i + 1, or after the last the closing text,
//     `kClosingText`;
//   - anything else (titles, side questions): the text "ok".

#include <string>
#include <vector>

#include "tests/support/http_test_server.h"

namespace drav::testing_support {

class ClaudeModelStandIn {
 public:
  static constexpr char kClosingText[] = "The echo ran.";

  // `prompt`: the person's text that starts the turn; `commands`: the Bash
  // commands the turn runs, one tool use each, in order.
  ClaudeModelStandIn(std::string prompt, std::vector<std::string> commands);

  // The value for ANTHROPIC_BASE_URL.
  std::string BaseUrl() const;
  // The bodies of the calls that carried the prompt, and of those that
  // carried the result of command `step`, oldest first.
  std::vector<std::string> PromptRequests() const;
  std::vector<std::string> ToolResultRequests(size_t step) const;
  std::vector<drav::testing::ReceivedRequest> Requests() const { return server_.requests(); }

  // The stand-in's id of the tool use of command `step`.
  static std::string ToolUseId(size_t step);

  enum class Kind { kOther, kPrompt, kToolResult };
  struct Turn {
    Kind kind = Kind::kOther;
    size_t step = 0;  // of a tool result
  };
  static Turn TurnOf(const std::string& request_body, const std::string& prompt);
  // The answer to one request body, streamed or not as the request asks.
  static std::string Answer(const std::string& request_body, const std::string& prompt,
                            const std::vector<std::string>& commands);

 private:
  std::vector<std::string> BodiesOf(Kind kind, size_t step) const;

  std::string prompt_;
  std::vector<std::string> commands_;
  drav::testing::HttpTestServer server_;
};

}  // namespace drav::testing_support
