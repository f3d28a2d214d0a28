// The start-up command lane against the loopback test server: numbered
// commands from the server are answered in order, by sequence number.

#include "daemon/host/interim_command_lane.h"

#include <map>

#include <boost/json.hpp>

#include "tests/daemon/hub/hub_test_fixture.h"
#include "tools/test_server/numbered_commands.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using signalr::MessageType;
using test_server::ServerRecords;
using testing_support::kHubTestDeadline;

// With no command_id given, the id is derived from the number, so Stop("ep", 1) carries "c1" each
// time it is called. Two such calls are therefore the same command sent twice, while passing
// another id for a used number makes a conflicting command.
std::string Stop(std::string_view epoch, int64_t seq, std::string_view command_id = "") {
  boost::json::object stop{{"agent_id", "a"},
                           {"epoch", epoch},
                           {"seq", seq},
                           {"command_id", command_id.empty() ? "c" + std::to_string(seq) : std::string(command_id)}};
  return boost::json::serialize(stop);
}

// Carries only the agent id and the numbering fields; the tests below expect the lane to refuse
// such a launch, not to start anything.
std::string Launch(std::string_view epoch, int64_t seq) {
  boost::json::object launch{{"agent_id", "l"}, {"epoch", epoch}, {"seq", seq}, {"command_id", "c" + std::to_string(seq)}};
  return boost::json::serialize(launch);
}

// What the server received for each sequence number: "ack:<state>:<outcome>"
// or "rejected:<reason>", in arrival order.
std::map<int64_t, std::vector<std::string>> AnswersBySeq(const ServerRecords& records) {
  // Order is kept within one sequence number only; how answers to different numbers interleaved is
  // lost here.
  std::map<int64_t, std::vector<std::string>> answers;
  for (const auto& m : records.messages) {
    if (m.message.type != MessageType::kInvocation) continue;
    if (m.message.target != "CommandAck" && m.message.target != "CommandRejected") continue;
    // The first argument is itself a JSON text, so it is parsed again. A missing argument or field
    // throws and fails the test instead of being skipped.
    const boost::json::object record = boost::json::parse(m.message.arguments.at(0)).as_object();
    const int64_t seq = record.at("seq").to_number<int64_t>();
    if (m.message.target == "CommandAck") {
      // The field must be present but may be null, which is written as "-".
      const auto& outcome = record.at("outcome_kind");
      answers[seq].push_back("ack:" + std::string(record.at("state").as_string()) + ":" +
                             (outcome.is_null() ? std::string("-") : std::string(outcome.as_string())));
    } else {
      answers[seq].push_back("rejected:" + std::string(record.at("reason").as_string()));
    }
  }
  return answers;
}

class InterimCommandLaneTest : public testing_support::HubConnectionTest {
 protected:
  void TearDown() override {
    // The lane is disposed on the loop, before the base class tears down the connection it was
    // bound to. A test that failed before Bind leaves lane_ null.
    if (lane_) loop_.Run([&]() -> asio::awaitable<void> { co_await lane_->DisposeAsync(); });
    HubConnectionTest::TearDown();
  }

  // Counts every answer, so a number answered three times adds three. The tests wait on this total
  // before they compare the lists.
  size_t Answers(const ServerRecords& r) const {
    size_t count = 0;
    for (const auto& [seq, answers] : AnswersBySeq(r)) count += answers.size();
    return count;
  }

  std::shared_ptr<InterimCommandLane> lane_;
};

