#include "daemon/orchestrator/agent_terminal_clients.h"

#include <algorithm>

#include "daemon/control/local_socket_sink.h"

namespace drav {

void AgentTerminalClients::Offer(const TerminalChunk& chunk) const {
  for (const Client& client : clients_) client.sink->TryEnqueue(chunk);
}

void AgentTerminalClients::Add(std::shared_ptr<LocalSocketSink> sink) {
  clients_.push_back(Client{.sink = std::move(sink), .size = {}});
}

void AgentTerminalClients::Remove(const LocalSocketSink* sink) {
  std::erase_if(clients_, [sink](const Client& client) { return client.sink.get() == sink; });
}

void AgentTerminalClients::CompleteAll() {
  for (Client& client : clients_) client.sink->Complete();
  clients_.clear();
}

void AgentTerminalClients::SetClientSize(const LocalSocketSink* sink, TerminalSize size) {
  for (Client& client : clients_) {
    if (client.sink.get() == sink) client.size = size;
  }
}

TerminalSize AgentTerminalClients::Clamp() const {
  TerminalSize clamp;
  auto take = [](uint16_t& smallest, uint16_t value) {
    if (value != 0 && (smallest == 0 || value < smallest)) smallest = value;
  };
  for (const Client& client : clients_) {
    take(clamp.cols, client.size.cols);
    take(clamp.rows, client.size.rows);
  }
  if (server_size_) {
    take(clamp.cols, server_size_->cols);
    take(clamp.rows, server_size_->rows);
  }
  return clamp;
}

}  // namespace drav
