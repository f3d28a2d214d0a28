#pragma once

// The daemon's recording hub: a hub connection of its own to the server's
// "/hubs/sessions", shared by every transcript recorder of the daemon.
//
// One supervision loop is the only code that starts or stops the connection,
// and it keeps it up only while something needs it: a connect in flight, a
// registered source, a detach in flight, or a silenced session's calls that
// have not settled. Failed starts are retried 1, 2, 4, 8, 16, then every
// 30 s; a connection lost after staying up 30 s is restarted at once, one
// lost sooner after the current delay. Recorders hear `OnReconnected` after
// a restart, never after the first start.
//
// A connect waits (15 s at most) until the connection is usable and behind
// every detach of the same source still in flight. Batches, titles and
// carried calls are counted per session while in flight, so that silencing a
// session can say whether the server answered all of them; a batch's answer
// is awaited 45 s at most, the call itself is never cut short. Whether the
// server takes canonical batches is asked once per connection (10 s) and the
// answer shared. Every wait is measured on the given clock.
//
// Loop-only: every member is called on the hub connection's executor, and
// the events reach subscribers there, posted, each by itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/signalr/hub_connection.h"
#include "daemon/hub/hub_credentials.h"
#include "recording/recorder_transport.h"
#include "recording/recording_source.h"

namespace drav {

// Whether the daemon may still register a source with the server: its
// recording claim is still this daemon's.
class IRecordingClaimCheck {
 public:
  virtual ~IRecordingClaimCheck() = default;
  virtual bool Keeps(const RecordingSource& source) const = 0;
};

class ServerRecorderTransport final : public ISilenceableRecorderTransport, public IRestartableLink {
 public:
  static constexpr std::chrono::seconds kConnectionWait{15};
  static constexpr std::chrono::seconds kBatchAnswerBound{45};
  static constexpr std::chrono::seconds kCapabilityBound{10};
  static constexpr std::chrono::seconds kStopWait{5};
  static constexpr std::chrono::seconds kFirstRetryDelay{1};
  static constexpr std::chrono::seconds kRetryDelayCap{30};
  static constexpr std::chrono::seconds kStableConnection{30};

  // `hub` is the recording connection as DaemonHub::Build returns it, not
  // started. Every line of the transport goes to `log`. `clock`, `log` and
  // `claims` outlive the transport. Starts nothing: the first ConnectAsync
  // starts the supervision loop.
  ServerRecorderTransport(boost::asio::any_io_executor executor, std::unique_ptr<signalr::HubConnection> hub,
                          const Clock& clock, RecorderLog& log, const IRecordingClaimCheck& claims);
  // Ends the supervision loop and abandons the connection, when
  // DisposeAsync has not.
  ~ServerRecorderTransport() override;
  ServerRecorderTransport(const ServerRecorderTransport&) = delete;
  ServerRecorderTransport& operator=(const ServerRecorderTransport&) = delete;

  // Has the supervision loop stop and start the connection again when it
  // is up (for a changed sign-in); dropped while it is down.
  void Restart();
  void RestartLink() override { Restart(); }

  bool IsConnected() const override;
  // Fails with "timeout" when the connection is not usable within 15 s, and
  // with "io" ("<key> is no longer this daemon's to register") when the
  // claim check says no.
  boost::asio::awaitable<Result<int32_t>> ConnectAsync(const RecordingSource& source, CancelToken cancel) override;
  // Vendor "cursor": the server's acknowledged next line; any other: the
  // last line number plus one, or 0 for a batch without line numbers. No
  // answer within 45 s fails with "timeout" ("The server did not answer a
  // transcript batch within 45s."); a connection closed under the call with
  // "io" ("The connection closed under a transcript batch: ...").
  boost::asio::awaitable<Result<int32_t>> SendBatchAsync(const TranscriptBatch& batch, CancelToken cancel) override;
  boost::asio::awaitable<Result<bool>> SupportsCanonicalAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<CanonicalSendResult>> SendCanonicalBatchAsync(const CanonicalTranscriptBatch& batch,
                                                                             CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SendTitleAsync(const std::string& session_id, const std::string& title,
                                                      CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> UpdateTitleAsync(const std::string& session_id, const GeneratedTitle& title,
                                                        CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> DrainCompleteAsync(const RecordingSource& source, CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> DetachAsync(const RecordingSource& source, CancelToken cancel) override;
  void Subscribe(IRecorderTransportEvents& events) override;
  void Unsubscribe(IRecorderTransportEvents& events) override;

  boost::asio::awaitable<bool> SilenceAsync(const std::string& session_id) override;
  boost::asio::awaitable<Result<void>> Carrying(const std::string& session_id, CancelToken cancel,
                                                CarriedCall work) override;

  // Ends the supervision loop, a start in flight and every wait of the
  // transport, then stops the connection.
  boost::asio::awaitable<void> DisposeAsync();

  // The session's key as the server names it in "StopSource": the
  // canonical session id, then "-" and the canonical agent id when there is
  // one.
  static std::string CanonicalKey(const RecordingSource& source);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace drav
