/*
 * Plays the recording side of the hub: it stores the transcript lines a client sends, tells it
 * which line to send next and lets a test refuse, hold or leave unanswered chosen calls. The
 * constructor installs one handler per hub method; each parses its arguments, then takes the
 * state's mutex, consults the script and updates the records. Raw and canonical batches both end
 * in NoteBatch(), whose counts feed Report(), EventIds() and the log. Tests set scripts and read
 * copies of the records under the same mutex, so both may happen while the server is running.
 */
#include "tools/test_server/test_recording_hub.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/json.hpp>

#include "core/json/json.h"
#include "core/recording/session_ids.h"

namespace drav::test_server {

using signalr::HubMessage;

struct TestRecordingHub::State {
  // Not owned: the server must outlive every call that sends through it.
  TestHubServer* server = nullptr;
  mutable std::mutex mutex;
  CapabilityAnswer capabilities = CapabilityAnswer::kCanonical;
  std::deque<RecordingAnswer> batch_answers;
  std::deque<RecordingAnswer> canonical_answers;
  bool canonical_unsupported = false;
  bool offer_recording = true;
  bool hold_detaches = false;
  std::deque<std::string> held_detaches;  // invocation ids
  // One-shot: cleared by the first raw batch that carries this line. Canonical batches do not look
  // at it.
  std::optional<int32_t> hold_batch_line;
  bool batch_held = false;
  // Line texts by key (see KeyOf()) and line number. NextLine() reads this map, while Report()
  // reads `received`.
  std::map<std::string, std::map<int32_t, std::string>> lines;
  // What the batches said about one line. `event_ids` keeps the ids of the first receipt, and
  // `changed` stays set once a later receipt differed.
  struct LineRecord {
    int received = 0;
    std::vector<std::string> event_ids;
    bool changed = false;
  };
  std::map<std::string, std::map<int32_t, LineRecord>> received;
  std::vector<std::string> batch_log;
  // Each batch's line numbers in the order sent, per key.
  std::map<std::string, std::vector<std::vector<int32_t>>> batch_numbers;
  std::function<void(const std::string&)> print;
  std::vector<RecordedTitle> titles;

  // Each hub argument is its own JSON text. An index past the end and text that does not parse
  // both give none, so callers handle the two alike.
  static std::optional<boost::json::value> Argument(const HubMessage& message, size_t index) {
    if (index >= message.arguments.size()) return std::nullopt;
    boost::system::error_code ec;
    // As deep as the daemon may write (Boost.JSON's own default is 32).
    boost::json::parse_options options;
    options.max_depth = json::kMaxDepth;
    boost::json::value value = boost::json::parse(message.arguments[index], ec, {}, options);
    if (ec) return std::nullopt;
    return value;
  }
  static std::optional<std::string> Text(const boost::json::value* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
  }
  // An id without a canonical form is used as it is, so tests may use plain names as session ids.
  static std::string Canonical(const std::string& id) { return SessionIds::Canonical(id).value_or(id); }
  // The key under which all records are filed. An agent's lines are kept apart from its session's:
  // session "s" with agent "a" files under "s-a" when neither id has a canonical form.
  static std::string KeyOf(const std::string& session_id, const std::optional<std::string>& agent_id) {
    return agent_id ? Canonical(session_id) + "-" + Canonical(*agent_id) : Canonical(session_id);
  }
  static std::optional<InvocationAnswer> Completed(std::string result = "null") {
    return InvocationAnswer{.result = std::move(result), .error = std::nullopt};
  }
  static std::optional<InvocationAnswer> Failed(std::string error) {
    return InvocationAnswer{.result = std::nullopt, .error = std::move(error)};
  }

  // Takes the next scripted answer; a script that has run out accepts. With {kServerError} the
  // first batch fails and the later ones are accepted. The caller holds the mutex.
  static RecordingAnswer Next(std::deque<RecordingAnswer>& script) {
    if (script.empty()) return RecordingAnswer::kAccept;
    RecordingAnswer answer = script.front();
    script.pop_front();
    return answer;
  }

