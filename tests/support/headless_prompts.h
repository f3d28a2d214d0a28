#pragma once

// The server's headless prompts as the tests send them: a deadline some
// seconds from now in the server's form, and one prompt asked of a running
// daemon through the loopback test server, answered with the daemon's reply.

#include <ctime>
#include <optional>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/daemon_process.h"
#include "tools/test_server/test_hub_server.h"

namespace drav::testing_support {

// "YYYY-MM-DDTHH:MM:SS+00:00", `seconds` from now.
inline std::string HeadlessDeadlineIn(int seconds) {
  const std::time_t at = std::time(nullptr) + seconds;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", std::gmtime(&at));
  return text;
}

// The reply to `request`, or an empty object (and a failure) when the daemon
// did not answer.
inline boost::json::object AskHeadlessPrompt(test_server::TestHubServer& server, const boost::json::object& request,
                                             const DaemonProcess& daemon) {
  const std::string call = server.InvokeClient("RunHeadlessPrompt", {boost::json::serialize(request)}, true);
  const std::optional<signalr::HubMessage> completion = test_server::WaitForCompletion(server, call, kDaemonEventLimit);
  EXPECT_TRUE(completion && completion->result) << daemon.Text();
  if (!completion || !completion->result) return {};
  return boost::json::parse(*completion->result).as_object();
}

}  // namespace drav::testing_support
