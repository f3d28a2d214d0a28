#pragma once

// A test of the built daemon recording the terminal sessions handed to it:
// the daemon "rec" in the scratch root's isolated environment, started
// against a test server and connected, and a session handed to it over its
// control socket.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/terminal_recording_session.h"

namespace drav::testing_support {

class RecordingDaemonTest : public ScratchDirTest {
 protected:
  // The daemon once it is connected to the server at `server_url`; `extra`
  // goes into its environment.
  std::unique_ptr<DaemonProcess> StartRecordingDaemon(
      const std::string& server_url, const std::map<std::string, std::optional<std::string>>& extra = {}) const {
    auto daemon = std::make_unique<DaemonProcess>(RecordingDaemonOptions(root_, server_url, "rec", extra));
    EXPECT_TRUE(daemon->WaitForLine("Connected and registered as 'rec'", kDaemonConnectLimit)) << daemon->Text();
    return daemon;
  }
  // Hands `session` over and checks that the daemon records it.
  void Record(DaemonProcess& daemon, const TerminalRecordingSession& session, const std::string& server_url) const {
    ASSERT_EQ(TerminalRecordingSession::AskOnceDecided((root_ / "daemons" / "rec.sock").string(),
                                                       session.Request(server_url)),
              "recording")
        << daemon.Text();
  }
};

}  // namespace drav::testing_support
