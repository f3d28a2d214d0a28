#pragma once

// The Grok Bot gateway of a cloud computer as a test sees it: a loopback
// HTTP server that answers "/api/listAgents" and
// "/api/getAgentTranscriptTail" for the chats a test gives it, newest
// entries first in pages with a "nextBeforeSeq" cursor, and refuses (401)
// any call without its bearer token. Members may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace drav::testing_support {

struct GrokBotStandInEntry {
  int32_t seq = 0;
  int64_t at_ms = 0;
  std::string text;
  std::string role = "user";
};

class GrokBotGatewayStandIn {
 public:
  explicit GrokBotGatewayStandIn(std::string token);
  ~GrokBotGatewayStandIn();

  uint16_t port() const;
  void SetChat(const std::string& id, std::vector<GrokBotStandInEntry> entries);
  // The descriptor the gateway's computer keeps for it.
  void WriteDescriptor(const std::string& path, const std::string& host = "0.0.0.0") const;
  // The methods called, in order ("listAgents", ...).
  std::vector<std::string> Calls() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace drav::testing_support
