#include "transcripts/antigravity/antigravity_transcript_events.h"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/json/value_text.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "transcripts/antigravity/antigravity_record_text.h"
#include "transcripts/antigravity/antigravity_tool_names.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/line_arena.h"
#include "transcripts/projected_line.h"
#include "transcripts/tool_arguments.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"
#include "transcripts/transcript_text.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace antigravity_projection {
namespace {

using Ext = JsonElementExtensions;
using Kind = JsonNode::Kind;
// An event or call id as a table key.
using GuidKey = json::Guid;
using protobuf_struct = google::protobuf::Struct;
using protobuf_value = google::protobuf::Value;

constexpr int64_t kNoIndex = std::numeric_limits<int64_t>::max();

struct HeldResult {
  json::Guid event_id;
  int32_t line_number = 0;
  json::DateTimeOffset at;
  RecordTimeText record_timestamp;
  std::optional<std::string> content;
  bool is_error = false;
  int64_t step = kNoIndex;
};

// A call not yet answered, with the step that issued it (by its index and
// its event id): held with the call, so that pairing a result reads no
// table of every call.
struct PendingCall {
  GuidKey call{};
  int64_t step = kNoIndex;
  GuidKey event{};
};

// The steps that keep a call and a later result apart, searched by range.
// Steps nearly always come in rising order: those are appended to a sorted
// run, and only a step below the run's last goes to the ordered set.
class StepBoundaries {
 public:
  void Insert(int64_t step) {
    if (rising_.empty() || step > rising_.back()) {
      rising_.push_back(step);
    } else if (!std::binary_search(rising_.begin(), rising_.end(), step)) {
      others_.insert(step);
    }
  }
  // Whether a boundary lies within [lower, upper].
  bool AnyWithin(int64_t lower, int64_t upper) const {
    const auto in_run = std::lower_bound(rising_.begin(), rising_.end(), lower);
    if (in_run != rising_.end() && *in_run <= upper) return true;
    const auto in_set = others_.lower_bound(lower);
    return in_set != others_.end() && *in_set <= upper;
  }

 private:
  std::vector<int64_t> rising_;
  std::set<int64_t> others_;
};

// Each usage row's first time (none for a row that had none), by row.
// Rows nearly always come in rising order: those are appended to a sorted
// run, so that the table a long session fills is not probed at random; only
// a row below the run's last goes to the hash map.
class UsageRowTimes {
 public:
  using Time = std::shared_ptr<const std::string>;
  // The time remembered for `row`, remembering `time` for a row not seen
  // before.
  Time Remember(int64_t row, const Time& time) {
    if (rising_.empty() || row > rising_.back().first) {
      rising_.emplace_back(row, time);
      return time;
    }
    const auto in_run = std::lower_bound(rising_.begin(), rising_.end(), row,
                                         [](const auto& held, int64_t wanted) { return held.first < wanted; });
    if (in_run != rising_.end() && in_run->first == row) return in_run->second;
    return others_.try_emplace(row, time).first->second;
  }

 private:
  std::vector<std::pair<int64_t, Time>> rising_;
  boost::unordered_flat_map<int64_t, Time> others_;
};

// The remembered pairings only ever take look-ups by key, so they are hash
// maps, hashed by two words of the id (GuidHash). A call is kept by the 16
// bytes its id is the hex digits of (CallId), so that what a session
// remembers holds no text of its own.
class AntigravityContext final : public TranscriptContext {
 public:
  std::string key;
  // The last step time seen: one text shared by the usage rows that
  // remember it, made again only when a step's time differs.
  std::shared_ptr<const std::string> last_created_at;
  // The instant that text reads as: steps of one time are read once.
  json::DateTimeOffset last_created_instant;
  UsageRowTimes usage_record_timestamps;
  std::vector<PendingCall> pending_calls;
  // Every call seen, so that a line projected again queues none anew.
  boost::unordered_flat_set<GuidKey, GuidHash> calls;
  StepBoundaries boundaries;
  // A result's event id, and the call it answers.
  boost::unordered_flat_map<GuidKey, GuidKey, GuidHash> claimed_results;
  std::vector<HeldResult> held_results;
  boost::unordered_flat_set<GuidKey, GuidHash> held_event_ids;
  boost::unordered_flat_map<GuidKey, std::vector<HeldResult>, GuidHash> claimed_by_step;
};

// A planner step's messages (its thinking, text and calls with their
// arguments) fit a block of this size as a rule.
constexpr size_t kPlannerBlockBytes = 4096;

// The members of a step line that the projector reads, found in one walk
// of its object (a later duplicate wins, as with a lookup by name); each
// views the line's document.
struct StepMembers {
  explicit StepMembers(const JsonNode& root) {
    for (const auto [name, value] : root.MemberViews()) {
      std::optional<JsonNode>* slot = Slot(name);
      if (slot != nullptr) *slot = value;
    }
  }

