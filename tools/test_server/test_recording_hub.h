#pragma once

// The server's side of the recording hub on the loopback test server. It
// holds the transcript lines each source sent, by canonical key (the
// canonical session id, then "-" and the canonical agent id), and answers:
// - "WatcherConnect" with the first line number it does not hold;
// - "IngestCapabilities" as scripted (canonical format 1 by default);
// - "SendTranscriptBatch2" and "SendTranscriptBatchAcked" (with the next
//   line number) as scripted, accepting by default;
// - "SendCanonicalBatch" as scripted, accepting by default;
// - "SendTitle", "UpdateTitle", "WatcherDrainComplete" and "WatcherDetach"
//   with a completion. "WatcherDetach" is also the control connection's
//   question whether the server records; refused, it is answered with the
//   server's unknown-method error.
// It can leave a raw batch it took unanswered, and send "StopSource". Every
// message is also in the hub's records.
// Members may be called from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/test_server/test_hub_server.h"

namespace drav::test_server {

// How the server answers the next call of a kind:
// - kAccept: the lines are held and the call completed;
// - kServerError: the call fails with a hub error, nothing is held;
// - kUnknownMethod: the server's error for a method it lacks;
// - kNoAnswer: the call is never answered (nothing is held);
// - kStoreNoAnswer: the call is never answered; its lines count in the
//   report (received, with their event ids) but not in what "WatcherConnect"
//   answers or Lines() gives (a server that received a batch and went quiet
//   before it took it).
enum class RecordingAnswer { kAccept, kServerError, kUnknownMethod, kNoAnswer, kStoreNoAnswer };

// What "IngestCapabilities" says.
enum class CapabilityAnswer { kCanonical, kRawOnly, kUnknownMethod, kNoAnswer };

// One title call as received.
struct RecordedTitle {
  std::string method;  // "SendTitle" or "UpdateTitle"
  std::string session_id;
  std::string title;
  std::optional<std::string> model;
  bool operator==(const RecordedTitle&) const = default;
};

// What a source's batches brought, line by line, for as long as the hub
// lives (a daemon's restarts included).
struct RecordingReport {
  // Transcript line numbers below the highest one held that never arrived.
  // Lines the daemon numbers itself at or above kSyntheticLineBase (usage
  // lines, markers) are no transcript lines: the numbers between them are
  // no gaps.
  std::vector<int32_t> gaps;
  static constexpr int32_t kSyntheticLineBase = 1000000000;
  // Line numbers that arrived in more than one batch.
  std::vector<int32_t> duplicates;
  // Line numbers sent again with other event ids than the first time.
  std::vector<int32_t> changed_event_ids;
  bool operator==(const RecordingReport&) const = default;
};

class TestRecordingHub {
 public:
  // Answers the recording methods on `server`, which must outlive this
  // object's use (the answers hold only shared state).
  explicit TestRecordingHub(TestHubServer& server);

  void SetCapabilities(CapabilityAnswer answer);
  // The answers of the next raw batches ("SendTranscriptBatch2" and
  // "SendTranscriptBatchAcked" alike), in turn; accept after the script.
  void ScriptBatches(std::vector<RecordingAnswer> answers);
  // The answers of the next canonical batches, in turn; accept after the
  // script. `unsupported` answers an accepted one with the unsupported flag
  // and holds nothing.
  void ScriptCanonicalBatches(std::vector<RecordingAnswer> answers, bool unsupported = false);
  // Whether "WatcherDetach" is a method of this server (on by default).
  void OfferRecording(bool offer);
  // Held, "WatcherDetach" calls wait unanswered until released, one at a
  // time in order of arrival.
  void HoldDetaches(bool hold);
  // Completes the oldest held "WatcherDetach", with `error` when given;
  // false when none is held.
  bool ReleaseDetach(std::optional<std::string> error = std::nullopt);
  // The next raw batch that the hub accepts and that carries `line` is held
  // and counted as any other, but never answered: a server that stored a
  // batch and had not answered it yet when the client stopped waiting.
  // Later batches are answered as scripted.
  void HoldBatchCarrying(int32_t line);
  // Whether that batch has arrived and waits for its answer.
  bool BatchHeld() const;
  // Invokes "StopSource" on every open connection.
  void SendStopSource(const std::string& canonical_key, const std::string& reason);

  // The lines held for a canonical key, by line number.
  std::map<int32_t, std::string> Lines(const std::string& canonical_key) const;
  // The event ids of each line of a canonical key, as first received.
  std::map<int32_t, std::vector<std::string>> EventIds(const std::string& canonical_key) const;
  RecordingReport Report(const std::string& canonical_key) const;
  // One line per batch held, in order: "Recording <key> canonical lines
  // 0..4, 6 events" (or "raw lines").
  std::vector<std::string> BatchLog() const;
  // The line numbers of each batch of a canonical key, in the order sent.
  std::vector<std::vector<int32_t>> BatchLineNumbers(const std::string& canonical_key) const;
  // Also hands each batch line to `print` as it is made (the binary prints
  // them on its standard output).
  void PrintBatchesTo(std::function<void(const std::string&)> print);
  std::vector<RecordedTitle> Titles() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace drav::test_server
