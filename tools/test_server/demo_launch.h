#pragma once

// The demo of the test server: once a daemon registers, the server launches
// one agent of a chosen vendor in a repository the daemon borrows (a
// numbered LaunchAgent under the registration's epoch) and shows what comes
// back: the agent's terminal output and its run events.
//
// A vendor's demo launch is the common members plus the vendor's own extra
// members (DemoVendors); a new vendor is one more row there.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav::test_server {

class TestHubServer;
struct ReceivedMessage;
struct RunEventPost;

struct DemoVendor {
  std::string vendor;
  // Members added to the launch, by name, as raw JSON values.
  std::map<std::string, std::string> extra_members;
};

// The vendors the demo can launch.
const std::vector<DemoVendor>& DemoVendors();
const DemoVendor* FindDemoVendor(std::string_view vendor);

// The demo agent's id for `vendor`.
std::string DemoAgentId(std::string_view vendor);

// The LaunchAgent argument (JSON) for the demo agent of `vendor` working in
// `repo`, numbered 1 under `epoch`; none for a vendor the demo does not know.
std::optional<std::string> DemoLaunchCommand(std::string_view vendor, const std::string& repo, std::string_view epoch);

struct DemoOptions {
  std::string vendor;
  std::string repo;
  // Called with what the server receives for the demo agent: its decoded
  // terminal output as it comes, and one line per run event.
  std::function<void(std::string_view)> show;
  // Observers the demo's own come after (the server has one of each).
  std::function<void(const ReceivedMessage&)> messages;
  std::function<void(const RunEventPost&)> run_events;
  // A recorded demo: the launch waits until the daemon has asked whether
  // the server records ("WatcherDetach" on its control connection) and has
  // its yes, since a daemon claims a session for recording only once it
  // knows.
  bool record = false;
};

// Launches the demo agent after the first accepted registration of each
// daemon epoch (recorded: once the registration's recording question is
// answered); a later registration on the same epoch launches nothing. Replaces the
// registration hook, the "WatcherDetach" answer hook and both observers of
// `server`.
void StartDemo(TestHubServer& server, DemoOptions options);

}  // namespace drav::test_server
