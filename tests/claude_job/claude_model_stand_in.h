#pragma once

// A loopback stand-in for the Anthropic Messages API, enough for Claude Code
// to run a whole turn offline. Every call is POST /v1/messages; a streamed
// one (`"stream": true`) is answered with server-sent events, any other with
// one JSON message. The turn is scripted by the conversation:
//   - the last user message (the program's own "system" messages after it
//     aside) carries the result of the stand-in's tool use: the closing
//     text, `kClosingText`;
//   - one of its texts is the scripted prompt: a Bash tool use,
//     `echo <echoed>`;
//   - anything else (titles, side questions): the text "ok".

#include <string>
#include <vector>

#include "tests/support/http_test_server.h"

namespace drav::testing_support {

class ClaudeModelStandIn {
 public:
  static constexpr char kClosingText[] = "The echo ran.";
  static constexpr char kToolUseId[] = "toolu_01StandInEcho";

  // `prompt`: the person's text that starts the tool use; `echoed`: what the
  // Bash command echoes.
  ClaudeModelStandIn(std::string prompt, std::string echoed);

  // The value for ANTHROPIC_BASE_URL.
  std::string BaseUrl() const;
  // The bodies of the calls answered with the tool use, and of those that
  // carried its result, oldest first.
  std::vector<std::string> PromptRequests() const;
  std::vector<std::string> ToolResultRequests() const;
  std::vector<drav::testing::ReceivedRequest> Requests() const { return server_.requests(); }

  enum class Turn { kOther, kPrompt, kToolResult };
  static Turn TurnOf(const std::string& request_body, const std::string& prompt);
  // The answer to one request body, streamed or not as the request asks.
  static std::string Answer(const std::string& request_body, const std::string& prompt, const std::string& echoed);

 private:
  std::vector<std::string> BodiesOf(Turn turn) const;

  std::string prompt_;
  std::string echoed_;
  drav::testing::HttpTestServer server_;
};

}  // namespace drav::testing_support