  std::optional<JsonNode> type;
  std::optional<JsonNode> created_at;
  std::optional<JsonNode> step_index;
  std::optional<JsonNode> content;
  std::optional<JsonNode> thinking;
  std::optional<JsonNode> tool_calls;
  std::optional<JsonNode> error;
  std::optional<JsonNode> status;
  std::optional<JsonNode> gen_row;
  std::optional<JsonNode> model;
  std::optional<JsonNode> input_tokens;
  std::optional<JsonNode> output_tokens;
  std::optional<JsonNode> reasoning_tokens;
  std::optional<JsonNode> cache_read_tokens;
  std::optional<JsonNode> cache_write_tokens;

 private:
  // The slot of a member name, picked by its length first; none for a name
  // the projector never reads.
  std::optional<JsonNode>* Slot(std::string_view name) {
    const auto is = [&](std::string_view wanted, std::optional<JsonNode>& slot) {
      return name == wanted ? &slot : nullptr;
    };
    switch (name.size()) {
      case 4:
        return is("type", type);
      case 5:
        return name == "error" ? &error : is("model", model);
      case 6:
        return is("status", status);
      case 7:
        return name == "content" ? &content : is("gen_row", gen_row);
      case 8:
        return is("thinking", thinking);
      case 10:
        if (name == "created_at") return &created_at;
        return name == "step_index" ? &step_index : is("tool_calls", tool_calls);
      case 12:
        return is("input_tokens", input_tokens);
      case 13:
        return is("output_tokens", output_tokens);
      case 16:
        return is("reasoning_tokens", reasoning_tokens);
      case 17:
        return is("cache_read_tokens", cache_read_tokens);
      case 18:
        return is("cache_write_tokens", cache_write_tokens);
      default:
        return nullptr;
    }
  }
};

// One line's step; its messages share the line's arena and are filled in
// place (a message moved into an arena message is copied). Its time text
// views the line.
struct StepFrame {
  explicit StepFrame(size_t first_block_bytes) : arena(first_block_bytes) {}

