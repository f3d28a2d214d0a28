#pragma once

// The takeover of another session's unfinished work on the server: the
// source's work items, the open tasks of its unfinished plans and its
// loose-end claims move to the successor, one server call at a time, and an
// outcome document records item by item what moved. The run is refused
// while the source may still be running (unless forced); a hand-off
// successor takes over only an ended source.

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/http/http_handler.h"
#include "core/json/values.h"
#include "core/recording/session_ids.h"

namespace drav {

enum class SourceLiveness { kNotHere = 0, kRunningHere = 1, kProvenExited = 2 };

class ISessionLivenessSource {
 public:
  virtual ~ISessionLivenessSource() = default;
  virtual SourceLiveness LivenessOf(const SessionId& session) = 0;
};

// The continuation takeover's source: the caller knows its agent exited.
class ProvenExitedLiveness final : public ISessionLivenessSource {
 public:
  SourceLiveness LivenessOf(const SessionId&) override { return SourceLiveness::kProvenExited; }
};

// The hand-off takeover's source: running here when this daemon hosts an
// agent of the session (the interface the orchestrator implements).
class IHostedSessions {
 public:
  virtual ~IHostedSessions() = default;
  virtual bool HostsSession(const SessionId& session) = 0;
};

class HostedSessionLiveness final : public ISessionLivenessSource {
 public:
  explicit HostedSessionLiveness(IHostedSessions& hosted) : hosted_(hosted) {}
  SourceLiveness LivenessOf(const SessionId& session) override {
    return hosted_.HostsSession(session) ? SourceLiveness::kRunningHere : SourceLiveness::kNotHere;
  }

 private:
  IHostedSessions& hosted_;
};

// Any value other than 1 and 2 behaves as kOrdinary.
enum class TakeoverMode { kOrdinary = 0, kForced = 1, kHandoff = 2 };

struct TakeoverRefused {
  std::string reason;
  std::string code;
  bool operator==(const TakeoverRefused&) const = default;
};
struct TakeoverUnauthorized {
  bool operator==(const TakeoverUnauthorized&) const = default;
};
struct TakeoverFailed {
  std::string reason;
  std::string code;
  bool operator==(const TakeoverFailed&) const = default;
};
// `outcome` is the outcome document (a JSON object).
struct TakeoverCompleted {
  json::JsonElement outcome;
  bool unsuccessful = false;
  bool credential_rejected = false;
  bool operator==(const TakeoverCompleted&) const = default;
};
// The run stopped early ("cancelled" or "source_reservation_lost") with the
// document as built so far.
struct TakeoverInterrupted {
  json::JsonElement outcome;
  std::string code;
  bool operator==(const TakeoverInterrupted&) const = default;
};

using TakeoverResult =
    std::variant<TakeoverRefused, TakeoverUnauthorized, TakeoverFailed, TakeoverCompleted, TakeoverInterrupted>;

class SessionTakeover {
 public:
  static constexpr std::string_view kReservationHeader = "X-Drav-Source-Reservation";

  SessionTakeover(ISessionLivenessSource& liveness, const Clock& clock) : liveness_(liveness), clock_(clock) {}

  // Every request goes through `client` once, with the client's own headers
  // (authorisation, the reservation); `server_url` has no trailing "/". An
  // error only for a server reply the run cannot follow (a work item that is
  // neither null nor an object).
  boost::asio::awaitable<Result<TakeoverResult>> RunAsync(const HttpClient& client, std::string server_url,
                                                          std::string source_session_id,
                                                          std::string successor_session_id, TakeoverMode mode,
                                                          bool reconcile, CancelToken cancel);

  // The judge's decision: a refusal, or the label of a run that may go.
  struct Judgement {
    std::optional<TakeoverRefused> refusal;
    std::string label;
  };
  // `summary` is the summary's JSON text (none: no summary); `now` is the
  // current UTC time.
  static Judgement Judge(std::string_view source_as_passed, SourceLiveness liveness,
                         const std::optional<std::string>& summary, TakeoverMode mode, json::DateTimeOffset now);

 private:
  ISessionLivenessSource& liveness_;
  const Clock& clock_;
};

}  // namespace drav
