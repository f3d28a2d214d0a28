#pragma once

// The source leases of the loopback test server, as a team server lends a
// session to the daemon that resumes it: "BeginSourceResume" grants a new
// lease token on the session for kLeaseSeconds (a later grant on the same
// session ends the earlier one), "RenewHandoffTakeover" answers true while
// the token's lease stands and false once it ended or never was, and
// "EndHandoffTakeover" ends it. The server answers these methods so unless a
// test scripts them. Members may be called from any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/signalr/hub_protocol.h"

namespace drav::test_server {

class TestSourceLeases {
 public:
  static constexpr int32_t kLeaseSeconds = 30;

  // Each answers with the invocation's result, as raw JSON.
  std::string Begin(const signalr::HubMessage& message);
  std::string Renew(const signalr::HubMessage& message);
  std::string End(const signalr::HubMessage& message);

 private:
  mutable std::mutex mutex_;
  // Token to session, for the leases that stand.
  std::map<std::string, std::string> leases_;
  uint64_t granted_ = 0;
};

}  // namespace drav::test_server