  LineArena arena;
  std::optional<std::string_view> record_timestamp;
  int64_t step_index = kNoIndex;
  int32_t line_number = 0;
  json::Guid event_id;
  json::DateTimeOffset at;
};

json::DateTimeOffset Instant(std::optional<std::string_view> text) {
  return TranscriptTime::TimeOf(text, json::DateTimeOffset{});
}

json::DateTimeOffset PlusTicks(json::DateTimeOffset at, size_t ticks) {
  at.utc_ticks += static_cast<int64_t>(ticks);
  return at;
}

// Two's-complement sums: counts from a file never make undefined arithmetic.
int64_t Sum(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }

protobuf_value Null() {
  protobuf_value value;
  value.set_null_value(google::protobuf::NULL_VALUE);
  return value;
}

void SetNative(protobuf_struct& extension, std::string_view name) {
  (*extension.mutable_fields())["native_name"].set_string_value(std::string(name));
}

protobuf_value Option(const std::string& label) {
  protobuf_value option;
  auto& fields = *option.mutable_struct_value()->mutable_fields();
  fields["label"].set_string_value(label);
  for (const char* name : {"description", "option_id", "kind"}) fields[name] = Null();
  return option;
}

protobuf_struct Block(std::string_view key, protobuf_value value) {
  protobuf_struct block;
  (*block.mutable_fields())[std::string(key)] = std::move(value);
  return block;
}

template <class Message>
std::shared_ptr<Message> Timed(const LineArena& arena, const json::DateTimeOffset& at) {
  auto message = arena.Make<Message>();
  TranscriptTime::Stamp(at, *message->mutable_timestamp());
  return message;
}

std::shared_ptr<schema::InterruptIssued> Question(const LineArena& arena, const std::string& call_id,
                                                  const std::optional<JsonNode>& args, const json::DateTimeOffset& at) {
  std::optional<std::string> question;
  bool multi_select = false;
  protobuf_value options;
  options.mutable_list_value();
  const auto questions = args ? Ext::Arr(*args, "questions") : std::nullopt;
  const std::vector<JsonNode> items = questions ? questions->Items() : std::vector<JsonNode>{};
  if (!items.empty() && items[0].kind() == Kind::kObject) {
    question = Ext::Str(items[0], "question");
    multi_select = Ext::Bool(items[0], "is_multi_select").value_or(false);
    if (const auto listed = Ext::Arr(items[0], "options")) {
      for (const JsonNode& option : listed->Items()) {
        if (auto label = option.StringValue(); label && !label->empty()) {
          *options.mutable_list_value()->add_values() = Option(*label);
        }
      }
    }
  }
  protobuf_value elicitation;
  auto& fields = *elicitation.mutable_struct_value()->mutable_fields();
  fields["options"] = std::move(options);
  fields["is_multi_select"].set_bool_value(multi_select);
  for (const char* name :
       {"selected_index", "selected_option_ids", "selected_option_labels", "min_selections", "max_selections"}) {
    fields[name] = Null();
  }
  auto message = Timed<schema::InterruptIssued>(arena, at);
  message->set_request_id(call_id);
  message->set_kind("input");
  message->set_tool_name("AskUserQuestion");
  message->set_prompt(question.value_or(""));
  (*message->mutable_extensions())["claude_code"] = Block("elicitation", std::move(elicitation));
  SetNative((*message->mutable_extensions())["antigravity"], "ask_question");
  return message;
}

std::shared_ptr<schema::InterruptIssued> Permission(const LineArena& arena, const std::string& call_id,
                                                    const std::optional<JsonNode>& args,
                                                    const json::DateTimeOffset& at) {
  std::string tool_name = "ask_permission";
  if (args) {
    if (auto target = Ext::Str(*args, "Target")) {
      tool_name = std::move(*target);
    } else if (auto action = Ext::Str(*args, "Action")) {
      tool_name = std::move(*action);
    }
  }
  protobuf_value permission;
  auto& fields = *permission.mutable_struct_value()->mutable_fields();
  fields["tool_name"].set_string_value(tool_name);
  fields["tool_input"] = Null();
  if (args) {
    if (Result<protobuf_struct> input = TranscriptText::StructOf(*args))
      *fields["tool_input"].mutable_struct_value() = std::move(*input);
  }
  for (const char* name : {"rule_id", "suggestion_type", "behavior", "updated_tool_input", "options"})
    fields[name] = Null();
  auto message = Timed<schema::InterruptIssued>(arena, at);
  message->set_request_id(call_id);
  message->set_kind("permission");
  message->set_tool_name(std::move(tool_name));
  (*message->mutable_extensions())["claude_code"] = Block("permission", std::move(permission));
  SetNative((*message->mutable_extensions())["antigravity"], "ask_permission");
  return message;
}

CanonicalEvent Event(CanonicalPayload payload, const json::Guid& id, const json::DateTimeOffset& at,
                     const RecordTimeText& record_timestamp) {
  return CanonicalEvent::Of(std::move(payload), id, at, record_timestamp);
}

// The same, made where it lies at the end of `events`, its time text copied
// from the line.
void AddEvent(std::vector<CanonicalEvent>& events, CanonicalPayload payload, const json::Guid& id,
              const json::DateTimeOffset& at, std::optional<std::string_view> record_timestamp) {
  CanonicalEvent& event = events.emplace_back();
  event.event_type = CanonicalEventTypes::Of(payload);
  event.payload = std::move(payload);
  event.event_id = id;
  event.timestamp = at;
  if (record_timestamp) event.record_timestamp.emplace(*record_timestamp);
}

// The request between the first <USER_REQUEST> and the first
// </USER_REQUEST> after it, else the whole content; trimmed.
std::string_view RequestText(std::string_view content) {
  constexpr std::string_view kOpen = "<USER_REQUEST>";
  constexpr std::string_view kClose = "</USER_REQUEST>";
  const size_t open = content.find(kOpen);
  const size_t close = content.find(kClose);
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    content = content.substr(open + kOpen.size(), close - open - kOpen.size());
  }
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const size_t first = content.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return content.substr(first, content.find_last_not_of(kBlank) - first + 1);
}

