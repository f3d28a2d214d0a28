// The steering commands through a real hub connection: the loopback server
// invokes them, the orchestrator handles them, and its answers reach the
// server as hub invocations.

#include "daemon/host/orchestrator_steering_binding.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <unistd.h>

#include <filesystem>

#include "daemon/orchestrator/agent_orchestrator.h"
#include "tests/daemon/hub/hub_test_fixture.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::kHubTestDeadline;

// Records what reaches it; it ends when asked to stop.
class BindingTestRuntime : public orchestrator_testing::ExitedRuntime {
 public:
  bool HasExited() const override { return exited; }
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string text) override {
    typed.push_back(std::move(text));
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> SendRawInputAsync(std::string bytes) override {
    raw.push_back(std::move(bytes));
    co_return Result<void>();
  }
  void Resize(uint16_t cols, uint16_t rows) override { sizes.emplace_back(cols, rows); }
  boost::asio::awaitable<void> RequestGracefulStopAsync() override {
    exited = true;
    co_return;
  }

  bool exited = false;
  std::vector<std::string> typed;
  std::vector<std::string> raw;
  std::vector<std::pair<uint16_t, uint16_t>> sizes;
};

class OrchestratorSteeringBindingTest : public testing_support::HubConnectionTest {
 protected:
  void SetUp() override {
    HubConnectionTest::SetUp();
    root_ = std::filesystem::temp_directory_path() / ("drav-binding-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    Connect();
    loop_.Do([&] {
      hub_ = std::make_unique<orchestrator_testing::RecordingHub>(loop_.executor());
      fence_ = std::make_unique<AdmissionFence>((root_ / "retiring.json").string(), "instance-1", manual_clock_,
                                                Logger("fence"));
      AgentOrchestratorOptions options;
      options.hub = hub_.get();
      options.fence = fence_.get();
      options.defer_processor_publication = true;
      options.clock = &manual_clock_;
      orchestrator_ = std::make_shared<AgentOrchestrator>(loop_.executor(), std::move(options), Logger("orchestrator"));
      BindOrchestratorSteering(connection_, connection_->request_slots(), orchestrator_, SteeringPorts{}, &config_);
      runtime_ = std::make_shared<BindingTestRuntime>();
      auto agent = std::make_shared<AgentInstance>(loop_.executor(), AgentInstance::Launch{.id = "a1", .runtime = runtime_});
      orchestrator_->PublishAgent(agent);
      orchestrator_->SetAgentStatus(*agent, agent_status::kRunning);
    });
  }
  void TearDown() override {
    loop_.Run([&]() -> asio::awaitable<void> { co_await orchestrator_->DisposeAsync(); });
    loop_.Do([&] {
      orchestrator_.reset();
      runtime_.reset();
    });
    HubConnectionTest::TearDown();
    std::filesystem::remove_all(root_);
  }

  // The arguments of the first invocation of `target` whose first argument
  // is `first`.
  std::optional<std::vector<std::string>> Invocation(const std::string& target, const std::string& first) {
    std::optional<std::vector<std::string>> found;
    server_.WaitFor(
        [&](const test_server::ServerRecords& records) {
          for (const auto& received : records.messages) {
            if (received.message.target == target && !received.message.arguments.empty() &&
                received.message.arguments[0] == first) {
              found = received.message.arguments;
              return true;
            }
          }
          return false;
        },
        kHubTestDeadline);
    return found;
  }

  std::filesystem::path root_;
  std::unique_ptr<orchestrator_testing::RecordingHub> hub_;
  std::unique_ptr<AdmissionFence> fence_;
  std::shared_ptr<AgentOrchestrator> orchestrator_;
  std::shared_ptr<BindingTestRuntime> runtime_;
};

TEST_F(OrchestratorSteeringBindingTest, ServerCommandsReachTheAgentAndAreAnswered) {
  const std::string taken = "\"5e000000-0000-0000-0000-000000000001\"";
  const std::string unknown = "\"5e000000-0000-0000-0000-000000000002\"";
  const std::string compaction = "\"5e000000-0000-0000-0000-000000000003\"";
  server_.InvokeClient("SendInput", {R"({"agent_id":"a1","text":"hello","dispatch_id":)" + taken + "}"});
  server_.InvokeClient("SendInput", {R"({"agent_id":"ghost","text":"hello","dispatch_id":)" + unknown + "}"});
  server_.InvokeClient("CompactAgent", {R"({"agent_id":"a1","dispatch_id":)" + compaction + "}"});
  server_.InvokeClient("SendRawInput", {R"({"agent_id":"a1","data":"G1tB","dispatch_id":)" + taken + "}"});
  server_.InvokeClient("ResizeTerminalAggregate", {R"({"agent_id":"a1","cols":90,"rows":30})"});

  const auto acked = Invocation("SendInputAcked", R"({"dispatch_id":)" + taken + R"(,"agent_id":"a1"})");
  EXPECT_TRUE(acked);
  const auto rejected = Invocation("SendInputRejected", unknown);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(*rejected, (std::vector<std::string>{unknown, "\"ghost\"", "\"unknown_agent\""}));
  const auto refused = Invocation("SendInputRejected", compaction);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at(2), "\"compaction_unsupported\"");

  ASSERT_TRUE(testing_support::WaitUntil([&] {
    bool done = false;
    loop_.Do([&] { done = runtime_->raw.size() == 1 && runtime_->sizes.size() == 1; });
    return done;
  }));
  loop_.Do([&] {
    EXPECT_EQ(runtime_->typed, std::vector<std::string>{"hello"});
    EXPECT_EQ(runtime_->raw, std::vector<std::string>{"\x1b[A"});
    EXPECT_EQ(runtime_->sizes, (std::vector<std::pair<uint16_t, uint16_t>>{{90, 30}}));
  });
}

TEST_F(OrchestratorSteeringBindingTest, BorrowProbesAreAnsweredFromTheConfiguration) {
  const std::string absent = (root_ / "absent").string();
  const std::string id = server_.InvokeClient("ProbeBorrowSource", {"\"" + absent + "\""}, /*expect_result=*/true);
  std::optional<std::string> result;
  server_.WaitFor(
      [&](const test_server::ServerRecords& records) {
        for (const auto& received : records.messages) {
          if (received.message.type == signalr::MessageType::kCompletion && received.message.invocation_id == id) {
            result = received.message.result;
            return true;
          }
        }
        return false;
      },
      kHubTestDeadline);
  ASSERT_TRUE(result);
  const boost::json::value answer = boost::json::parse(*result);
  EXPECT_EQ(answer.at("can_borrow"), false);
  EXPECT_EQ(answer.at("reason"), "path_absent");
}

}  // namespace
}  // namespace drav