  // The answer of a scripted call; none when its lines are held.
  static std::optional<std::optional<InvocationAnswer>> Refusal(RecordingAnswer answer, std::string_view method) {
    switch (answer) {
      case RecordingAnswer::kAccept:
      case RecordingAnswer::kStoreNoAnswer:
        return std::nullopt;
      case RecordingAnswer::kServerError:
        return Failed("An unexpected error occurred invoking '" + std::string(method) + "' on the server.");
      case RecordingAnswer::kUnknownMethod:
        return Failed(UnknownMethodError(method));
      case RecordingAnswer::kNoAnswer:
        // Must be spelled as an empty inner optional: std::nullopt here would empty the outer one
        // and let the batch through.
        return std::optional<InvocationAnswer>();
    }
    return std::nullopt;
  }

  // Counts one receipt of each line of a batch, with the event ids the
  // batch gave it, and logs the batch.
  void NoteBatch(const std::string& key, const std::string& kind, const std::vector<int32_t>& numbers,
                 const std::map<int32_t, std::vector<std::string>>& event_ids, size_t events) {
    std::map<int32_t, LineRecord>& records = received[key];
    for (int32_t number : numbers) {
      LineRecord& record = records[number];
      auto given = event_ids.find(number);
      const std::vector<std::string> ids = given == event_ids.end() ? std::vector<std::string>() : given->second;
      // The first receipt sets the ids to compare with, order included. A raw batch gives none, so
      // a line sent raw first and later canonical with an event id is marked as changed.
      if (++record.received == 1) {
        record.event_ids = ids;
      } else if (record.event_ids != ids) {
        record.changed = true;
      }
    }
    std::string line = "Recording " + key + " " + kind + " lines ";
    if (numbers.empty()) {
      line += "none";
    } else {
      const auto [low, high] = std::minmax_element(numbers.begin(), numbers.end());
      line += std::to_string(*low) + ".." + std::to_string(*high);
    }
    if (kind == "canonical") line += ", " + std::to_string(events) + " events";
    batch_log.push_back(line);
    batch_numbers[key].push_back(numbers);
    // Runs with the mutex held, so the callback must not call back into this hub.
    if (print) print(line);
  }

  int32_t NextLine(const std::string& key) const {
    auto found = lines.find(key);
    int32_t next = 0;
    if (found == lines.end()) return next;
    while (found->second.contains(next)) ++next;
    return next;
  }

  std::optional<InvocationAnswer> Connect(const HubMessage& message) {
    std::optional<boost::json::value> session = Argument(message, 0);
    std::optional<boost::json::value> agent = Argument(message, 1);
    std::optional<std::string> session_id = session ? Text(&*session) : std::nullopt;
    if (!session_id) return Failed("WatcherConnect needs a session id");
    std::lock_guard lock(mutex);
    // The result is the bare number of the line to send next. An agent argument that is missing or
    // not a string, such as JSON null, selects the session's own key.
    return Completed(std::to_string(NextLine(KeyOf(*session_id, agent ? Text(&*agent) : std::nullopt))));
  }

  std::optional<InvocationAnswer> Capabilities() {
    std::lock_guard lock(mutex);
    switch (capabilities) {
      case CapabilityAnswer::kCanonical:
        return Completed(R"({"canonical_format":1})");
      case CapabilityAnswer::kRawOnly:
        return Completed(R"({"canonical_format":0})");
      case CapabilityAnswer::kUnknownMethod:
        return Failed(UnknownMethodError("IngestCapabilities"));
      case CapabilityAnswer::kNoAnswer:
        // No answer at all: the client's invocation stays open.
        return std::nullopt;
    }
    return std::nullopt;
  }