// Leading "Created At:" and "Completed At:" lines go, then leading line ends.
std::optional<std::string_view> WithoutTimingLines(std::optional<std::string_view> text) {
  if (!text || text->empty()) return text;
  std::string_view rest = *text;
  while (rest.starts_with("Created At:") || rest.starts_with("Completed At:")) {
    const size_t end = rest.find('\n');
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const size_t first = rest.find_first_not_of("\r\n");
  return first == std::string_view::npos ? std::string_view() : rest.substr(first);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool CommandFailed(std::string_view type, const std::optional<std::string_view>& text) {
  if (!text) return false;
  if (text->starts_with("Command failed to run:")) return true;
  constexpr std::string_view kExited = "Command exited with code ";
  if (text->starts_with(kExited)) {
    std::string_view rest = text->substr(kExited.size());
    size_t digits_end = rest.starts_with('-') ? 1 : 0;
    const size_t digits_start = digits_end;
    while (digits_end < rest.size() && IsDigit(rest[digits_end])) ++digits_end;
    if (digits_end > digits_start && digits_end < rest.size() && rest[digits_end] == '.') {
      return rest.substr(0, digits_end) != "0";
    }
  }
  if (type != "RUN_COMMAND" && type != "CODE_ACTION") return false;
  // The phrase in any ASCII case, searched in place.
  constexpr std::string_view kPhrase = "command failed with exit code:";
  const std::string_view whole = *text;
  size_t lower = whole.find('c');
  size_t upper = whole.find('C');
  for (size_t at = std::min(lower, upper); at != std::string_view::npos && whole.size() - at >= kPhrase.size();
       at = std::min(lower, upper)) {
    if (StartsWithIgnoreAsciiCase(whole.substr(at), kPhrase)) {
      size_t next = at + kPhrase.size();
      while (next < whole.size() && IsBlank(whole[next])) ++next;
      if (next < whole.size() && IsDigit(whole[next])) return true;
    }
    if (at == lower) {
      lower = whole.find('c', at + 1);
    } else {
      upper = whole.find('C', at + 1);
    }
  }
  return false;
}

void RecordBoundary(AntigravityContext& context, int64_t step) {
  if (step != kNoIndex) context.boundaries.Insert(step);
}

// A user input or planner step between a call and a result keeps them apart.
bool BoundaryBetween(const AntigravityContext& context, int64_t call_step, int64_t result_step) {
  const int64_t lower = call_step == kNoIndex ? kNoIndex : call_step + 1;
  if (result_step == std::numeric_limits<int64_t>::min()) return false;
  const int64_t upper = result_step == kNoIndex ? kNoIndex : result_step - 1;
  if (upper < lower) return false;
  return context.boundaries.AnyWithin(lower, upper);
}

std::optional<GuidKey> TakeCall(AntigravityContext& context, int64_t result_step) {
  auto best = context.pending_calls.end();
  int64_t best_step = 0;
  for (auto it = context.pending_calls.begin(); it != context.pending_calls.end(); ++it) {
    const int64_t step = it->step;
    if (!(step < result_step || result_step == kNoIndex) || BoundaryBetween(context, step, result_step)) continue;
    if (best == context.pending_calls.end() || step > best_step) {
      best = it;
      best_step = step;
    }
  }
  if (best == context.pending_calls.end()) return std::nullopt;
  const GuidKey call = best->call;
  context.pending_calls.erase(best);
  return call;
}

// The call id of a call's key: the key's 32 hex digits, held in the object
// itself.
class CallId {
 public:
  explicit CallId(const GuidKey& call) {
    char text[json::internal::kGuidTextSize];
    json::internal::GuidText(call, text);
    char* at = digits_;
    for (const char c : text) {
      if (c != '-') *at++ = c;
    }
  }
  std::string_view view() const { return {digits_, sizeof digits_}; }

 private:
  char digits_[32];
};

std::shared_ptr<schema::ToolResultReceived> ToolResultMessage(const LineArena& arena, const GuidKey& call,
                                                              std::optional<std::string_view> text, bool failed,
                                                              const json::DateTimeOffset& at) {
  auto message = Timed<schema::ToolResultReceived>(arena, at);
  message->set_call_id(std::string(CallId(call).view()));
  if (text && !text->empty()) message->set_result(std::string(*text));
  if (failed) (*(*message->mutable_extensions())["antigravity"].mutable_fields())["is_error"].set_bool_value(true);
  return message;
}

void AddHeld(const LineArena& arena, const HeldResult& held, const GuidKey& call, std::vector<CanonicalEvent>& events) {
  events.push_back(Event(ToolResultMessage(arena, call, held.content, held.is_error, held.at), held.event_id, held.at,
                         held.record_timestamp));
  events.back().line_number = held.line_number;
}

GuidKey CallKey(const json::Guid& event_id, size_t index) {
  return TranscriptIds::Sibling(event_id, "call:" + std::to_string(index));
}

std::vector<CanonicalEvent> User(const StepMembers& root, const StepFrame& frame, AntigravityContext& context) {
  RecordBoundary(context, frame.step_index);
  const auto content = Ext::StrViewOf(root.content);
  if (!content) return {};
  const std::string_view text = RequestText(*content);
  if (text.empty()) return {};
  auto message = Timed<schema::UserMessageReceived>(frame.arena, frame.at);
  message->set_content(std::string(text));
  std::vector<CanonicalEvent> events;
  AddEvent(events, std::move(message), frame.event_id, frame.at, frame.record_timestamp);
  return events;
}

void ToolCall(const JsonMembers& call, std::string_view name, size_t index, const StepFrame& frame,
              const json::DateTimeOffset& now, AntigravityContext& context, std::vector<CanonicalEvent>& events) {
  const GuidKey call_key = CallKey(frame.event_id, index);
  const CallId call_id(call_key);
  const json::Guid event_id = TranscriptIds::Sibling(frame.event_id, "toolcall:" + std::to_string(index));
  const json::DateTimeOffset at = PlusTicks(frame.at, events.size());
  const std::optional<JsonNode> args = Ext::Obj(call, "args");
  if (name == "ask_question" || name == "ask_permission") {
    const json::DateTimeOffset asked = at == json::DateTimeOffset{} ? now : at;
    const std::string id(call_id.view());
    CanonicalPayload payload =
        name == "ask_question" ? Question(frame.arena, id, args, asked) : Permission(frame.arena, id, args, asked);
    AddEvent(events, std::move(payload), event_id, asked, frame.record_timestamp);
    return;
  }
  auto message = Timed<schema::AssistantToolCallsGenerated>(frame.arena, at);
  schema::ToolCallInfo* info = message->add_tool_calls();
  info->set_call_id(std::string(call_id.view()));
  info->set_tool_kind(std::string(AntigravityToolKinds::Of(name)));
  // Arguments, translated or not, are read straight into their field; ones
  // that make no Struct leave it unset.
  schema::OrderedStruct& arguments = *info->mutable_arguments();
  std::optional<std::pair<std::string, bool>> translated;
  bool read = false;
  if (args) {
    translated = AntigravityToolNames::Translate(name, *args, arguments);
    read = translated ? translated->second : ToolArguments::Read(*args, arguments);
  }
  if (!read) info->clear_arguments();
  if (translated) {
    info->set_tool_name(translated->first);
  } else {
    info->set_tool_name(std::string(name));
  }
  if (translated && translated->first != name) SetNative((*message->mutable_extensions())["antigravity"], name);
  AddEvent(events, std::move(message), event_id, at, frame.record_timestamp);
  if (context.calls.insert(call_key).second) {
    context.pending_calls.push_back(PendingCall{call_key, frame.step_index, frame.event_id});
  }
}

void Claim(const StepFrame& frame, AntigravityContext& context, std::vector<CanonicalEvent>& events) {
  if (context.held_results.empty() || context.pending_calls.empty()) return;
  std::vector<HeldResult> visiting = std::move(context.held_results);
  std::stable_sort(visiting.begin(), visiting.end(),
                   [](const HeldResult& a, const HeldResult& b) { return a.step < b.step; });
  std::vector<HeldResult> kept;
  for (HeldResult& held : visiting) {
    std::optional<GuidKey> call;
    if (held.step > frame.step_index) call = TakeCall(context, held.step);
    if (!call) {
      kept.push_back(std::move(held));
      continue;
    }
    context.claimed_results[held.event_id] = *call;
    AddHeld(frame.arena, held, *call, events);
    context.claimed_by_step[frame.event_id].push_back(std::move(held));
  }
  context.held_results = std::move(kept);
}

std::vector<CanonicalEvent> Planner(const StepMembers& root, const StepFrame& frame, const json::DateTimeOffset& now,
                                    AntigravityContext& context) {
  const auto calls = Ext::OfKind(root.tool_calls, Kind::kArray);
  const JsonNode::ItemRange items = calls ? calls->ItemViews() : JsonNode().ItemViews();
  size_t call_count = 0;
  for ([[maybe_unused]] const JsonNode item : items) ++call_count;
  // The thinking, the text and a call each at most, before any claimed
  // results.
  std::vector<CanonicalEvent> events;
  events.reserve(2 + call_count);
  if (const auto thinking = Ext::StrViewOf(root.thinking); thinking && !thinking->empty()) {
    auto message = Timed<schema::AssistantThinkingGenerated>(frame.arena, frame.at);
    message->set_content(std::string(*thinking));
    AddEvent(events, std::move(message), TranscriptIds::Sibling(frame.event_id, "thinking"), frame.at,
             frame.record_timestamp);
  }
  if (const auto text = Ext::StrViewOf(root.content); text && !text->empty()) {
    const json::DateTimeOffset at = PlusTicks(frame.at, events.size());
    auto message = Timed<schema::AssistantTextGenerated>(frame.arena, at);
    message->set_content(std::string(*text));
    AddEvent(events, std::move(message), TranscriptIds::Sibling(frame.event_id, "text"), at, frame.record_timestamp);
  }
  RecordBoundary(context, frame.step_index);
  std::erase_if(context.pending_calls, [&](const PendingCall& issued) {
    if (issued.step < frame.step_index) return true;
    return frame.step_index == kNoIndex && issued.event != frame.event_id;
  });
  size_t i = 0;
  for (const JsonNode item : items) {
    const size_t index = i++;
    if (item.kind() != Kind::kObject) continue;
    const JsonMembers call(item);
    const auto name = Ext::StrView(call, "name");
    if (!name) continue;
    ToolCall(call, *name, index, frame, now, context, events);
  }
  if (const auto released = context.claimed_by_step.find(frame.event_id); released != context.claimed_by_step.end()) {
    for (const HeldResult& held : released->second)
      AddHeld(frame.arena, held, context.claimed_results.at(held.event_id), events);
  }
  Claim(frame, context, events);
  return events;
}

std::vector<CanonicalEvent> StepResult(const StepMembers& root, std::string_view type, const StepFrame& frame,
                                       AntigravityContext& context) {
  if (context.held_event_ids.contains(frame.event_id)) return {};
  const std::optional<std::string_view> error = Ext::StrViewOf(root.error);
  std::optional<std::string_view> text = WithoutTimingLines(Ext::StrViewOf(root.content));
  if (!text || text->empty()) text = error;
  const bool failed = Ext::StrViewOf(root.status) == "ERROR" || (error && !error->empty()) || CommandFailed(type, text);
  // A result paired before keeps its call; a new pairing is remembered.
  std::optional<GuidKey> call;
  if (const auto claimed = context.claimed_results.find(frame.event_id); claimed != context.claimed_results.end()) {
    call = claimed->second;
  } else if ((call = TakeCall(context, frame.step_index))) {
    context.claimed_results.emplace(frame.event_id, *call);
  }
  std::vector<CanonicalEvent> events;
  if (call) {
    AddEvent(events, ToolResultMessage(frame.arena, *call, text, failed, frame.at), frame.event_id, frame.at,
             frame.record_timestamp);
    return events;
  }
  if (type == "ERROR_MESSAGE") return events;
  context.held_event_ids.insert(frame.event_id);
  context.held_results.push_back(HeldResult{.event_id = frame.event_id,
                                            .line_number = frame.line_number,
                                            .at = frame.at,
                                            .record_timestamp = frame.record_timestamp,
                                            .content = text ? std::optional<std::string>(*text) : std::nullopt,
                                            .is_error = failed,
                                            .step = frame.step_index});
  return events;
}

std::vector<CanonicalEvent> Usage(const StepMembers& root, const StepFrame& frame, AntigravityContext& context) {
  const std::optional<int64_t> row = Ext::NumOf(root.gen_row);
  if (!row || context.key.empty()) return {};
  const json::Guid id = TranscriptIds::AntigravityUsage(context.key, *row);
  // A row of its own time has just made it the last one seen. The session's
  // key is the same for every row, so the row stands for its id.
  const UsageRowTimes::Time remembered = context.usage_record_timestamps.Remember(*row, context.last_created_at);
  std::optional<std::string_view> record_timestamp = frame.record_timestamp;
  // The row's time is nearly always the last step time, whose instant the
  // context holds: the text is read again only for an older row's own.
  json::DateTimeOffset at = frame.at;
  if (!record_timestamp && remembered) {
    record_timestamp = *remembered;
    at = remembered == context.last_created_at ? context.last_created_instant : Instant(record_timestamp);
  }
  const auto count = [](const std::optional<JsonNode>& value) { return Ext::NumOf(value).value_or(0); };
  AntigravityUsageBackfill usage{.model = Ext::StrOf(root.model),
                                 .input_tokens = count(root.input_tokens),
                                 .output_tokens = Sum(count(root.output_tokens), count(root.reasoning_tokens)),
                                 .cache_read_tokens = count(root.cache_read_tokens),
                                 .cache_write_tokens = count(root.cache_write_tokens)};
  std::vector<CanonicalEvent> events;
  AddEvent(events, std::move(usage), id, at, record_timestamp);
  return events;
}

}  // namespace
}  // namespace antigravity_projection

