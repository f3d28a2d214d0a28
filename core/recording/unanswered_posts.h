#pragma once

// Markers of spooled posts in flight: an empty file in ".unanswered" under a
// spool partition for as long as a post runs, so that a post that was sent
// and never answered (the process died, the connection broke after sending)
// leaves a trace on disk.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/recording/spool_partition.h"

namespace drav {

struct UnansweredPosts {
  using Post = std::function<boost::asio::awaitable<Result<DrainOutcome>>()>;

  // "<root>/.unanswered/<key>.<32 hex>", created empty; none for an id
  // without a key or on an error.
  static std::optional<std::string> Begin(const std::string& root, std::string_view session_id);
  static void End(const std::optional<std::string>& marker);
  // False only when the request failed before it can have reached the server
  // (name resolution, connecting, the TLS handshake).
  static bool Sent(const Error& error);
  // Runs `post` between Begin and End. A failed post answers TransientStop
  // and keeps its marker unless it was never sent.
  static boost::asio::awaitable<DrainOutcome> TrackAsync(std::string root, std::string session_id, Post post);
};

}  // namespace drav