TEST_F(InterimCommandLaneTest, NumberedCommandsAreAnsweredInSequence) {
  config_.daemon_epoch = "ep";
  MakeConnection(server_.base_url());
  // Bound before ConnectAsync, so the lane is in place by the time the server can send a command.
  loop_.Do([&] { lane_ = InterimCommandLane::Bind(loop_.executor(), *connection_, config_); });
  ASSERT_TRUE(loop_.Run([&]() -> asio::awaitable<Result<void>> { co_return co_await connection_->ConnectAsync({}); }));

  // The registration names the epoch and the empty watermarks.
  const auto& registration = server_.Records().messages;
  const auto connect = std::find_if(registration.begin(), registration.end(),
                                    [](const auto& m) { return m.message.target == "DaemonConnect"; });
  ASSERT_NE(connect, registration.end());
  const boost::json::object record = boost::json::parse(connect->message.arguments.at(0)).as_object();
  EXPECT_EQ(record.at("epoch"), "ep");
  EXPECT_EQ(record.at("highest_accepted_seq"), 0);
  EXPECT_EQ(record.at("last_processed_seq"), 0);

  server_.InvokeClient("StopAgentV2", {Stop("ep", 1)});
  server_.InvokeClient("LaunchAgent", {Launch("ep", 2)});
  // After 1 and 2 the next number is 3, so 4 is refused. None of the refusals that follow may use
  // up 3, which the last stop proves by being executed.
  server_.InvokeClient("StopAgentV2", {Stop("ep", 4)});           // a gap
  server_.InvokeClient("StopAgentV2", {Stop("other", 3)});        // another epoch
  server_.InvokeClient("StopAgentV2", {Stop("ep", 1)});           // a duplicate
  server_.InvokeClient("StopAgentV2", {Stop("ep", 1, "stolen")});  // a collision
  server_.InvokeClient("StopAgentV2", {"{\"seq\":\"x\"}"});        // does not bind: dropped
  server_.InvokeClient("StopAgentV2", {Stop("ep", 3)});
  // Three answers for 1, two for 2, two for 3 and one for 4 make eight; the command that does not
  // bind gets none and shows only in the log.
  ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) { return Answers(r) == 8; }, kHubTestDeadline));
  const auto answers = AnswersBySeq(server_.Records());
  EXPECT_EQ(answers.at(1), (std::vector<std::string>{"ack:processed:stop_executed", "ack:processed:stop_executed",
                                                     "rejected:duplicate_collision"}));
  // One launch gives two answers: the refusal with its reason, then the acknowledgement that
  // number 2 is processed, which lets 3 follow.
  EXPECT_EQ(answers.at(2), (std::vector<std::string>{"rejected:semantic", "ack:processed:launch_rejected"}));
  EXPECT_EQ(answers.at(3), (std::vector<std::string>{"rejected:stale_epoch", "ack:processed:stop_executed"}));
  EXPECT_EQ(answers.at(4), (std::vector<std::string>{"rejected:wrong_next"}));
  EXPECT_TRUE(log_.Contains("Hub method 'StopAgentV2': arguments do not bind"));

  // The server's confirmed prefix retires the commands.
  server_.InvokeClient("AckProcessedPrefix", {R"({"epoch":"ep","up_to_seq":3})"});
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    // Starts nonzero so that only a value read on the loop can end the wait. Confirming up to 3 is
    // enough to reach zero, since 4 was refused and is not retained.
    size_t retained = 1;
    loop_.Do([&] { retained = lane_->processor().Retained(); });
    return retained == 0;
  }));
}

// The test server's command script, as drav-test-server --send-commands
// runs it, sent after the registration under its epoch.
TEST_F(InterimCommandLaneTest, TheServersCommandScriptIsAnsweredBySeq) {
  config_.daemon_epoch = "ep";
  // Installed before the connection exists, because the registration is what sets the script off.
  test_server::SendAfterRegistration(server_, "next,stop,dup,gap,other-epoch,prefix");
  MakeConnection(server_.base_url());
  loop_.Do([&] { lane_ = InterimCommandLane::Bind(loop_.executor(), *connection_, config_); });
  ASSERT_TRUE(loop_.Run([&]() -> asio::awaitable<Result<void>> { co_return co_await connection_->ConnectAsync({}); }));
  // The launch gives two answers, and the stop, its duplicate, the gap and the other epoch one
  // each, which makes six; the prefix confirmation is not answered.
  ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) { return Answers(r) == 6; }, kHubTestDeadline));
  const auto answers = AnswersBySeq(server_.Records());
  EXPECT_EQ(answers.at(1), (std::vector<std::string>{"rejected:semantic", "ack:processed:launch_rejected"}));
  EXPECT_EQ(answers.at(2), (std::vector<std::string>{"ack:processed:stop_executed", "ack:processed:stop_executed"}));
  EXPECT_EQ(answers.at(3), (std::vector<std::string>{"rejected:stale_epoch"}));
  EXPECT_EQ(answers.at(4), (std::vector<std::string>{"rejected:wrong_next"}));
}

}  // namespace
}  // namespace drav
