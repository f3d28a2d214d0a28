/*
 * Serves scripted chats over HTTP and reports which methods were called. The server hands each
 * request to State::Answer, which checks the token, then reads the chats under the mutex that
 * SetChat also takes. Tests fill chats with SetChat, point a client at port() or a written
 * descriptor, and look at Calls() afterwards.
 */
#include "tests/support/grok_bot_gateway_stand_in.h"

#include <fstream>
#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "tests/support/http_test_server.h"

namespace drav::testing_support {

struct GrokBotGatewayStandIn::State {
  testing::TestResponse Answer(const testing::ReceivedRequest& request) {
    if (request.Header("Authorization") != "Bearer " + token) return {.status = 401};
    boost::json::error_code ec;
    // A parse error is only kept in `ec` here: listAgents answers whatever the body, while the
    // transcript call turns it into a 404.
    const boost::json::value body = boost::json::parse(request.body, ec);
    std::lock_guard lock(mutex);
    if (request.target == "/api/listAgents") {
      boost::json::array agents;
      for (const auto& [id, entries] : chats) {
        // The last entry counts as the newest, so a chat's entries must be given in ascending seq
        // order; paging relies on it too.
        const int32_t newest = entries.empty() ? 0 : entries.back().seq;
        agents.push_back({{"id", id}, {"name", "Bot " + id}, {"isRunningTurn", false}, {"snapshotSeq", newest}});
      }
      return {.body = boost::json::serialize(boost::json::object{{"agents", agents}})};
    }
    if (request.target != "/api/getAgentTranscriptTail" || ec || !body.is_object()) return {.status = 404};
    const auto chat = chats.find(std::string(body.at("id").as_string()));
    if (chat == chats.end()) return {.status = 404};
    const int64_t limit = body.at("limit").as_int64();
    const boost::json::value* before = body.as_object().if_contains("beforeSeq");
    // These point into `chats` and stay valid because the lock is held until the answer is built.
    std::vector<const GrokBotStandInEntry*> older;
    for (const auto& entry : chat->second) {
      if (before == nullptr || entry.seq < before->as_int64()) older.push_back(&entry);
    }
    // With seqs 1 to 5 and limit 2, from is 3: the page holds 4 and 5 and the cursor is 4. Asking
    // before 4 gives 2 and 3 with cursor 2, and asking before 2 gives 1 with no cursor, which
    // marks the oldest page.
    const size_t from = older.size() > static_cast<size_t>(limit) ? older.size() - static_cast<size_t>(limit) : 0;
    boost::json::array page;
    for (size_t i = from; i < older.size(); ++i) {
      const GrokBotStandInEntry& entry = *older[i];
      page.push_back({{"id", "entry-" + std::to_string(entry.seq)},
                      {"seq", entry.seq},
                      {"timestampMs", entry.at_ms},
                      {"kind", "message"},
                      {"role", entry.role},
                      {"text", entry.text}});
    }
    boost::json::object answer{{"entries", page}};
    if (from > 0) answer["nextBeforeSeq"] = older[from]->seq;
    return {.body = boost::json::serialize(answer)};
  }

  std::string token;
  // Guards `chats`; `token` needs no lock, being set before the server exists and only read
  // afterwards.
  std::mutex mutex;
  std::map<std::string, std::vector<GrokBotStandInEntry>> chats;
  std::unique_ptr<testing::HttpTestServer> server;
};

GrokBotGatewayStandIn::GrokBotGatewayStandIn(std::string token) : state_(std::make_shared<State>()) {
  state_->token = std::move(token);
  // The handler captures a plain pointer because a shared one would make State, which owns the
  // server, keep itself alive.
  State* state = state_.get();
  state_->server = std::make_unique<testing::HttpTestServer>(
      [state](const testing::ReceivedRequest& request) { return state->Answer(request); });
}

// The server goes first, while the token, mutex and chats its handler uses still exist.
GrokBotGatewayStandIn::~GrokBotGatewayStandIn() { state_->server.reset(); }

uint16_t GrokBotGatewayStandIn::port() const { return state_->server->port(); }

void GrokBotGatewayStandIn::SetChat(const std::string& id, std::vector<GrokBotStandInEntry> entries) {
  std::lock_guard lock(state_->mutex);
  state_->chats[id] = std::move(entries);
}

void GrokBotGatewayStandIn::WriteDescriptor(const std::string& path, const std::string& host) const {
  // Host and token are written unescaped, so neither may hold a quote or backslash.
  std::ofstream(path) << R"({"host":")" << host << R"(","port":)" << port() << R"(,"token":")" << state_->token
                      << "\"}";
}

std::vector<std::string> GrokBotGatewayStandIn::Calls() const {
  std::vector<std::string> calls;
  for (const auto& request : state_->server->requests()) {
    // Keeps what follows the last slash: "/api/listAgents" becomes "listAgents".
    calls.push_back(request.target.substr(request.target.rfind('/') + 1));
  }
  return calls;
}

}  // namespace drav::testing_support
