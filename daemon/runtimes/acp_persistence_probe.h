#pragma once

// Whether the transcript lines of a hosted session's items have reached
// the server yet: a policy judge may rely only on user turns it can read.

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"

namespace drav {

class IAcpPersistenceProbe {
 public:
  virtual ~IAcpPersistenceProbe() = default;
  // Waits at most `limit` for `item_ids` to be persisted; the ids that are.
  virtual boost::asio::awaitable<std::set<std::string>> AwaitPersistedAsync(std::vector<std::string> item_ids,
                                                                            std::chrono::nanoseconds limit,
                                                                            CancelToken cancel) = 0;
};

}  // namespace drav
