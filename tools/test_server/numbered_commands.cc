#include "tools/test_server/numbered_commands.h"

#include <memory>
#include <mutex>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "tools/test_server/test_hub_server.h"

namespace drav::test_server {

RegisteredDaemon::RegisteredDaemon(TestHubServer& server) {
  server.AnswerInvocations("AgentRegisteredAcked", [](const signalr::HubMessage&) {
    return std::optional(InvocationAnswer{R"({"registered":true})", {}});
  });
  server.OnRegistered([shared = shared_](const signalr::HubMessage& connect) {
    const boost::json::object record = boost::json::parse(connect.arguments.at(0)).as_object();
    std::lock_guard lock(shared->mutex);
    shared->epoch = std::string(record.at("epoch").as_string());
  });
}

std::string RegisteredDaemon::Epoch() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->epoch;
}

std::string CommandAnswerText(std::string_view method, std::string_view record_text) {
  const boost::json::object record = boost::json::parse(record_text).as_object();
  if (method != "CommandAck") return "rejected:" + std::string(record.at("reason").as_string());
  const boost::json::value& outcome = record.at("outcome_kind");
  return "ack:" + std::string(record.at("state").as_string()) + ":" +
         (outcome.is_null() ? std::string("-") : std::string(outcome.as_string()));
}

std::map<int64_t, std::vector<std::string>> AnswersBySeq(const ServerRecords& records, size_t from) {
  std::map<int64_t, std::vector<std::string>> answers;
  for (size_t i = from; i < records.messages.size(); ++i) {
    const auto& m = records.messages[i];
    if (m.message.type != signalr::MessageType::kInvocation) continue;
    if (m.message.target != "CommandAck" && m.message.target != "CommandRejected") continue;
    const std::string& record = m.message.arguments.at(0);
    const int64_t seq = boost::json::parse(record).as_object().at("seq").to_number<int64_t>();
    answers[seq].push_back(CommandAnswerText(m.message.target, record));
  }
  return answers;
}

std::string BorrowedLaunchCommand(const BorrowedLaunch& launch) {
  boost::json::object command;
  command["agent_id"] = launch.agent_id;
  command["epoch"] = launch.epoch;
  command["seq"] = launch.seq;
  command["command_id"] = launch.command_id;
  command["prompt"] = launch.prompt;
  command["vendor"] = launch.vendor;
  command["repo_path"] = launch.repo;
  command["borrowed"] = true;
  command["borrow_cwd"] = launch.cwd.empty() ? launch.repo : launch.cwd;
  command["effort"] = "AUTO";
  if (!launch.kind.empty()) command["kind"] = launch.kind;
  command["requester_is_owner"] = launch.requester_is_owner;
  if (!launch.requester_user_id.empty()) command["requester_user_id"] = launch.requester_user_id;
  if (!launch.requester_display.empty()) command["requester_display"] = launch.requester_display;
  for (const auto& [name, value] : launch.members) command[name] = boost::json::parse(value);
  return boost::json::serialize(command);
}

std::function<std::string()> LaunchAfterRegistration(TestHubServer& server, BorrowedLaunch launch) {
  server.AnswerInvocations("AgentRegisteredAcked", [](const signalr::HubMessage&) {
    return std::optional(InvocationAnswer{R"({"registered":true})", {}});
  });
  auto epoch = std::make_shared<std::pair<std::mutex, std::string>>();
  server.OnRegistered([&server, epoch, launch](const signalr::HubMessage& connect) {
    BorrowedLaunch command = launch;
    {
      const boost::json::value record = boost::json::parse(connect.arguments.at(0));
      std::lock_guard lock(epoch->first);
      epoch->second = std::string(record.at("epoch").as_string());
      command.epoch = epoch->second;
    }
    server.InvokeClient("LaunchAgent", {BorrowedLaunchCommand(command)});
  });
  return [epoch] {
    std::lock_guard lock(epoch->first);
    return epoch->second;
  };
}

namespace {

std::string Launch(std::string_view epoch, int64_t seq, const std::string& command_id) {
  boost::json::object launch;
  launch["agent_id"] = "agent-" + std::to_string(seq);
  launch["epoch"] = epoch;
  launch["seq"] = seq;
  launch["command_id"] = command_id;
  return boost::json::serialize(launch);
}

}  // namespace

std::string NumberedStopCommand(std::string_view agent_id, std::string_view epoch, int64_t seq) {
  boost::json::object stop;
  stop["agent_id"] = agent_id;
  stop["epoch"] = epoch;
  stop["seq"] = seq;
  stop["command_id"] = "cmd-" + std::to_string(seq);
  return boost::json::serialize(stop);
}

std::string ProcessedPrefixCommand(std::string_view epoch, int64_t up_to_seq) {
  boost::json::object prefix;
  prefix["epoch"] = epoch;
  prefix["up_to_seq"] = up_to_seq;
  return boost::json::serialize(prefix);
}

std::optional<std::vector<ScriptedInvocation>> NumberedCommandScript(std::string_view script, std::string_view epoch) {
  std::vector<ScriptedInvocation> out;
  int64_t seq = 0;
  int64_t last_launch = 0;
  while (!script.empty()) {
    const size_t comma = script.find(',');
    const std::string_view token = script.substr(0, comma);
    script = comma == std::string_view::npos ? std::string_view() : script.substr(comma + 1);
    if (token == "next") {
      ++seq;
      last_launch = seq;
      out.push_back({"LaunchAgent", Launch(epoch, seq, "cmd-" + std::to_string(seq))});
    } else if (token == "gap") {
      out.push_back({"LaunchAgent", Launch(epoch, seq + 2, "cmd-gap-" + std::to_string(seq + 2))});
    } else if (token == "dup") {
      if (out.empty()) return std::nullopt;
      // The last numbered command, as it was.
      for (auto it = out.rbegin(); it != out.rend(); ++it) {
        if (it->method != "AckProcessedPrefix") {
          out.push_back(*it);
          break;
        }
      }
    } else if (token == "other-epoch") {
      out.push_back({"LaunchAgent", Launch(std::string(epoch) + "-other", seq + 1, "cmd-other-" + std::to_string(seq + 1))});
    } else if (token == "stop") {
      ++seq;
      out.push_back({"StopAgentV2", NumberedStopCommand("agent-" + std::to_string(last_launch), epoch, seq)});
    } else if (token == "status") {
      boost::json::object request;
      request["nonce"] = "status-" + std::to_string(out.size() + 1);
      out.push_back({"RequestStatusReport2", boost::json::serialize(request)});
    } else if (token == "prefix") {
      out.push_back({"AckProcessedPrefix", ProcessedPrefixCommand(epoch, seq)});
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void SendAfterRegistration(TestHubServer& server, std::string script) {
  server.OnRegistered([&server, script = std::move(script)](const signalr::HubMessage& connect) {
    std::string epoch;
    boost::system::error_code ec;
    const boost::json::value record = boost::json::parse(connect.arguments.empty() ? "" : connect.arguments[0], ec);
    if (!ec && record.is_object()) {
      if (const auto* value = record.as_object().if_contains("epoch"); value && value->is_string()) {
        epoch = std::string(value->as_string());
      }
    }
    for (auto& invocation : NumberedCommandScript(script, epoch).value_or(std::vector<ScriptedInvocation>{})) {
      server.InvokeClient(std::move(invocation.method), {std::move(invocation.argument)});
    }
  });
}

}  // namespace drav::test_server
