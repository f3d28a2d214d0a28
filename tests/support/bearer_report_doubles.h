#pragma once

// Bearers and bearer-refusal sinks for tests and benchmarks of the hub link.

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/http/bearer_rejection_report.h"
#include "core/signalr/hub_connection.h"

namespace drav::testing_support {

// A hub link whose refused bearers nobody reads.
class IgnoredBearerReports final : public IBearerRejectionSink {
 public:
  void BearerRejected(const std::string&) override {}
};

// A hub link that presents the same bearer every time; none sends no
// Authorization header.
class FixedAccessToken final : public signalr::IAccessTokenProvider {
 public:
  explicit FixedAccessToken(std::optional<std::string> token = std::nullopt) : token_(std::move(token)) {}
  boost::asio::awaitable<std::optional<std::string>> TokenAsync() override { co_return token_; }

 private:
  const std::optional<std::string> token_;
};

}  // namespace drav::testing_support
