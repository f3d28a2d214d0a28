// The server's commands, its status requests, the requests the daemon's
// answering services answer, and the relayed decisions.

#include "daemon/hub/server_command_router.h"

#include <exception>

#include <fmt/format.h>

#include "core/async/spawn.h"
#include "core/json/codec.h"
#include "daemon/hub/hub_calls.h"
#include "daemon/hub/relay_client.h"

namespace drav {

namespace asio = boost::asio;

void ServerCommandRouter::Install(signalr::HubConnection& hub, ServerRequestAnswerers answerers) {
  answerers_.emplace(std::move(answerers));
  InstallCommands(hub);
  InstallRequests(hub);
}

void ServerCommandRouter::InstallCommands(signalr::HubConnection& hub) {
  // The handlers hold the connection weakly: the hub client belongs to it,
  // and its tasks may outlive it.
  std::weak_ptr<IHubCalls> weak = connection_.Hold();
  ServerCommandRouter* router = this;
  auto on = [&hub, weak, router](std::string method, auto handle) {
    hub.On(method, 1, [weak, router, handle](signalr::HubArguments args) -> asio::awaitable<std::string> {
      if (auto held = weak.lock()) co_await handle(*router, std::move(args.at(0)));
      co_return "null";
    });
  };
  auto bind_failed = [](ServerCommandRouter& self, std::string_view method, const Error& error) {
    self.connection_.logger().Log(kLogArgumentsDoNotBind, method, error.message);
  };
  on("LaunchAgent", [bind_failed](ServerCommandRouter& self, std::string raw) -> asio::awaitable<void> {
    auto command = json::Read<LaunchAgentCommand>(raw, self.connection_.payload_options());
    if (!command) co_return bind_failed(self, "LaunchAgent", command.error());
    for (const auto& subscriber : self.agent_command_subscribers_) {
      co_await self.Guarded("LaunchAgent", [&]() { return subscriber->LaunchAgentAsync(*command); });
    }
  });
  on("StopAgent", [bind_failed](ServerCommandRouter& self, std::string raw) -> asio::awaitable<void> {
    Result<std::optional<std::string>> agent_id =
        json::Read<std::optional<std::string>>(raw, self.connection_.payload_options());
    if (!agent_id || !*agent_id)
      co_return bind_failed(self, "StopAgent", Error::Make("json", "the agent id is not a string"));
    for (const auto& subscriber : self.agent_command_subscribers_) {
      co_await self.Guarded("StopAgent", [&]() { return subscriber->StopAgentAsync(**agent_id); });
    }
  });
  on("StopAgentV2", [bind_failed](ServerCommandRouter& self, std::string raw) -> asio::awaitable<void> {
    auto command = json::Read<StopAgentV2>(raw, self.connection_.payload_options());
    if (!command) co_return bind_failed(self, "StopAgentV2", command.error());
    for (const auto& subscriber : self.agent_command_subscribers_) {
      co_await self.Guarded("StopAgentV2", [&]() { return subscriber->StopAgentV2Async(*command); });
    }
  });
  on("AckProcessedPrefix", [bind_failed](ServerCommandRouter& self, std::string raw) -> asio::awaitable<void> {
    auto prefix = json::Read<AckProcessedPrefix>(raw, self.connection_.payload_options());
    if (!prefix) co_return bind_failed(self, "AckProcessedPrefix", prefix.error());
    for (const auto& subscriber : self.agent_command_subscribers_) {
      try {
        subscriber->OnAckProcessedPrefix(*prefix);
      } catch (...) {
        self.connection_.logger().Log(kLogHandlerThrew, "AckProcessedPrefix");
      }
    }
  });
  on("AckResolvedCandidates", [bind_failed](ServerCommandRouter& self, std::string raw) -> asio::awaitable<void> {
    auto candidates = json::Read<AckResolvedCandidates>(raw, self.connection_.payload_options());
    if (!candidates) co_return bind_failed(self, "AckResolvedCandidates", candidates.error());
    for (const auto& subscriber : self.agent_command_subscribers_) {
      try {
        subscriber->OnAckResolvedCandidates(*candidates);
      } catch (...) {
        self.connection_.logger().Log(kLogHandlerThrew, "AckResolvedCandidates");
      }
    }
  });
}

asio::awaitable<void> ServerCommandRouter::Guarded(std::string_view method,
                                                   std::function<asio::awaitable<void>()> raise) {
  try {
    co_await raise();
  } catch (const std::exception& e) {
    connection_.logger().LogText(
        kLogHandlerThrew.level, kLogHandlerThrew.event_id,
        fmt::format("{}\n{}", FormatLogTemplate(kLogHandlerThrew.text_template, {std::string(method)}),
                    EscapeLogText(e.what())));
  }
}

namespace {

// A JSON string argument's text; none for anything else.
std::optional<std::string> StringArgument(std::string_view raw) {
  Result<std::optional<std::string>> text = json::Read<std::optional<std::string>>(raw, json::HubOptions());
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The answer record as the invocation's result.
Result<std::string> WriteAnswer(const auto& record) { return json::Write(record, json::HubOptions()); }

}  // namespace

void ServerCommandRouter::LogUnbound(std::string_view method, std::string_view message) {
  connection_.logger().Log(kLogArgumentsDoNotBind, method, message);
}

void ServerCommandRouter::InstallRequests(signalr::HubConnection& hub) {
  InstallSteering(hub);
  InstallStatusRequests(hub);
  InstallAnswers(hub);
  InstallResolutions(hub);
}

// Steering commands: guarded raises of their events, one invocation after
// another.
void ServerCommandRouter::InstallSteering(signalr::HubConnection& hub) {
  // The handlers hold the connection weakly: the hub client belongs to it,
  // and its tasks may outlive it.
  std::weak_ptr<IHubCalls> weak = connection_.Hold();
  ServerCommandRouter* router = this;

  auto command = [&hub, weak, router]<typename T>(std::string method, auto raise) {
    hub.On(method, 1, [weak, router, method, raise](signalr::HubArguments args) -> asio::awaitable<std::string> {
      auto held = weak.lock();
      ServerCommandRouter* self = held ? router : nullptr;
      if (!self) co_return "null";
      auto value = json::Read<T>(args.at(0), self->connection_.payload_options());
      if (!value) {
        self->LogUnbound(method, value.error().message);
        co_return "null";
      }
      co_await raise(*self, std::move(*value));
      co_return "null";
    });
  };
  command.operator()<SendInputCommand>(
      "SendInput", [](ServerCommandRouter& self, SendInputCommand value) -> asio::awaitable<void> {
        for (const auto& subscriber : self.steering_subscribers_) {
          co_await self.Guarded("SendInput", [&]() { return subscriber->SendInputAsync(value); });
        }
      });
  command.operator()<SendRawInputCommand>(
      "SendRawInput", [](ServerCommandRouter& self, SendRawInputCommand value) -> asio::awaitable<void> {
        for (const auto& subscriber : self.steering_subscribers_) {
          co_await self.Guarded("SendRawInput", [&]() { return subscriber->SendRawInputAsync(value); });
        }
      });
  hub.On("SendSpecialKey", 2, [weak, router](signalr::HubArguments args) -> asio::awaitable<std::string> {
    auto held = weak.lock();
    ServerCommandRouter* self = held ? router : nullptr;
    if (!self) co_return "null";
    std::optional<std::string> agent_id = StringArgument(args.at(0));
    std::optional<std::string> key = StringArgument(args.at(1));
    if (!agent_id || !key) {
      self->LogUnbound("SendSpecialKey", "the agent id and the key must be strings");
      co_return "null";
    }
    for (const auto& subscriber : self->steering_subscribers_) {
      co_await self->Guarded("SendSpecialKey", [&]() { return subscriber->SendSpecialKeyAsync(*agent_id, *key); });
    }
    co_return "null";
  });
  command.operator()<ResizeTerminalCommand>(
      "ResizeTerminalAggregate", [](ServerCommandRouter& self, ResizeTerminalCommand value) -> asio::awaitable<void> {
        for (const auto& subscriber : self.steering_subscribers_) {
          co_await self.Guarded("ResizeTerminalAggregate", [&]() { return subscriber->ResizeTerminalAsync(value); });
        }
      });
  command.operator()<CompactAgentCommand>(
      "CompactAgent", [](ServerCommandRouter& self, CompactAgentCommand value) -> asio::awaitable<void> {
        for (const auto& subscriber : self.steering_subscribers_) {
          co_await self.Guarded("CompactAgent", [&]() { return subscriber->CompactAgentAsync(value); });
        }
      });
}

void ServerCommandRouter::InstallStatusRequests(signalr::HubConnection& hub) {
  std::weak_ptr<IHubCalls> weak = connection_.Hold();  // as in InstallCommands
  ServerCommandRouter* router = this;
  // Status requests: the invocation completes at once, the report is built
  // and sent in the background.
  hub.On("RequestStatusReport", 0, [weak, router](signalr::HubArguments) {
    auto held = weak.lock();
    ServerCommandRouter* self = held ? router : nullptr;
    if (!self || self->agent_command_subscribers_.empty()) return;
    Spawn(self->connection_.executor(), "status report",
          []([[maybe_unused]] std::shared_ptr<IHubCalls> held, ServerCommandRouter* self) -> asio::awaitable<void> {
            for (const auto& subscriber : self->agent_command_subscribers_) {
              co_await self->Guarded("RequestStatusReport",
                                     [&]() { return subscriber->StatusReportAsync(std::nullopt); });
            }
          }(std::move(held), self));
  });
  hub.On("RequestStatusReport2", 1, [weak, router](signalr::HubArguments args) {
    auto held = weak.lock();
    ServerCommandRouter* self = held ? router : nullptr;
    if (!self) return;
    auto request = json::Read<StatusReportRequest>(args.at(0), self->connection_.payload_options());
    if (!request) return self->LogUnbound("RequestStatusReport2", request.error().message);
    if (self->agent_command_subscribers_.empty()) return;
    Spawn(self->connection_.executor(), "status report",
          []([[maybe_unused]] std::shared_ptr<IHubCalls> held, ServerCommandRouter* self,
             StatusReportRequest request) -> asio::awaitable<void> {
            for (const auto& subscriber : self->agent_command_subscribers_) {
              co_await self->Guarded("RequestStatusReport2",
                                     [&]() { return subscriber->StatusReportAsync(request.nonce); });
            }
          }(std::move(held), self, std::move(*request)));
  });
}

// A request with an answer: each on its own task; a failure of the answer
// reaches the server as the failure of its invocation.
template <typename Argument, typename Answer>
void ServerCommandRouter::AnswerOnOwnTask(signalr::HubConnection& hub, std::weak_ptr<IHubCalls> weak,
                                          std::string method, Answer answer) {
  ServerCommandRouter* router = this;
  hub.OnOwnTask(method, 1,
                [weak, router, method, answer](signalr::HubArguments args) -> asio::awaitable<Result<std::string>> {
                  auto held = weak.lock();
                  ServerCommandRouter* self = held ? router : nullptr;
                  if (!self) co_return Error::Make(ErrorReason::kInvalidOperation, "the daemon's connection is gone");
                  Argument value;
                  if constexpr (std::is_same_v<Argument, std::string>) {
                    std::optional<std::string> text = StringArgument(args.at(0));
                    if (!text) {
                      self->LogUnbound(method, "the argument is not a string");
                      co_return Error::Make(ErrorReason::kInvalid, "the argument is not a string");
                    }
                    value = std::move(*text);
                  } else {
                    auto read = json::Read<Argument>(args.at(0), self->connection_.payload_options());
                    if (!read) {
                      self->LogUnbound(method, read.error().message);
                      co_return read.error();
                    }
                    value = std::move(*read);
                  }
                  co_return co_await answer(*self, std::move(value));
                });
}

void ServerCommandRouter::InstallAnswers(signalr::HubConnection& hub) {
  const std::weak_ptr<IHubCalls> weak = connection_.Hold();  // as in InstallCommands
  InstallEvaluationAnswers(hub, weak);
  InstallHeadlessPromptAnswers(hub, weak);
  InstallLocalSourceAnswers(hub, weak);
}

void ServerCommandRouter::InstallEvaluationAnswers(signalr::HubConnection& hub, const std::weak_ptr<IHubCalls>& weak) {
  AnswerOnOwnTask<PrepareEvalCommand>(
      hub, weak, "PrepareEval",
      [](ServerCommandRouter& self, PrepareEvalCommand value) -> asio::awaitable<Result<std::string>> {
        const Shared answerer = self.answerers_->evaluations;
        co_return WriteAnswer(co_await answerer->PrepareAsync(std::move(value)));
      });
  AnswerOnOwnTask<RunQuestionCommand>(
      hub, weak, "RunQuestion",
      [](ServerCommandRouter& self, RunQuestionCommand value) -> asio::awaitable<Result<std::string>> {
        const Shared answerer = self.answerers_->evaluations;
        co_return WriteAnswer(co_await answerer->RunQuestionAsync(std::move(value)));
      });
  AnswerOnOwnTask<FinalizeEvalCommand>(
      hub, weak, "FinalizeEval",
      [](ServerCommandRouter& self, FinalizeEvalCommand value) -> asio::awaitable<Result<std::string>> {
        const Shared answerer = self.answerers_->evaluations;
        co_return WriteAnswer(co_await answerer->FinalizeAsync(std::move(value)));
      });
  AnswerOnOwnTask<CancelEvalCommand>(
      hub, weak, "CancelEval",
      [](ServerCommandRouter& self, CancelEvalCommand value) -> asio::awaitable<Result<std::string>> {
        const Shared answerer = self.answerers_->evaluations;
        co_await answerer->CancelAsync(std::move(value));
        co_return "null";
      });
  AnswerOnOwnTask<RunQuestionCommand>(
      hub, weak, "RunQuestionV2",
      [](ServerCommandRouter& self, RunQuestionCommand value) -> asio::awaitable<Result<std::string>> {
        const Shared answerer = self.answerers_->evaluations;
        co_return WriteAnswer(co_await answerer->RunQuestionV2Async(std::move(value)));
      });
  AnswerOnOwnTask<FinalizeEvalV2Command>(
      hub, weak, "FinalizeEvalV2",
      [](ServerCommandRouter& self, FinalizeEvalV2Command value) -> asio::awaitable<Result<std::string>> {
        const Shared answerer = self.answerers_->evaluations;
        co_return WriteAnswer(co_await answerer->FinalizeV2Async(std::move(value)));
      });
}

void ServerCommandRouter::InstallHeadlessPromptAnswers(signalr::HubConnection& hub,
                                                       const std::weak_ptr<IHubCalls>& weak) {
  AnswerOnOwnTask<RunHeadlessPromptArgs>(
      hub, weak, "RunHeadlessPrompt",
      [](ServerCommandRouter& self, RunHeadlessPromptArgs value) -> asio::awaitable<Result<std::string>> {
        const Shared answerer = self.answerers_->headless_prompts;
        co_return WriteAnswer(co_await answerer->RunAsync(std::move(value)));
      });
  AnswerOnOwnTask<CancelHeadlessPromptArgs>(
      hub, weak, "CancelHeadlessPrompt",
      [](ServerCommandRouter& self, CancelHeadlessPromptArgs value) -> asio::awaitable<Result<std::string>> {
        const Shared answerer = self.answerers_->headless_prompts;
        co_await answerer->CancelAsync(std::move(value));
        co_return "null";
      });
}

void ServerCommandRouter::InstallLocalSourceAnswers(signalr::HubConnection& hub, const std::weak_ptr<IHubCalls>& weak) {
  AnswerOnOwnTask<ReviewerModelResolveRequestV1>(
      hub, weak, "ResolveReviewerModel",
      [](ServerCommandRouter& self, ReviewerModelResolveRequestV1 value) -> asio::awaitable<Result<std::string>> {
        const Shared answerer = self.answerers_->local_sources;
        co_return WriteAnswer(co_await answerer->ResolveReviewerModelAsync(std::move(value)));
      });
  AnswerOnOwnTask<FindRepoForRemoteRequest>(
      hub, weak, "FindRepoForRemote",
      [](ServerCommandRouter& self, FindRepoForRemoteRequest value) -> asio::awaitable<Result<std::string>> {
        const Shared answerer = self.answerers_->local_sources;
        Result<std::vector<std::string>> found = co_await answerer->FindRepoForRemoteAsync(std::move(value));
        if (!found) co_return found.error();
        co_return WriteAnswer(*found);
      });
  AnswerOnOwnTask<std::string>(
      hub, weak, "ProbeBorrowSource",
      [](ServerCommandRouter& self, std::string directory) -> asio::awaitable<Result<std::string>> {
        const Shared answerer = self.answerers_->local_sources;
        co_return WriteAnswer(co_await answerer->ProbeBorrowSourceAsync(std::move(directory)));
      });
}

void ServerCommandRouter::InstallResolutions(signalr::HubConnection& hub) {
  std::weak_ptr<IHubCalls> weak = connection_.Hold();  // as in InstallCommands
  ServerCommandRouter* router = this;
  // Relayed decisions complete their pending prompts at once.
  hub.On("PermissionResolved", 1, [weak, router](signalr::HubArguments args) {
    auto held = weak.lock();
    ServerCommandRouter* self = held ? router : nullptr;
    if (!self) return;
    auto resolution = json::Read<PermissionResolution>(args.at(0), self->connection_.payload_options());
    if (!resolution) return self->LogUnbound("PermissionResolved", resolution.error().message);
    self->relays_.pending_permissions().Resolve(resolution->request_id, resolution->decision);
  });
  hub.On("AcpInteractionResolved", 1, [weak, router](signalr::HubArguments args) {
    auto held = weak.lock();
    ServerCommandRouter* self = held ? router : nullptr;
    if (!self) return;
    auto resolution = json::Read<AcpInteractionResolution>(args.at(0), self->connection_.payload_options());
    if (!resolution) return self->LogUnbound("AcpInteractionResolved", resolution.error().message);
    self->relays_.pending_interactions().Resolve(resolution->request_id, resolution->decision);
  });
}

}  // namespace drav

// The repository lists of FindRepoForRemote and DaemonUpdateRepoPaths.
DRAV_JSON_INSTANTIATE(std::vector<std::string>)
