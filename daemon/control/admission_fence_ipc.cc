/*
 * Serves one client's use of the admission fence over its control connection. HandleAcquireAsync
 * checks the request and takes the fence, then lends its Hold to ServeHoldAsync, which answers
 * commit and abort frames until the client is done or gone. The Hold lives in the coroutine's
 * frame, so leaving the coroutine gives it up. Answers are built by Ack and Refuse and sent by
 * Reply, whose false result ends the exchange.
 */
#include "daemon/control/admission_fence_ipc.h"

#include <unistd.h>

#include "core/control/control_json.h"
#include "core/control/frame_io.h"
#include "daemon/control/control_connection.h"

namespace drav {
namespace {

namespace asio = boost::asio;

constexpr LogMessage kLogHeld{1110101, LogLevel::kInformation, "LogHeld", "Rename fence held; refusing new work"};
constexpr LogMessage kLogCommitted{1110102, LogLevel::kInformation, "LogCommitted",
                                   "Rename fence committed; retirement is about to begin"};
constexpr LogMessage kLogAborted{1110103, LogLevel::kInformation, "LogAborted",
                                 "Rename fence aborted; admitting new work again"};
constexpr LogMessage kLogClosed{1110104, LogLevel::kInformation, "LogClosed",
                                "Rename fence connection closed (still fenced: {Fenced})"};

// False when the client is gone: the exchange then ends quietly.
asio::awaitable<bool> Reply(ControlConnection& connection, const AdmissionFenceAckDto& ack) {
  auto written = co_await connection.Write(LocalFrame::Text(FrameType::kAdmissionFenceAck, WriteControlMessage(ack)));
  co_return written.has_value();
}

}  // namespace

AdmissionFenceIpc::AdmissionFenceIpc(std::string daemon_name, std::string instance_id, AdmissionFence& fence,
                                     Shared<const IUncountedWork> work, Logger logger)
    : daemon_name_(std::move(daemon_name)),
      instance_id_(std::move(instance_id)),
      fence_(fence),
      work_(std::move(work)),
      logger_(std::move(logger)) {}

AdmissionFenceAckDto AdmissionFenceIpc::Ack(std::string_view state) const {
  return {.ok = true,
          .reason = std::nullopt,
          .state = std::string(state),
          .pid = static_cast<int32_t>(::getpid()),
          .instance_id = instance_id_};
}

// The counterpart of Ack: a refusal has a reason and no state, an acknowledgement a state and no
// reason.
AdmissionFenceAckDto AdmissionFenceIpc::Refuse(std::string_view reason) const {
  return {.ok = false,
          .reason = std::string(reason),
          .state = std::nullopt,
          .pid = static_cast<int32_t>(::getpid()),
          .instance_id = instance_id_};
}

asio::awaitable<void> AdmissionFenceIpc::HandleAcquireAsync(std::string text,
                                                            std::shared_ptr<ControlConnection> connection,
                                                            CancelToken) {
  auto request = ReadControlMessage<AdmissionFenceAcquireDto>(text);
  // A read error and a message that holds nothing get the same answer.
  if (!request || !*request) {
    co_await Reply(*connection, Refuse(FenceWire::kMalformed));
    co_return;
  }
  // Checked before the fence is touched, so a request meant for another daemon does not stop this
  // one from admitting work.
  if ((*request)->expected_name != daemon_name_) {
    co_await Reply(*connection, Refuse(FenceWire::kIdentityMismatch));
    co_return;
  }
  AdmissionFence::Hold hold;
  switch (fence_.TryAcquire([this] { return work_->Busy(); }, hold)) {
    case FenceAcquireResult::kFenced: co_await Reply(*connection, Refuse(FenceWire::kFenced)); co_return;
    case FenceAcquireResult::kBusy: co_await Reply(*connection, Refuse(FenceWire::kBusy)); co_return;
    case FenceAcquireResult::kHeld: break;
  }
  // The hold closes on every way out, an exception or a cancelled read
  // included; the log line follows it.
  struct CloseAndLog {
    // A reference to the local above, which is declared earlier and therefore destroyed later. Its
    // own destructor closes again, which does nothing because the id is no longer current.
    AdmissionFence::Hold& hold;
    AdmissionFence& fence;
    Logger& logger;
    ~CloseAndLog() {
      // Closing first leaves this hold out of the logged answer: after a commit the line says
      // "true" while the lease runs, and after an abort "false" unless someone else has taken the
      // fence.
      hold.Close();
      logger.Log(kLogClosed, fence.IsFenced() ? "true" : "false");
    }
  } close{hold, fence_, logger_};
  logger_.Log(kLogHeld);
  // A client that cannot be told it holds the fence must not keep it; returning runs the close
  // above.
  if (!co_await Reply(*connection, Ack(FenceWire::kHeld))) co_return;
  co_await ServeHoldAsync(hold, *connection);
}

asio::awaitable<void> AdmissionFenceIpc::ServeHoldAsync(AdmissionFence::Hold& hold, ControlConnection& connection) {
  for (;;) {
    auto frame = co_await FrameIo::ReadRaw(connection.socket);
    if (!frame || !*frame) co_return;
    AdmissionFenceAckDto ack;
    bool last = false;
    switch (static_cast<FrameType>((*frame)->type)) {
      case FrameType::kAdmissionFenceCommit:
        // A commit, successful or not, leaves the loop running, so the client can try again or
        // still abort.
        if (hold.Commit()) {
          logger_.Log(kLogCommitted);
          ack = Ack(FenceWire::kCommitted);
        } else {
          ack = Refuse(FenceWire::kCommitFailed);
        }
        break;
      case FrameType::kAdmissionFenceAbort:
        if (hold.Abort()) {
          logger_.Log(kLogAborted);
          ack = Ack(FenceWire::kAborted);
        } else {
          ack = Refuse(FenceWire::kAbortFailed);
        }
        // An abort ends the exchange even when it failed. The hold is then given up, and a commit
        // whose marker could not be deleted runs on to its lease's end.
        last = true;
        break;
      // An unknown frame type is answered and the hold goes on.
      default: ack = Refuse(FenceWire::kMalformed);
    }
    // The reply is the left operand, so an abort's answer is sent before last ends the loop.
    if (!co_await Reply(connection, ack) || last) co_return;
  }
}

}  // namespace drav
