// Arbitrary bytes as the lines a `muse serve` host writes, handed to a real
// runtime's read-loop step: each line is parsed once, answers complete the
// runtime's requests, notifications are dispatched, approvals and questions
// go to a relay that declines them. The first byte picks whether the host
// first answers the handshake (odd) or not (even). Nothing crashes, an id is
// only ever read from an integer literal, and the runtime always disposes.

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "core/async/spawn.h"
#include "core/base/shared.h"
#include "daemon/acp/acp_frame.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/acp/runtime/acp_activity.h"
#include "daemon/vendors/muse/muse_msp.h"
#include "daemon/vendors/muse/muse_msp_hosted_agent_runtime.h"

namespace {

using namespace drav;
namespace asio = boost::asio;

constexpr std::string_view kSession = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

class FuzzActivity final : public IAcpActivity {
 public:
  void Advance() override {}
  void SetLaunchStage(std::string) override {}
  void ClearLaunchStage() override {}
  void SetTurnInFlight(bool) override {}
};

class DecliningRoute final : public IAcpInteractionRoute {
 public:
  asio::awaitable<Result<AcpInteractionDecision>> RequestInteractionAsync(AcpInteractionRequest, CancelToken) override {
    co_return AcpInteractionDecision{.outcome = "cancelled"};
  }
  void NotifyAutoApproval(const AcpAutoApprovalNotice&) override {}
};

class QuietDisposal final : public IMuseRuntimeDisposal {
 public:
  asio::awaitable<void> OnRuntimeDisposedAsync(const MuseMspHostedAgentRuntime&) override {
    disposed = true;
    co_return;
  }
  bool disposed = false;
};

// An id is taken only from an integer literal (no fraction, no exponent).
void CheckId(std::string_view line) {
  const std::optional<MuseMspFrame> frame = MuseMspFrame::TryParse(line);
  if (!frame || !frame->id) return;
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const AcpFrame raw = ClassifyAcpFrame(line);
  if (!raw.id) std::abort();
  std::string_view text = raw.id->text();
  if (text.starts_with('-')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const bool kPipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)kPipeIgnored;
  const bool handshake = (data[0] & 1) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  asio::io_context io;
  SpawnRequest request{"/bin/sh", {"-c", "exec cat >/dev/null"}, ChildEnvironment({}), ""};
  request.pipe_stdin = true;
  auto process = StartMuseMspChild(io.get_executor(), request, SystemClock(), Logger("fuzz.muse"));
  if (!process) std::abort();
  MuseLaunchPlan plan;
  plan.permission_profile = ":ask-me";
  plan.approval_mode = "onRequest";
  plan.minted_session_id = std::string(kSession);
  auto disposal = MakeShared<QuietDisposal>();
  std::shared_ptr<MuseMspHostedAgentRuntime> runtime = MuseMspHostedAgentRuntime::Start(
      io.get_executor(), std::move(*process),
      MuseSessionSettings{.agent_id = "agent-1", .workspace_root = "/work/tree", .plan = plan},
      MuseRuntimeParts{MakeShared<DecliningRoute>(), MakeShared<FuzzActivity>(), disposal}, SystemClock(),
      Logger("fuzz.muse"), std::nullopt);
  io.poll();
  if (handshake) {
    runtime->HandleHostLine(R"({"jsonrpc":"2.0","id":1,"result":{"schema":{"version":1},"grantedCapabilities":)"
                            R"(["steer"],"sandboxAvailability":"available"}})");
    io.poll();
    runtime->HandleHostLine(R"({"jsonrpc":"2.0","id":2,"result":{"session":{"sessionId":")" + std::string(kSession) +
                            R"(","path":"/tmp/s.jsonl"}}})");
    io.poll();
  }
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    CheckId(line);
    runtime->HandleHostLine(line);
    io.poll();
  }
  bool done = false;
  Spawn(io.get_executor(), "muse dispose",
        [](std::shared_ptr<MuseMspHostedAgentRuntime> runtime, bool& done) -> asio::awaitable<void> {
          co_await runtime->DisposeAsync();
          done = true;
        }(runtime, done));
  while (!done) {
    if (io.run_one() == 0) std::abort();
  }
  if (!disposal->disposed) std::abort();
  return 0;
}
