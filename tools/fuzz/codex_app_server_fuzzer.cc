// What a Codex app-server child sends us. The first byte picks the target:
//   0: the input's lines go through a real connection's read loop (a cat
//      child echoes what we write into its stdin back to our reader), whose
//      notifications are mapped into envelopes (with the delta text the
//      connection reads out of the line, and from the params alone: the
//      same);
//   1: the input is the params of each mapped notification method;
//   2: the input is a tool call for the action normaliser, a command line to
//      unwrap and a patch's changes.
// Every envelope made must write as JSON.

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "core/async/spawn.h"
#include "core/policy/acp_action_normalizer.h"
#include "daemon/vendors/codex/codex_app_server_connection.h"
#include "daemon/vendors/codex/codex_item_memories.h"
#include "daemon/vendors/codex/codex_notification_mapper.h"
#include "daemon/vendors/codex/codex_shell_command.h"
#include "tests/support/codex_server_request_doubles.h"

namespace {

using namespace drav;
namespace asio = boost::asio;

constexpr std::string_view kSentinel = R"({"method":"drav/fuzz/sentinel-3b9f"})";

constexpr std::string_view kMethods[] = {
    "item/started", "item/completed", "item/agentMessage/delta", "item/reasoning/textDelta",
    "item/reasoning/summaryTextDelta", "item/plan/delta", "item/commandExecution/outputDelta",
    "item/fileChange/outputDelta", "item/fileChange/patchUpdated", "turn/plan/updated",
    "thread/tokenUsage/updated", "turn/started"};

class FuzzModel final : public ICodexModelSource {
 public:
  std::optional<std::string> CurrentModel() const override { return "m"; }
};

void CheckWritable(const std::vector<AcpEventEnvelope>& envelopes) {
  for (const AcpEventEnvelope& envelope : envelopes) {
    if (!json::Write(envelope)) std::abort();
  }
}

class MappingSubscriber final : public ICodexNotificationSubscriber {
 public:
  explicit MappingSubscriber(CodexNotificationMapper& mapper) : mapper_(mapper) {}
  asio::awaitable<void> OnNotificationAsync(AcpNotification notification, CancelToken) override {
    if (notification.method == "drav/fuzz/sentinel-3b9f") {
      sentinel_seen = true;
      co_return;
    }
    // The delta text read out with the line maps as the params' own.
    const std::vector<AcpEventEnvelope> mapped = mapper_.Map(notification);
    CheckWritable(mapped);
    const std::vector<AcpEventEnvelope> reference =
        reference_.Map(notification.method.value_or(""), notification.params);
    if (mapped != reference) std::abort();
  }
  bool sentinel_seen = false;

 private:
  CodexNotificationMapper& mapper_;
  FuzzModel model_;
  CodexNotificationMapper reference_{model_, Logger("fuzz.codex")};
};

// One child and connection for the whole run.
struct ConnectionRig {
  ConnectionRig() {
    ::signal(SIGPIPE, SIG_IGN);
    SpawnRequest request{"/bin/cat", {}, ChildEnvironment({}), ""};
    auto started = ManagedChildProcess::Start(io.get_executor(), request, SystemClock(), [](std::string_view) {});
    if (!started) std::abort();
    child = std::move(*started);
    connection = std::make_unique<CodexAppServerConnection>(child, Logger("fuzz.codex"), false,
                                                            drav::testing_support::DeclinedCodexRequests());
    connection->Subscribe(subscriber);
    Spawn(io.get_executor(), "codex connection", connection->RunAsync());
  }

  void Feed(std::string_view input) {
    subscriber.sentinel_seen = false;
    // Arguments, not captures: the lambda is gone before the coroutine runs.
    Spawn(io.get_executor(), "fuzz writer",
          [](ManagedChildProcess& child, std::string text) -> asio::awaitable<void> {
            if (!co_await child.WriteLineAsync(text)) std::abort();
            if (!co_await child.WriteLineAsync(kSentinel)) std::abort();
          }(*child, std::string(input)));
    while (!subscriber.sentinel_seen) {
      if (io.run_one() == 0) std::abort();
    }
  }

  asio::io_context io;
  FuzzModel model;
  CodexNotificationMapper mapper{model, Logger("fuzz.codex")};
  MappingSubscriber subscriber{mapper};
  std::shared_ptr<ManagedChildProcess> child;
  std::unique_ptr<CodexAppServerConnection> connection;
};

void MapParams(std::string_view input) {
  FuzzModel model;
  CodexNotificationMapper mapper(model, Logger("fuzz.codex"));
  auto params = json::ParseElement(input);
  if (!params) return;
  for (std::string_view method : kMethods) CheckWritable(mapper.Map(method, *params));
}

void Judge(std::string_view input) {
  (void)codex::CodexShellCommand::Script(input);
  auto element = json::ParseElement(input);
  if (!element) return;
  const CanonicalAction action = AcpActionNormalizer::Normalize(*element, "v", "/repo");
  if (action.kind == ActionKind::kOther && action.raw_payload_json != element->text()) std::abort();
  CodexPatchPaths paths;
  paths.Observe("i", *element);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      static ConnectionRig rig;
      rig.Feed(input);
      break;
    }
    case 1: MapParams(input); break;
    case 2: Judge(input); break;
  }
  return 0;
}