  // A raw batch: its lines are held under their numbers (or after the lines
  // held, when it carries none).
  std::optional<InvocationAnswer> Batch(const HubMessage& message, bool acked) {
    std::optional<boost::json::value> batch = Argument(message, 0);
    if (!batch || !batch->is_object()) return Failed("unreadable transcript batch");
    const boost::json::object& object = batch->get_object();
    std::optional<std::string> session_id = Text(object.if_contains("session_id"));
    if (!session_id) return Failed("a transcript batch needs a session id");
    const std::string key = KeyOf(*session_id, Text(object.if_contains("agent_id")));
    std::lock_guard lock(mutex);
    // Taken only after the batch proved readable, so a malformed one does not use up a scripted
    // answer. Both raw methods draw from the same script.
    const RecordingAnswer answer = Next(batch_answers);
    if (auto refused = Refusal(answer, acked ? "SendTranscriptBatchAcked" : "SendTranscriptBatch2")) {
      return *refused;
    }
    const boost::json::value* given_lines = object.if_contains("lines");
    const boost::json::value* numbers = object.if_contains("line_numbers");
    std::map<int32_t, std::string>& held = lines[key];
    std::vector<int32_t> numbers_held;
    if (given_lines != nullptr && given_lines->is_array()) {
      int32_t next = held.empty() ? 0 : held.rbegin()->first + 1;
      const boost::json::array& texts = given_lines->get_array();
      for (size_t i = 0; i < texts.size(); ++i) {
        int32_t number = next + static_cast<int32_t>(i);
        if (numbers != nullptr && numbers->is_array() && i < numbers->get_array().size() &&
            numbers->get_array()[i].is_int64()) {
          number = static_cast<int32_t>(numbers->get_array()[i].get_int64());
        }
        if (answer != RecordingAnswer::kStoreNoAnswer) {
          // A line that is not a JSON string is kept as its serialised JSON.
          held[number] = texts[i].is_string() ? std::string(texts[i].get_string()) : boost::json::serialize(texts[i]);
        }
        numbers_held.push_back(number);
      }
    }
    // Noted before the hold below, so a batch whose answer is held still counts as received and a
    // resend of it shows up as a duplicate.
    NoteBatch(key, "raw", numbers_held, {}, 0);
    if (answer == RecordingAnswer::kStoreNoAnswer) return std::nullopt;
    if (hold_batch_line &&
        std::find(numbers_held.begin(), numbers_held.end(), *hold_batch_line) != numbers_held.end()) {
      // Disarmed at once, so that a resend carrying the same line is answered. The held batch's
      // lines are already stored, and NextLine() moves past them.
      hold_batch_line.reset();
      batch_held = true;
      return std::nullopt;
    }
    // The plain method completes with null; only the acked one tells the client where to go on.
    if (!acked) return Completed();
    return Completed("{\"next_line_number\":" + std::to_string(NextLine(key)) + "}");
  }

  std::optional<InvocationAnswer> Canonical(const HubMessage& message) {
    std::optional<boost::json::value> batch = Argument(message, 0);
    if (!batch || !batch->is_object()) return Failed("unreadable canonical batch");
    const boost::json::object& object = batch->get_object();
    std::optional<std::string> session_id = Text(object.if_contains("session_id"));
    if (!session_id) return Failed("a canonical batch needs a session id");
    const std::string key = KeyOf(*session_id, Text(object.if_contains("agent_id")));
    std::lock_guard lock(mutex);
    const RecordingAnswer answer = Next(canonical_answers);
    if (auto refused = Refusal(answer, "SendCanonicalBatch")) return *refused;
    if (canonical_unsupported) return Completed(R"({"next_line_number":0,"unsupported":true})");
    std::map<int32_t, std::string>& held = lines[key];
    std::vector<int32_t> numbers_held;
    if (const boost::json::value* given = object.if_contains("lines"); given != nullptr && given->is_array()) {
      for (const boost::json::value& line : given->get_array()) {
        const boost::json::value* number = line.is_object() ? line.get_object().if_contains("number") : nullptr;
        // A line without an integer number cannot be filed and is skipped. What is held is the
        // whole line object, not just its text.
        if (number != nullptr && number->is_int64()) {
          if (answer != RecordingAnswer::kStoreNoAnswer) {
            held[static_cast<int32_t>(number->get_int64())] = boost::json::serialize(line);
          }
          numbers_held.push_back(static_cast<int32_t>(number->get_int64()));
        }
      }
    }
    std::map<int32_t, std::vector<std::string>> event_ids;
    size_t events = 0;
    if (const boost::json::value* given = object.if_contains("events"); given != nullptr && given->is_array()) {
      for (const boost::json::value& event : given->get_array()) {
        if (!event.is_object()) continue;
        // Counts every event object for the log, even one that lacks a line or an id and so adds
        // nothing to `event_ids`.
        ++events;
        const boost::json::value* line = event.get_object().if_contains("line");
        std::optional<std::string> id = Text(event.get_object().if_contains("event_id"));
        if (line != nullptr && line->is_int64() && id) {
          event_ids[static_cast<int32_t>(line->get_int64())].push_back(*id);
        }
      }
    }
    NoteBatch(key, "canonical", numbers_held, event_ids, events);
    if (answer == RecordingAnswer::kStoreNoAnswer) return std::nullopt;
    return Completed("{\"next_line_number\":" + std::to_string(NextLine(key)) + ",\"unsupported\":false}");
  }

