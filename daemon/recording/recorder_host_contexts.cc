#include "daemon/recording/recorder_host_contexts.h"

#include <utility>

#include "core/contracts/vendor_facts.h"
#include "recording/housekeeping/post_carrier.h"
#include "recording/input_log_stamper.h"
#include "recording/recorder_log.h"
#include "transcripts/claude/claude_transcript_events.h"

namespace drav {

namespace {

// One source's recorder lines: "Recording {Key}: {Message}".
class KeyLog final : public RecorderLog {
 public:
  KeyLog(Logger logger, std::string key) : logger_(std::move(logger)), key_(std::move(key)) {}
  void Write(std::string_view line) override { logger_.Log(recorder_log::kLogRecorder, key_, line); }
  void Warn(std::string_view line) override { logger_.Log(recorder_log::kLogRecorderWarning, key_, line); }
  void Entry(const LogMessage& message, std::string_view text) override {
    logger_.Log(recorder_log::Keyed(message), key_, text);
  }

 private:
  Logger logger_;
  std::string key_;
};

// The side work's finish request: the same quiet finish as an agent's.
class KeyFinish final : public IRecordingFinish {
 public:
  KeyFinish(IRecordingSteps& steps, std::string key) : steps_(steps), key_(std::move(key)) {}
  void RequestFinish() override { steps_.FinishQuietly(key_); }

 private:
  IRecordingSteps& steps_;
  std::string key_;
};

}  // namespace

RecorderHostContexts::RecorderHostContexts(ISilenceableRecorderTransport& transport,
                                           IRecorderHousekeepingFactory& housekeeping, TrackedSources& sources,
                                           IRecordingSteps& steps, RecorderSessionEnds& ends, InputLogs& input_logs,
                                           RecorderServer server, const TranscriptRoots& roots,
                                           const VendorReadingInputs& vendor_inputs, AtomicWriteCalls& writes,
                                           const Clock& time, Logger logger)
    : transport_(transport),
      housekeeping_(housekeeping),
      sources_(sources),
      steps_(steps),
      ends_(ends),
      input_logs_(input_logs),
      server_(std::move(server)),
      roots_(roots),
      vendor_inputs_(vendor_inputs),
      writes_(writes),
      time_(time),
      logger_(std::move(logger)) {}

OwnedRecorderContext RecorderHostContexts::ContextFor(const RecordingSource& source, RecorderBeat& attempt_beat) {
  struct Owned {
    std::unique_ptr<KeyLog> log;
    std::unique_ptr<TransportPostCarrier> carrier;
    std::unique_ptr<KeyFinish> finish;
    std::unique_ptr<IRecorderHousekeeping> housekeeping;
  };
  auto owned = std::make_shared<Owned>();
  const std::string key = source.Key();
  owned->log = std::make_unique<KeyLog>(logger_, key);
  TrackedSources::Entry entry = sources_.Find(key);
  RecordedSource recorded = entry ? entry->source : RecordedSource{};
  // Every post of the side work is a call of the session on the transport.
  owned->carrier = std::make_unique<TransportPostCarrier>(transport_);
  owned->finish = std::make_unique<KeyFinish>(steps_, key);
  owned->housekeeping = housekeeping_.Create(recorded, *owned->log, attempt_beat, *owned->carrier, *owned->finish);
  // The daemon has no beat of its own: the recorder and the side work beat
  // the attempt's.
  return OwnedRecorderContext{.context = RecorderContext{.server = server_,
                                                         .housekeeping = *owned->housekeeping,
                                                         .redaction_clock = time_,
                                                         .log = *owned->log,
                                                         .beat = attempt_beat,
                                                         .transcript_roots = roots_,
                                                         .vendor_inputs = vendor_inputs_,
                                                         .writes = writes_},
                              .owned = owned};
}

std::optional<Shared<IRowStamper>> RecorderHostContexts::StamperFor(const RecordingSource& source) {
  // Only a session of a vendor whose typed input is logged has an input
  // log; every other source's rows go unstamped.
  if (HostedVendorTraits::Of(source.vendor).logs_typed_input) {
    if (std::shared_ptr<InputLog> log = input_logs_.Find(source.Key())) {
      return MakeShared<InputLogStamper>(std::move(log), ClaudeTranscriptEvents::Instance(), source.session_id);
    }
  }
  return std::nullopt;
}

void RecorderHostContexts::OnAttemptEnded(const RecorderAttemptEnded& ended) { ends_.OnAttemptEnded(ended); }

bool RecorderHostContexts::KeepsClaimOffline(const RecordingSource& source) {
  TrackedSources::Entry entry = sources_.Find(source.Key());
  return !entry || !entry->source.agent_id.empty();
}

}  // namespace drav