const AntigravityTranscriptEvents& AntigravityTranscriptEvents::Instance() {
  static const AntigravityTranscriptEvents instance;
  return instance;
}

std::unique_ptr<TranscriptContext> AntigravityTranscriptEvents::CreateContext(
    const std::optional<std::string>& session_id, const std::optional<std::string>& agent_id) const {
  auto context = std::make_unique<antigravity_projection::AntigravityContext>();
  context->key = session_id.value_or("");
  if (agent_id && !agent_id->empty()) context->key += ":" + *agent_id;
  return context;
}

std::shared_ptr<const ProjectionResult> AntigravityTranscriptEvents::Project(std::string_view line, int32_t line_number,
                                                                             const json::DateTimeOffset& now,
                                                                             TranscriptContext& context) const {
  using namespace antigravity_projection;
  ProjectedLine read = ProjectedLine::Read(line);
  if (!read.document) return read.rejection;
  const StepMembers root(read.document->Root());
  const auto type = Ext::StrViewOf(root.type);
  if (!type) return ProjectionResult::Of(std::vector<CanonicalEvent>{});
  // The context is final: a type that compares equal is this projector's
  // own, read without the search of a dynamic cast (which, for any other
  // context, still throws).
  auto& antigravity = typeid(context) == typeid(AntigravityContext) ? static_cast<AntigravityContext&>(context)
                                                                    : dynamic_cast<AntigravityContext&>(context);
  StepFrame frame(*type == AntigravityRecordText::kPlannerResponse ? kPlannerBlockBytes : LineArena::kFirstBlockBytes);
  frame.record_timestamp = Ext::StrViewOf(root.created_at);
  if (frame.record_timestamp &&
      (!antigravity.last_created_at || *antigravity.last_created_at != *frame.record_timestamp)) {
    antigravity.last_created_at = std::make_shared<const std::string>(*frame.record_timestamp);
    antigravity.last_created_instant = Instant(frame.record_timestamp);
  }
  frame.step_index = Ext::NumOf(root.step_index).value_or(kNoIndex);
  frame.line_number = line_number;
  frame.event_id = TranscriptIds::AntigravityStepOfReadLine(line);
  frame.at = frame.record_timestamp ? antigravity.last_created_instant : Instant(std::nullopt);
  std::vector<CanonicalEvent> events;
  if (*type == AntigravityRecordText::kUserInput) {
    events = User(root, frame, antigravity);
  } else if (*type == AntigravityRecordText::kPlannerResponse) {
    events = Planner(root, frame, now, antigravity);
  } else if (*type == "USAGE") {
    events = Usage(root, frame, antigravity);
  } else if (*type != "CHECKPOINT" && *type != "CONVERSATION_HISTORY" && *type != "SYSTEM_MESSAGE" &&
             *type != "EPHEMERAL_MESSAGE") {
    events = StepResult(root, *type, frame, antigravity);
  }
  return ProjectionResult::Of(std::move(events));
}

void AntigravityTranscripts::Register() {
  TranscriptProjection::Register("antigravity", &AntigravityTranscriptEvents::Instance());
}

}  // namespace drav