  // Serves SendTitle and UpdateTitle, told apart by the recorded method. A missing or non-string
  // session or title becomes "", a missing model none; the call succeeds either way.
  std::optional<InvocationAnswer> Title(const HubMessage& message) {
    RecordedTitle title{.method = message.target};
    std::optional<boost::json::value> session = Argument(message, 0);
    std::optional<boost::json::value> text = Argument(message, 1);
    std::optional<boost::json::value> model = Argument(message, 2);
    title.session_id = session ? Text(&*session).value_or("") : "";
    title.title = text ? Text(&*text).value_or("") : "";
    title.model = model ? Text(&*model) : std::nullopt;
    std::lock_guard lock(mutex);
    titles.push_back(std::move(title));
    return Completed();
  }

  std::optional<InvocationAnswer> Detach(const HubMessage& message) {
    std::lock_guard lock(mutex);
    if (!offer_recording) return Failed(UnknownMethodError("WatcherDetach"));
    // Only an invocation with an id can be held, since ReleaseDetach() needs the id to complete it
    // later.
    if (hold_detaches && message.invocation_id) {
      held_detaches.push_back(*message.invocation_id);
      return std::nullopt;
    }
    return Completed();
  }
};

TestRecordingHub::TestRecordingHub(TestHubServer& server) : state_(std::make_shared<State>()) {
  state_->server = &server;
  // The handlers stay installed on the server and may run after this hub is gone. They hold the
  // state weakly and then complete with null instead of touching it.
  std::weak_ptr<State> weak = state_;
  auto answer = [weak](auto method) {
    return [weak, method](const HubMessage& message) -> std::optional<InvocationAnswer> {
      std::shared_ptr<State> state = weak.lock();
      if (!state) return State::Completed();
      return method(*state, message);
    };
  };
  server.AnswerInvocations("WatcherConnect",
                           answer([](State& state, const HubMessage& message) { return state.Connect(message); }));
  server.AnswerInvocations("IngestCapabilities",
                           answer([](State& state, const HubMessage&) { return state.Capabilities(); }));
  server.AnswerInvocations("SendTranscriptBatch2", answer([](State& state, const HubMessage& message) {
                             return state.Batch(message, /*acked=*/false);
                           }));
  server.AnswerInvocations("SendTranscriptBatchAcked", answer([](State& state, const HubMessage& message) {
                             return state.Batch(message, /*acked=*/true);
                           }));
  server.AnswerInvocations("SendCanonicalBatch",
                           answer([](State& state, const HubMessage& message) { return state.Canonical(message); }));
  server.AnswerInvocations("SendTitle",
                           answer([](State& state, const HubMessage& message) { return state.Title(message); }));
  server.AnswerInvocations("UpdateTitle",
                           answer([](State& state, const HubMessage& message) { return state.Title(message); }));
  server.AnswerInvocations("WatcherDrainComplete",
                           answer([](State&, const HubMessage&) { return State::Completed(); }));
  server.AnswerInvocations("WatcherDetach",
                           answer([](State& state, const HubMessage& message) { return state.Detach(message); }));
}

void TestRecordingHub::SetCapabilities(CapabilityAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->capabilities = answer;
}

// Replaces what is left of an earlier script rather than adding to it; an empty list accepts every
// batch from now on.
void TestRecordingHub::ScriptBatches(std::vector<RecordingAnswer> answers) {
  std::lock_guard lock(state_->mutex);
  state_->batch_answers.assign(answers.begin(), answers.end());
}

// `unsupported` is no script entry: it applies to every canonical batch the script lets through,
// until the next call here.
void TestRecordingHub::ScriptCanonicalBatches(std::vector<RecordingAnswer> answers, bool unsupported) {
  std::lock_guard lock(state_->mutex);
  state_->canonical_answers.assign(answers.begin(), answers.end());
  state_->canonical_unsupported = unsupported;
}

// Only Detach() reads this flag. While it is false, WatcherDetach fails as an unknown method, even
// when detaches are to be held.
void TestRecordingHub::OfferRecording(bool offer) {
  std::lock_guard lock(state_->mutex);
  state_->offer_recording = offer;
}

// Turning the hold off affects new detaches only; those already held still wait for
// ReleaseDetach().
void TestRecordingHub::HoldDetaches(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->hold_detaches = hold;
}

// Completes the detach held longest, one per call, and returns false when none is held. Without
// `error` the completion carries neither an error nor a result.
bool TestRecordingHub::ReleaseDetach(std::optional<std::string> error) {
  std::string invocation_id;
  {
    // The lock covers only the queue, so the mutex is not held while calling into the server.
    std::lock_guard lock(state_->mutex);
    if (state_->held_detaches.empty()) return false;
    invocation_id = state_->held_detaches.front();
    state_->held_detaches.pop_front();
  }
  state_->server->SendRawText(signalr::WriteHubMessage(HubMessage{
      .type = signalr::MessageType::kCompletion, .invocation_id = std::move(invocation_id), .error = error}));
  return true;
}

void TestRecordingHub::HoldBatchCarrying(int32_t line) {
  std::lock_guard lock(state_->mutex);
  state_->hold_batch_line = line;
}

// Stays true once a batch has been held, also after HoldBatchCarrying() arms another line.
bool TestRecordingHub::BatchHeld() const {
  std::lock_guard lock(state_->mutex);
  return state_->batch_held;
}

void TestRecordingHub::SendStopSource(const std::string& canonical_key, const std::string& reason) {
  // InvokeClient() gets its arguments as JSON texts, so both strings are serialised, which quotes
  // and escapes them.
  state_->server->InvokeClient("StopSource", {boost::json::serialize(boost::json::value(canonical_key)),
                                              boost::json::serialize(boost::json::value(reason))});
}

// The key is looked up as given, so it must already have the form KeyOf() builds; an unknown one
// gives an empty map.
std::map<int32_t, std::string> TestRecordingHub::Lines(const std::string& canonical_key) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->lines.find(canonical_key);
  return found == state_->lines.end() ? std::map<int32_t, std::string>() : found->second;
}

