#pragma once

// The local Grok Bot gateway of a Grok Bot cloud computer: a small HTTP API
// named by a descriptor ("gateway.json" under the home's "sand-data", or
// the output of a configured command) that gives its address and a bearer
// token. The token is read on every call and never kept, logged or written;
// it goes out in clear only to a loopback host, any other host must be
// reached over https.

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/async/clock.h"
#include "core/http/http_handler.h"
#include "core/process/process_runner.h"
#include "transcripts/grok_bot/grok_bot_source.h"

namespace drav {

class JsonDocument;

// A command whose standard output is the descriptor, such as a privileged
// read of a file the Bot's own user may no longer read. Split at white
// space and run without a shell; its output is reused for 5 seconds.
class GrokBotCommandDescriptor {
 public:
  static constexpr std::chrono::seconds kTimeLimit{15};
  static constexpr std::chrono::seconds kReuseFor{5};

  // `runner` and `clock` outlive the descriptor.
  GrokBotCommandDescriptor(std::string command, IProcessRunner& runner, const Clock& clock)
      : command_(std::move(command)), runner_(runner), clock_(clock) {}

  const std::string& command() const { return command_; }
  boost::asio::awaitable<Result<std::string>> ReadJsonAsync(CancelToken cancel);
  // A fresh run's standard output.
  boost::asio::awaitable<Result<std::string>> RunAsync(CancelToken cancel);

 private:
  std::string command_;
  IProcessRunner& runner_;
  const Clock& clock_;
  std::optional<std::pair<std::string, Clock::SteadyTime>> last_;
};

struct GrokBotFileDescriptor {
  std::string path;
};

using GrokBotDescriptor = std::variant<GrokBotFileDescriptor, GrokBotCommandDescriptor>;

// Where the gateway is and how to sign in to it; never logged.
struct GrokBotGatewayAddress {
  std::string base_url;
  std::string token;
};

class GrokBotGateway final : public IGrokBotSource {
 public:
  static constexpr int kTailLimit = 200;
  // Pages of a chat never sent before (at most 10,000 entries).
  static constexpr int kNewChatPages = 50;

  // `client` is the gateway's own client (no server sign-in, 30 s).
  GrokBotGateway(GrokBotDescriptor descriptor, HttpClient client)
      : descriptor_(std::move(descriptor)), client_(std::move(client)) {}

  const GrokBotDescriptor& descriptor() const { return descriptor_; }

  // The descriptor's text parsed; read again on every call, so a changed
  // descriptor takes effect at once. Errors carry no descriptor text.
  boost::asio::awaitable<Result<GrokBotGatewayAddress>> ReadDescriptorAsync(CancelToken cancel);
  static Result<GrokBotGatewayAddress> ParseDescriptor(std::string_view text);

  // POSTs `body` to "<base>/api/<method>" with the bearer; the parsed answer.
  boost::asio::awaitable<Result<JsonDocument>> CallAsync(std::string method, std::string body, CancelToken cancel);

  struct Page {
    std::vector<GrokBotEntry> entries;
    std::optional<int32_t> next_before_seq;
  };
  // None when the answer has no "entries" array.
  boost::asio::awaitable<Result<std::optional<Page>>> TailAsync(const std::string& chat_id,
                                                                std::optional<int32_t> before_seq, CancelToken cancel);

  boost::asio::awaitable<Result<std::vector<GrokBotAgent>>> ListAgentsAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<GrokBotRead>> ReadSinceAsync(std::string chat_id, int32_t after_seq,
                                                             CancelToken cancel) override;

  // The agents of a listAgents answer; an error when it holds no list.
  static Result<std::vector<GrokBotAgent>> AgentsOf(const JsonDocument& answer);

 private:
  GrokBotDescriptor descriptor_;
  HttpClient client_;
};

}  // namespace drav
