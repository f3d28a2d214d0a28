#pragma once

// A script of the server's numbered commands, sent to a daemon once it has
// registered, with the epoch its registration carried:
//
//   next         a launch with the next sequence number
//   gap          a launch that skips one number (the daemon refuses it)
//   dup          the last numbered command again, same id
//   other-epoch  a launch with the next number under another epoch
//   stop         a numbered stop of the last launched agent
//   prefix       AckProcessedPrefix up to the last number sent
//   status       RequestStatusReport2 with the nonce "status-<position>"
//                (its 1-based place in the script)
//
// Tokens are separated by commas: "next,next,dup,gap,other-epoch,stop,prefix".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drav::test_server {

class TestHubServer;
struct ServerRecords;

// Answers every AgentRegisteredAcked as registered and keeps the epoch of
// the daemon's latest registration, which numbered commands are addressed
// with. Built once the server has started; the server must outlive it.
class RegisteredDaemon {
 public:
  explicit RegisteredDaemon(TestHubServer& server);
  // Empty until the daemon has registered.
  std::string Epoch() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::string epoch;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A daemon's answer to a numbered command as "ack:<state>:<outcome>" ("-"
// for no outcome) or "rejected:<reason>": `method` is "CommandAck" or
// "CommandRejected", `record` its JSON argument.
std::string CommandAnswerText(std::string_view method, std::string_view record);
// The daemon's answers the server received, by sequence number, in arrival
// order; those of the messages from the `from`th on.
std::map<int64_t, std::vector<std::string>> AnswersBySeq(const ServerRecords& records, size_t from = 0);

// A numbered LaunchAgent of an agent working in a repository the daemon
// borrows (default effort).
struct BorrowedLaunch {
  std::string agent_id;
  std::string epoch;
  int64_t seq = 1;
  std::string command_id;
  std::string prompt;
  std::string vendor;
  std::string repo;
  // The working directory inside `repo`; the repository itself when empty.
  std::string cwd;
  // The launch kind ("Review", "ReviewFlow"); sent only when set.
  std::string kind;
  // Who asked for it; the owner by default. Ids and names are sent only
  // when set.
  bool requester_is_owner = true;
  std::string requester_user_id;
  std::string requester_display;
  // Further members (name, raw JSON text), set last: a member given here
  // replaces the one above.
  std::vector<std::pair<std::string, std::string>> members;
};
std::string BorrowedLaunchCommand(const BorrowedLaunch& launch);

// A numbered StopAgentV2 of `agent_id`, its command id "cmd-<seq>".
std::string NumberedStopCommand(std::string_view agent_id, std::string_view epoch, int64_t seq);
// AckProcessedPrefix: the server has seen every outcome up to `up_to_seq`.
std::string ProcessedPrefixCommand(std::string_view epoch, int64_t up_to_seq);

// Answers AgentRegisteredAcked as registered and sends `launch` after every
// accepted DaemonConnect, under the epoch that registration carried (its
// `epoch` member is ignored). The answer reads the last epoch seen.
std::function<std::string()> LaunchAfterRegistration(TestHubServer& server, BorrowedLaunch launch);

struct ScriptedInvocation {
  std::string method;
  std::string argument;  // raw JSON
  bool operator==(const ScriptedInvocation&) const = default;
};

// The invocations of `script` for a daemon of `epoch`; none when a token
// is unknown.
std::optional<std::vector<ScriptedInvocation>> NumberedCommandScript(std::string_view script, std::string_view epoch);

// Sends `invocations` after every accepted DaemonConnect, under the epoch
// that registration carried.
void SendAfterRegistration(TestHubServer& server, std::string script);

}  // namespace drav::test_server