// The ids from each line's first receipt, even when a later one differed. Lines first received in
// a raw batch appear with an empty list.
std::map<int32_t, std::vector<std::string>> TestRecordingHub::EventIds(const std::string& canonical_key) const {
  std::lock_guard lock(state_->mutex);
  std::map<int32_t, std::vector<std::string>> ids;
  auto found = state_->received.find(canonical_key);
  if (found == state_->received.end()) return ids;
  for (const auto& [number, record] : found->second) ids[number] = record.event_ids;
  return ids;
}

RecordingReport TestRecordingHub::Report(const std::string& canonical_key) const {
  std::lock_guard lock(state_->mutex);
  RecordingReport report;
  auto found = state_->received.find(canonical_key);
  // Nothing received under the key gives an empty report, so a test should also check that lines
  // arrived.
  if (found == state_->received.end() || found->second.empty()) return report;
  // The numbers missing between consecutive lines held, from line 0.
  int32_t next = 0;
  for (const auto& [number, record] : found->second) {
    // The map is in ascending order, so all later numbers are synthetic too; going on would report
    // the whole stretch up to them as gaps.
    if (number >= RecordingReport::kSyntheticLineBase) break;
    if (number < 0) continue;
    for (; next < number; ++next) report.gaps.push_back(next);
    next = number + 1;
  }
  // Unlike the gaps, this covers every number received, synthetic ones included. A line sent three
  // times is listed once.
  for (const auto& [number, record] : found->second) {
    if (record.received > 1) report.duplicates.push_back(number);
    if (record.changed) report.changed_event_ids.push_back(number);
  }
  return report;
}

// One entry per noted batch, resends included; a batch without usable lines gives an empty entry.
std::vector<std::vector<int32_t>> TestRecordingHub::BatchLineNumbers(const std::string& canonical_key) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->batch_numbers.find(canonical_key);
  return found == state_->batch_numbers.end() ? std::vector<std::vector<int32_t>>{} : found->second;
}

std::vector<std::string> TestRecordingHub::BatchLog() const {
  std::lock_guard lock(state_->mutex);
  return state_->batch_log;
}

// An empty function stops the printing. Batches noted earlier are not printed again, but
// BatchLog() still has them.
void TestRecordingHub::PrintBatchesTo(std::function<void(const std::string&)> print) {
  std::lock_guard lock(state_->mutex);
  state_->print = std::move(print);
}

std::vector<RecordedTitle> TestRecordingHub::Titles() const {
  std::lock_guard lock(state_->mutex);
  return state_->titles;
}

}  // namespace drav::test_server
