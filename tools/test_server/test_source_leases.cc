/*
 * Keeps a map from token to session in which a lease stands exactly as long as its entry does.
 * Begin adds an entry, Renew only looks for it, and End or a later Begin on the same session
 * removes it. Two Begins on one session give "source-lease-1" and "source-lease-2", after which
 * Renew answers "false" for the first and "true" for the second.
 */
#include "tools/test_server/test_source_leases.h"

#include <boost/json.hpp>

#include <iterator>

namespace drav::test_server {
namespace {

// The first argument of an invocation, parsed; null when it is not JSON.
boost::json::value FirstArgument(const signalr::HubMessage& message) {
  if (message.arguments.empty()) return nullptr;
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(message.arguments[0], ec);
  return ec ? boost::json::value(nullptr) : parsed;
}

// An unusable argument gives an empty token, which matches no lease because granted ones start
// with "source-lease-".
std::string TokenOf(const signalr::HubMessage& message) {
  const boost::json::value token = FirstArgument(message);
  return token.is_string() ? std::string(token.as_string()) : std::string();
}

}  // namespace

std::string TestSourceLeases::Begin(const signalr::HubMessage& message) {
  const boost::json::value request = FirstArgument(message);
  const boost::json::value* session =
      request.is_object() ? request.as_object().if_contains("source_session_id") : nullptr;
  if (!session || !session->is_string() || session->as_string().empty()) {
    return R"({"token":null,"refusal":"source_session_missing","lease_seconds":0})";
  }
  std::lock_guard lock(mutex_);
  for (auto it = leases_.begin(); it != leases_.end();) {
    // Continues from the iterator erase returns, as the erased one is no longer valid.
    it = it->second == session->as_string() ? leases_.erase(it) : std::next(it);
  }
  const std::string token = "source-lease-" + std::to_string(++granted_);
  leases_.emplace(token, std::string(session->as_string()));
  return R"({"token":")" + token + R"(","refusal":null,"lease_seconds":)" + std::to_string(kLeaseSeconds) + "}";
}

std::string TestSourceLeases::Renew(const signalr::HubMessage& message) {
  std::lock_guard lock(mutex_);
  return leases_.contains(TokenOf(message)) ? "true" : "false";
}

std::string TestSourceLeases::End(const signalr::HubMessage& message) {
  std::lock_guard lock(mutex_);
  // Ending an unknown or already ended token changes nothing and gets the same answer.
  leases_.erase(TokenOf(message));
  return "null";
}

}  // namespace drav::test_server
