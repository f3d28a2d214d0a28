#pragma once

// A loopback stand-in for the OpenAI Responses API, enough for the Codex CLI
// to run a whole turn offline. Every call is POST /v1/responses, streamed as
// server-sent events. The turn is scripted by the conversation's last input
// item:
//   - the person's message holding the scripted prompt: an exec_command
//     call of the scripted command that asks to run outside the sandbox, so
//     the CLI asks its approval first;
//   - the output of that call: the closing text, `kClosingText`;
//   - anything else (titles, side questions): the text "ok".

#include <string>
#include <vector>

#include "tests/support/http_test_server.h"

namespace drav::testing_support {

class CodexResponsesStandIn {
 public:
  static constexpr char kClosingText[] = "The command ran.";
  static constexpr char kCallId[] = "call_StandInStep0";

  CodexResponsesStandIn(std::string prompt, std::string command);

  // The model provider's base_url for the CLI's config.toml.
  std::string BaseUrl() const;
  // The bodies of the calls that carried the prompt, and of those that
  // carried the command's output, oldest first.
  std::vector<std::string> PromptRequests() const;
  std::vector<std::string> CallOutputRequests() const;
  size_t RequestCount() const { return server_.requests().size(); }
  // Every call's body, oldest first.
  std::vector<std::string> RequestBodies() const;

  enum class Kind { kOther, kPrompt, kCallOutput };
  static Kind KindOf(const std::string& request_body, const std::string& prompt);
  static std::string Answer(const std::string& request_body, const std::string& prompt, const std::string& command);

 private:
  std::vector<std::string> BodiesOf(Kind kind) const;

  std::string prompt_;
  std::string command_;
  drav::testing::HttpTestServer server_;
};

}  // namespace drav::testing_support
