#pragma once

// The client methods a hub connection offers the server: the handlers
// registered for each method name and argument count, and how one server
// invocation runs through them to the completion that answers it.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/logging/log.h"
#include "core/signalr/hub_protocol.h"
#include "core/signalr/hub_types.h"

namespace drav::signalr {

class HubHandlers {
 public:
  explicit HubHandlers(Logger logger) : logger_(std::move(logger)) {}

  void Add(std::string method, size_t arg_count, HubResultHandler handler, bool own_task);
  void Remove(const std::string& method);

  // Whether a handler that matches `invocation` asked for a task of its own.
  bool RunsOnOwnTask(const HubMessage& invocation) const;
  // Runs every handler that matches `invocation`, one after another; the
  // completion carries the first one's result or failure, or the refusal
  // when none matches. `invocation` must outlive the run.
  boost::asio::awaitable<HubMessage> Run(const HubMessage& invocation);

 private:
  struct Registration {
    size_t arg_count;
    HubResultHandler handler;
    bool own_task = false;
  };

  Logger logger_;
  std::map<std::string, std::vector<Registration>> handlers_;
};

}  // namespace drav::signalr
