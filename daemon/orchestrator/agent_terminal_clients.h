#pragma once

// The local terminal clients attached to one agent: each client's output
// sink and the size it last reported, and the size the server asked for.
// Loop-only, like the agent record that holds it: the output pump's Offer,
// an attachment's replay-and-add and every re-clamp are sections without a
// suspension, so a client sees each chunk exactly once (in its replay or
// through its sink) and sizes never change under a clamp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/runtimes/terminal_output_buffer.h"

namespace drav {

class LocalSocketSink;

struct TerminalSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const TerminalSize&) const = default;
};

class AgentTerminalClients {
 public:
  // The output pump: hands the chunk to every attached client, in the
  // order they attached. Never waits.
  void Offer(const TerminalChunk& chunk) const;

  void Add(std::shared_ptr<LocalSocketSink> sink);
  // Removes the client and its size.
  void Remove(const LocalSocketSink* sink);
  // Ends every client's stream (what it queued is still written) and
  // forgets them all: a shutdown that keeps the agent lets its clients
  // re-attach to the resumed agent.
  void CompleteAll();
  void SetClientSize(const LocalSocketSink* sink, TerminalSize size);
  void SetServerSize(std::optional<TerminalSize> size) { server_size_ = size; }
  std::optional<TerminalSize> ServerSize() const { return server_size_; }

  // The smallest non-zero columns and, on its own, the smallest non-zero
  // rows over the clients' sizes and the server's size.
  TerminalSize Clamp() const;
  size_t Count() const { return clients_.size(); }

 private:
  struct Client {
    std::shared_ptr<LocalSocketSink> sink;
    TerminalSize size;
  };
  std::vector<Client> clients_;
  std::optional<TerminalSize> server_size_;
};

}  // namespace drav
