#include "tools/test_server/demo_launch.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/base/base64.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav::test_server {

namespace {

// The epoch a DaemonConnect carried, empty when it has none.
std::string EpochOf(const signalr::HubMessage& connect) {
  boost::system::error_code ec;
  const boost::json::value record = boost::json::parse(connect.arguments.empty() ? "" : connect.arguments[0], ec);
  if (ec || !record.is_object()) return {};
  const boost::json::value* epoch = record.as_object().if_contains("epoch");
  return epoch && epoch->is_string() ? std::string(epoch->as_string()) : std::string();
}

// The bytes of a SendTerminalOutput for `agent_id`; none for anything else.
std::optional<std::string> OutputFor(const signalr::HubMessage& message, std::string_view agent_id) {
  if (message.target != "SendTerminalOutput" || message.arguments.empty()) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value record = boost::json::parse(message.arguments[0], ec);
  if (ec || !record.is_object()) return std::nullopt;
  const boost::json::object& output = record.as_object();
  const boost::json::value* agent = output.if_contains("agent_id");
  const boost::json::value* data = output.if_contains("base64_data");
  if (!agent || !agent->is_string() || agent->as_string() != agent_id || !data || !data->is_string()) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  if (!DecodeBase64(std::string_view(data->as_string()), bytes)) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

// The agent's output with the private-mode switches left out (ESC [ ? …
// h or l: bracketed paste, the alternate screen, a hidden cursor), which
// would otherwise change the mode of the terminal the demo is watched in
// and outlast the demo. A switch cut between two chunks is held until its
// end arrives.
class ModeSwitchFilter {
 public:
  std::string Feed(std::string_view chunk) {
    std::string out;
    for (char c : chunk) {
      if (held_.empty()) {
        if (c == '\x1b') {
          held_.push_back(c);
        } else {
          out.push_back(c);
        }
        continue;
      }
      held_.push_back(c);
      const size_t n = held_.size();
      if ((n == 2 && c != '[') || (n == 3 && c != '?')) {
        out += held_;
        held_.clear();
      } else if (n > 3 && !((c >= '0' && c <= '9') || c == ';')) {
        if (c != 'h' && c != 'l') out += held_;
        held_.clear();
      } else if (n > kLongestSwitch) {
        out += held_;
        held_.clear();
      }
    }
    return out;
  }

 private:
  static constexpr size_t kLongestSwitch = 32;
  std::string held_;
};

}  // namespace

const std::vector<DemoVendor>& DemoVendors() {
  static const std::vector<DemoVendor> vendors = {
      {.vendor = "claude", .extra_members = {}},
      // Hosted over ACP: the test server prints its transcript batches.
      {.vendor = "mistral-vibe", .extra_members = {}},
      // Hosted over ACP too: the Gemini CLI (its job runs the real one).
      {.vendor = "gemini", .extra_members = {}},
      // Hosted over its app-server, whatever the daemon's Codex default:
      // the session's event batches are printed, there is no terminal.
      {.vendor = "codex", .extra_members = {{"expected_runtime_transport", R"("app-server")"}}},
  };
  return vendors;
}

const DemoVendor* FindDemoVendor(std::string_view vendor) {
  for (const DemoVendor& known : DemoVendors()) {
    if (known.vendor == vendor) return &known;
  }
  return nullptr;
}

std::string DemoAgentId(std::string_view vendor) { return "demo-" + std::string(vendor); }

std::optional<std::string> DemoLaunchCommand(std::string_view vendor, const std::string& repo, std::string_view epoch) {
  const DemoVendor* known = FindDemoVendor(vendor);
  if (known == nullptr) return std::nullopt;
  std::string command = BorrowedLaunchCommand({.agent_id = DemoAgentId(vendor),
                                               .epoch = std::string(epoch),
                                               .seq = 1,
                                               .command_id = "demo-1",
                                               .prompt = "Say hello to the demo.",
                                               .vendor = known->vendor,
                                               .repo = repo});
  if (known->extra_members.empty()) return command;
  boost::json::object launch = boost::json::parse(command).as_object();
  for (const auto& [name, value] : known->extra_members) launch[name] = boost::json::parse(value);
  return boost::json::serialize(launch);
}

void StartDemo(TestHubServer& server, DemoOptions options) {
  const std::string agent_id = DemoAgentId(options.vendor);
  server.AnswerInvocations("AgentRegisteredAcked", [](const signalr::HubMessage&) {
    return std::optional(InvocationAnswer{R"({"registered":true})", {}});
  });
  // The launch of the newest registration, sent at once or, recorded, once
  // its recording question is answered.
  auto pending = std::make_shared<std::optional<std::string>>();
  auto launch = [&server, vendor = options.vendor, repo = options.repo, show = options.show, pending] {
    if (!pending->has_value()) return;
    show("demo: launching " + DemoAgentId(vendor) + " in " + repo + "\n");
    server.InvokeClient("LaunchAgent", {std::move(**pending)});
    pending->reset();
  };
  // A daemon registers again on the same epoch when it re-advertises what it
  // can host (or reconnects); its demo agent is launched once, at the first.
  auto epochs = std::make_shared<std::set<std::string>>();
  server.OnRegistered([vendor = options.vendor, repo = options.repo, record = options.record, pending, launch,
                       epochs](const signalr::HubMessage& connect) {
    const std::string epoch = EpochOf(connect);
    if (!epochs->insert(epoch).second) return;
    *pending = DemoLaunchCommand(vendor, repo, epoch);
    if (!record) launch();
  });
  if (options.record) server.OnAnswered("WatcherDetach", [launch](const signalr::HubMessage&) { launch(); });
  server.SetMessageObserver([messages = options.messages, agent_id, show = options.show,
                             filter = std::make_shared<ModeSwitchFilter>()](const ReceivedMessage& received) {
    if (messages) messages(received);
    if (std::optional<std::string> output = OutputFor(received.message, agent_id)) {
      if (const std::string shown = filter->Feed(*output); !shown.empty()) show(shown);
    }
  });
  server.run_events().SetObserver(
      [run_events = options.run_events, agent_id, show = options.show](const RunEventPost& post) {
        if (run_events) run_events(post);
        if (post.agent_id == agent_id) show("demo: run event " + TestRunEvents::Describe(post) + "\n");
      });
}

}  // namespace drav::test_server
