// The server's agent commands beyond launch and stop, its status requests,
// the requests the daemon's answering services answer, and the relayed
// decisions.

#include <stdexcept>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/async/spawn.h"
#include "core/json/codec.h"
#include "daemon/hub/server_connection.h"

namespace drav {

namespace asio = boost::asio;

PrepareResult ServerRequestDefaults::Prepare() { return PrepareResult{.error = std::string(kNoHandler)}; }

QuestionResult ServerRequestDefaults::Question() { return QuestionResult{.error = std::string(kNoHandler)}; }

FinalizeResult ServerRequestDefaults::Finalize() { return FinalizeResult{.error = std::string(kNoHandler)}; }

HeadlessPromptResponse ServerRequestDefaults::HeadlessPrompt() {
  return HeadlessPromptResponse{.started = false, .error = std::string(kNoHandler)};
}

std::string ServerRequestDefaults::QuestionV2(const RunQuestionCommand& command) {
  // Only the members that say something: a reader takes the others as
  // empty.
  boost::json::object failure;
  failure["category"] = command.question.category;
  failure["question_id"] = command.question.id;
  failure["code"] = "chat_error";
  boost::json::object answer;
  answer["failure"] = std::move(failure);
  answer["error"] = kNoHandler;
  return boost::json::serialize(answer);
}

asio::awaitable<PrepareResult> NoEvaluationRunner::PrepareAsync(PrepareEvalCommand) {
  co_return ServerRequestDefaults::Prepare();
}

asio::awaitable<QuestionResult> NoEvaluationRunner::RunQuestionAsync(RunQuestionCommand) {
  co_return ServerRequestDefaults::Question();
}

asio::awaitable<FinalizeResult> NoEvaluationRunner::FinalizeAsync(FinalizeEvalCommand) {
  co_return ServerRequestDefaults::Finalize();
}

asio::awaitable<void> NoEvaluationRunner::CancelAsync(CancelEvalCommand) { co_return; }

asio::awaitable<std::string> NoEvaluationRunner::RunQuestionV2Async(RunQuestionCommand command) {
  co_return ServerRequestDefaults::QuestionV2(command);
}

asio::awaitable<FinalizeResult> NoEvaluationRunner::FinalizeV2Async(std::string) {
  co_return ServerRequestDefaults::Finalize();
}

asio::awaitable<HeadlessPromptResponse> NoHeadlessPromptRunner::RunAsync(RunHeadlessPromptArgs) {
  co_return ServerRequestDefaults::HeadlessPrompt();
}

asio::awaitable<void> NoHeadlessPromptRunner::CancelAsync(CancelHeadlessPromptArgs) { co_return; }

void ServerConnection::DaemonStatusReportAsync(const DaemonStatusReport& report) {
  SendOneWay("DaemonStatusReport", json::Write(report, json::HubOptions()));
}

namespace {

// A JSON string argument's text; none for anything else.
std::optional<std::string> StringArgument(std::string_view raw) {
  Result<std::optional<std::string>> text = json::Read<std::optional<std::string>>(raw, json::HubOptions());
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

void ServerConnection::RegisterRequestHandlers() {
  // The handlers hold the connection weakly: the hub client belongs to it,
  // and its tasks may outlive it.
  std::weak_ptr<ServerConnection> weak = weak_from_this();
  auto log_unbound = [](ServerConnection& self, std::string_view method, std::string_view message) {
    self.logger_.Log(kLogArgumentsDoNotBind, method, message);
  };

  // Agent commands: guarded raises of their events, one invocation after
  // another.
  auto command = [this, weak, log_unbound]<typename T>(std::string method, auto raise) {
    hub_->On(method, 1, [weak, method, raise, log_unbound](signalr::HubArguments args) -> asio::awaitable<std::string> {
      auto self = weak.lock();
      if (!self) co_return "null";
      auto value = json::Read<T>(args.at(0), self->payload_options_);
      if (!value) {
        log_unbound(*self, method, value.error().message);
        co_return "null";
      }
      co_await raise(*self, std::move(*value));
      co_return "null";
    });
  };
  command.operator()<SendInputCommand>("SendInput", [](ServerConnection& self, SendInputCommand value) -> asio::awaitable<void> {
    for (const auto& subscriber : self.steering_subscribers_) {
      co_await self.Guarded("SendInput", [&]() { return subscriber->SendInputAsync(value); });
    }
  });
  command.operator()<SendRawInputCommand>(
      "SendRawInput", [](ServerConnection& self, SendRawInputCommand value) -> asio::awaitable<void> {
        for (const auto& subscriber : self.steering_subscribers_) {
          co_await self.Guarded("SendRawInput", [&]() { return subscriber->SendRawInputAsync(value); });
        }
      });
  hub_->On("SendSpecialKey", 2, [weak, log_unbound](signalr::HubArguments args) -> asio::awaitable<std::string> {
    auto self = weak.lock();
    if (!self) co_return "null";
    std::optional<std::string> agent_id = StringArgument(args.at(0));
    std::optional<std::string> key = StringArgument(args.at(1));
    if (!agent_id || !key) {
      log_unbound(*self, "SendSpecialKey", "the agent id and the key must be strings");
      co_return "null";
    }
    for (const auto& subscriber : self->steering_subscribers_) {
      co_await self->Guarded("SendSpecialKey", [&]() { return subscriber->SendSpecialKeyAsync(*agent_id, *key); });
    }
    co_return "null";
  });
  command.operator()<ResizeTerminalCommand>(
      "ResizeTerminalAggregate", [](ServerConnection& self, ResizeTerminalCommand value) -> asio::awaitable<void> {
        for (const auto& subscriber : self.steering_subscribers_) {
          co_await self.Guarded("ResizeTerminalAggregate", [&]() { return subscriber->ResizeTerminalAsync(value); });
        }
      });
  command.operator()<CompactAgentCommand>(
      "CompactAgent", [](ServerConnection& self, CompactAgentCommand value) -> asio::awaitable<void> {
        for (const auto& subscriber : self.steering_subscribers_) {
          co_await self.Guarded("CompactAgent", [&]() { return subscriber->CompactAgentAsync(value); });
        }
      });

  // Status requests: the invocation completes at once, the report is built
  // and sent in the background.
  hub_->On("RequestStatusReport", 0, [weak](signalr::HubArguments) {
    auto self = weak.lock();
    if (!self || self->agent_command_subscribers_.empty()) return;
    Spawn(self->executor_, "status report", [](std::shared_ptr<ServerConnection> self) -> asio::awaitable<void> {
      for (const auto& subscriber : self->agent_command_subscribers_) {
        co_await self->Guarded("RequestStatusReport", [&]() { return subscriber->StatusReportAsync(std::nullopt); });
      }
    }(self));
  });
  hub_->On("RequestStatusReport2", 1, [weak, log_unbound](signalr::HubArguments args) {
    auto self = weak.lock();
    if (!self) return;
    auto request = json::Read<StatusReportRequest>(args.at(0), self->payload_options_);
    if (!request) return log_unbound(*self, "RequestStatusReport2", request.error().message);
    if (self->agent_command_subscribers_.empty()) return;
    Spawn(self->executor_, "status report",
          [](std::shared_ptr<ServerConnection> self, StatusReportRequest request) -> asio::awaitable<void> {
            for (const auto& subscriber : self->agent_command_subscribers_) {
              co_await self->Guarded("RequestStatusReport2", [&]() { return subscriber->StatusReportAsync(request.nonce); });
            }
          }(self, std::move(*request)));
  });

  // Requests with answers: each on its own task; a failure of the answer
  // reaches the server as the failure of its invocation.
  auto answered = [this, weak, log_unbound]<typename Argument>(std::string method, auto answer) {
    hub_->OnOwnTask(method, 1,
                    [weak, method, answer, log_unbound](signalr::HubArguments args)
                        -> asio::awaitable<Result<std::string>> {
      auto self = weak.lock();
      if (!self) co_return Error::Make(reason::kInvalidOperation, "the daemon's connection is gone");
      Argument value;
      if constexpr (std::is_same_v<Argument, std::string>) {
        std::optional<std::string> text = StringArgument(args.at(0));
        if (!text) {
          log_unbound(*self, method, "the argument is not a string");
          co_return Error::Make(reason::kInvalid, "the argument is not a string");
        }
        value = std::move(*text);
      } else {
        auto read = json::Read<Argument>(args.at(0), self->payload_options_);
        if (!read) {
          log_unbound(*self, method, read.error().message);
          co_return read.error();
        }
        value = std::move(*read);
      }
      co_return co_await answer(*self, std::move(value));
    });
  };
  // The answer record as the invocation's result.
  auto write = [](const auto& record) -> Result<std::string> { return json::Write(record, json::HubOptions()); };
  answered.operator()<PrepareEvalCommand>(
      "PrepareEval", [write](ServerConnection& self, PrepareEvalCommand value) -> asio::awaitable<Result<std::string>> {
        const std::shared_ptr answerer = self.answerers_.evaluations;
        co_return write(co_await answerer->PrepareAsync(std::move(value)));
      });
  answered.operator()<RunQuestionCommand>(
      "RunQuestion", [write](ServerConnection& self, RunQuestionCommand value) -> asio::awaitable<Result<std::string>> {
        const std::shared_ptr answerer = self.answerers_.evaluations;
        co_return write(co_await answerer->RunQuestionAsync(std::move(value)));
      });
  answered.operator()<FinalizeEvalCommand>(
      "FinalizeEval", [write](ServerConnection& self, FinalizeEvalCommand value) -> asio::awaitable<Result<std::string>> {
        const std::shared_ptr answerer = self.answerers_.evaluations;
        co_return write(co_await answerer->FinalizeAsync(std::move(value)));
      });
  answered.operator()<CancelEvalCommand>(
      "CancelEval", [](ServerConnection& self, CancelEvalCommand value) -> asio::awaitable<Result<std::string>> {
        const std::shared_ptr answerer = self.answerers_.evaluations;
        co_await answerer->CancelAsync(std::move(value));
        co_return "null";
      });
  answered.operator()<RunHeadlessPromptArgs>(
      "RunHeadlessPrompt",
      [write](ServerConnection& self, RunHeadlessPromptArgs value) -> asio::awaitable<Result<std::string>> {
        const std::shared_ptr answerer = self.answerers_.headless_prompts;
        co_return write(co_await answerer->RunAsync(std::move(value)));
      });
  answered.operator()<CancelHeadlessPromptArgs>(
      "CancelHeadlessPrompt", [](ServerConnection& self, CancelHeadlessPromptArgs value) -> asio::awaitable<Result<std::string>> {
        const std::shared_ptr answerer = self.answerers_.headless_prompts;
        co_await answerer->CancelAsync(std::move(value));
        co_return "null";
      });
  answered.operator()<RunQuestionCommand>(
      "RunQuestionV2", [](ServerConnection& self, RunQuestionCommand value) -> asio::awaitable<Result<std::string>> {
        const std::shared_ptr answerer = self.answerers_.evaluations;
        co_return co_await answerer->RunQuestionV2Async(std::move(value));
      });
  // Carried whole: the raw JSON of the argument.
  hub_->OnOwnTask("FinalizeEvalV2", 1, [weak, write](signalr::HubArguments args) -> asio::awaitable<Result<std::string>> {
    auto self = weak.lock();
    if (!self) co_return Error::Make(reason::kInvalidOperation, "the daemon's connection is gone");
    const std::shared_ptr answerer = self->answerers_.evaluations;
    co_return write(co_await answerer->FinalizeV2Async(std::move(args.at(0))));
  });
  answered.operator()<ReviewerModelResolveRequestV1>(
      "ResolveReviewerModel",
      [write](ServerConnection& self, ReviewerModelResolveRequestV1 value) -> asio::awaitable<Result<std::string>> {
        const std::shared_ptr answerer = self.answerers_.local_sources;
        co_return write(co_await answerer->ResolveReviewerModelAsync(std::move(value)));
      });
  answered.operator()<FindRepoForRemoteRequest>(
      "FindRepoForRemote",
      [write](ServerConnection& self, FindRepoForRemoteRequest value) -> asio::awaitable<Result<std::string>> {
        const std::shared_ptr answerer = self.answerers_.local_sources;
        Result<std::vector<std::string>> found = co_await answerer->FindRepoForRemoteAsync(std::move(value));
        if (!found) co_return found.error();
        co_return write(*found);
      });
  answered.operator()<std::string>(
      "ProbeBorrowSource", [write](ServerConnection& self, std::string directory) -> asio::awaitable<Result<std::string>> {
        const std::shared_ptr answerer = self.answerers_.local_sources;
        co_return write(co_await answerer->ProbeBorrowSourceAsync(std::move(directory)));
      });

  // Relayed decisions complete their pending prompts at once.
  hub_->On("PermissionResolved", 1, [weak, log_unbound](signalr::HubArguments args) {
    auto self = weak.lock();
    if (!self) return;
    auto resolution = json::Read<PermissionResolution>(args.at(0), self->payload_options_);
    if (!resolution) return log_unbound(*self, "PermissionResolved", resolution.error().message);
    self->relays_.pending_permissions().Resolve(resolution->request_id, resolution->decision);
  });
  hub_->On("AcpInteractionResolved", 1, [weak, log_unbound](signalr::HubArguments args) {
    auto self = weak.lock();
    if (!self) return;
    auto resolution = json::Read<AcpInteractionResolution>(args.at(0), self->payload_options_);
    if (!resolution) return log_unbound(*self, "AcpInteractionResolved", resolution.error().message);
    self->relays_.pending_interactions().Resolve(resolution->request_id, resolution->decision);
  });
}

}  // namespace drav

// The repository lists of FindRepoForRemote and DaemonUpdateRepoPaths.
DRAV_JSON_INSTANTIATE(std::vector<std::string>)
