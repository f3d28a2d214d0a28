/*
 * Gives canonical events their type names, value equality and construction, and builds the results
 * a projector returns for a line. One name table, indexed by the payload variant's position,
 * serves both lookups: by payload, and by a bare schema message's descriptor. Equality runs from
 * the event through its payload to the schema comparison, with shared pointers checked for
 * identity and absence first. Results come from the builders as pointers to const, and results
 * without events share one instance that lives for the whole program.
 */
#include "transcripts/canonical_event.h"

#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <array>
#include <ostream>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "transcripts/schema_equality.h"

namespace drav {
namespace {

// Absent on both sides, or present on both and equal by the schema's rule.
template <class M>
bool SharedMessageEquals(const std::shared_ptr<M>& a, const std::shared_ptr<M>& b) {
  // Also answers for two absent messages, so the next test is left with exactly one absent side or
  // two different objects.
  if (a == b) return true;
  if (!a || !b) return false;
  return SchemaEquals(*a, *b);
}

template <class T>
struct IsSharedPointer : std::false_type {};
template <class T>
struct IsSharedPointer<std::shared_ptr<T>> : std::true_type {};

constexpr std::array<std::string_view, std::variant_size_v<CanonicalPayload>> kEventTypes = {
    "UserMessageReceived",       "AssistantTextGenerated", "AssistantThinkingGenerated",
    "AssistantToolCallsGenerated", "ToolResultReceived",   "SessionStarted",
    "UsageApplied",              "SubagentCompleted",      "SubagentStarted",
    "ContextCompacted",          "UserMessageRetracted",   "CodexUsageBackfilled",
    "KiroUsageBackfilled",       "MuseUsageBackfilled",    "InterruptIssued",
    "AntigravityUsageBackfilled", "CopilotUsageBackfilled", "CopilotSessionMetrics",
};

// The schema alternatives of the payload, by descriptor.
template <size_t I = 0>
std::optional<std::string_view> SchemaEventType(const google::protobuf::Descriptor* descriptor) {
  if constexpr (I == std::variant_size_v<CanonicalPayload>) {
    return std::nullopt;
  } else {
    using Alternative = std::variant_alternative_t<I, CanonicalPayload>;
    if constexpr (IsSharedPointer<Alternative>::value) {
      // Descriptors compare by address, so a message matches only through its generated type's own
      // descriptor, not through an equal name.
      if (Alternative::element_type::descriptor() == descriptor) return kEventTypes[I];
    }
    return SchemaEventType<I + 1>(descriptor);
  }
}

}  // namespace

// `targets` compares as a pointer: two separately built lists with the same entries are unequal.
bool UsageApplied::operator==(const UsageApplied& other) const {
  return SharedMessageEquals(usage, other.usage) && anchor_event_id == other.anchor_event_id &&
         cache_creation_tokens == other.cache_creation_tokens && targets == other.targets;
}

bool PayloadEquals(const CanonicalPayload& a, const CanonicalPayload& b) {
  // Must come first: std::get<T>(b) below throws when b holds another alternative.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& left) {
        using T = std::decay_t<decltype(left)>;
        const T& right = std::get<T>(b);
        if constexpr (IsSharedPointer<T>::value) {
          return SharedMessageEquals(left, right);
        } else {
          return left == right;
        }
      },
      a);
}

void RecordTimeText::Assign(std::string_view text) {
  present_ = true;
  // A text of 38 bytes stays inline; one of 39 goes to the shared string.
  if (text.size() > kInlineBytes) {
    long_ = std::make_shared<const std::string>(text);
    size_ = 0;
    return;
  }
  // Reading prefers `long_`, so a short text assigned after a long one would stay hidden without
  // this reset.
  long_.reset();
  std::copy(text.begin(), text.end(), inline_.begin());
  size_ = static_cast<uint8_t>(text.size());
}

// A present but empty text gives an empty string, not nullopt.
std::optional<std::string> RecordTimeText::ToOptional() const {
  if (!present_) return std::nullopt;
  return std::string(**this);
}

std::ostream& operator<<(std::ostream& out, const RecordTimeText& text) {
  return text ? out << '"' << *text << '"' : out << "(none)";
}

CanonicalEvent CanonicalEvent::Of(CanonicalPayload payload, const json::Guid& id, const json::DateTimeOffset& at,
                                  const RecordTimeText& record_timestamp) {
  CanonicalEvent event;
  // The name views the static table, not the payload, so it stays valid after the move below.
  event.event_type = CanonicalEventTypes::Of(payload);
  event.payload = std::move(payload);
  event.event_id = id;
  event.timestamp = at;
  event.record_timestamp = record_timestamp;
  return event;
}

// 12:00+02:00 and 10:00Z are the same instant here, yet two events whose `record_timestamp` texts
// spell them differently are still unequal.
bool CanonicalEvent::operator==(const CanonicalEvent& other) const {
  return event_type == other.event_type && PayloadEquals(payload, other.payload) && event_id == other.event_id &&
         timestamp.utc_ticks == other.timestamp.utc_ticks && record_timestamp == other.record_timestamp &&
         caused_by == other.caused_by && SharedMessageEquals(usage, other.usage) &&
         usage_is_echo == other.usage_is_echo && cache_creation_tokens == other.cache_creation_tokens &&
         attachments == other.attachments && vendor_metadata == other.vendor_metadata &&
         vendor_metadata_values == other.vendor_metadata_values && line_number == other.line_number;
}

bool EventAmendment::operator==(const EventAmendment& other) const {
  return target_event_id == other.target_event_id && slug == other.slug &&
         SharedMessageEquals(extension, other.extension);
}

std::shared_ptr<const ProjectionResult> ProjectionResult::Of(std::vector<CanonicalEvent> events) {
  // This static reference keeps the count above one while a caller holds the empty result, so
  // TakeEvents copies from it and never moves out of it.
  static const std::shared_ptr<const ProjectionResult> kEmpty = std::make_shared<ProjectionResult>(Key());
  if (events.empty()) return kEmpty;
  auto result = std::make_shared<ProjectionResult>(Key());
  result->events_ = std::move(events);
  return result;
}

std::shared_ptr<const ProjectionResult> ProjectionResult::Of(EventAmendment amendment) {
  auto result = std::make_shared<ProjectionResult>(Key());
  result->amendments_.push_back(std::move(amendment));
  return result;
}

std::shared_ptr<const ProjectionResult> ProjectionResult::Reject(std::string reason) {
  auto result = std::make_shared<ProjectionResult>(Key());
  result->rejected_ = std::move(reason);
  return result;
}

std::shared_ptr<const ProjectionResult> ProjectionResult::Restarted(json::DateTimeOffset at) {
  // Copies into a new object, because setting the time on the shared empty result would mark every
  // holder's result as restarted. The spelled-out vector type selects the events overload of Of.
  auto result = std::make_shared<ProjectionResult>(*Of(std::vector<CanonicalEvent>{}));
  result->restarted_at_ = at;
  return result;
}

std::vector<CanonicalEvent> ProjectionResult::TakeEvents(std::shared_ptr<const ProjectionResult>& result) {
  if (result.use_count() != 1) return result->events_;
  // Every result is made mutable (its holders see it as const), so the
  // sole holder may take its events.
  return std::move(const_cast<ProjectionResult&>(*result).events_);
}

std::shared_ptr<const LineSignals> LineSignals::Empty() {
  static const auto kEmpty = std::make_shared<const LineSignals>();
  return kEmpty;
}

std::string_view CanonicalEventTypes::Of(const CanonicalPayload& payload) { return kEventTypes[payload.index()]; }

// Finds only alternatives held by shared pointer; plain structs such as UsageApplied have no
// descriptor to match and are named through the payload overload.
Result<std::string> CanonicalEventTypes::Of(const google::protobuf::Message& message) {
  if (auto type = SchemaEventType(message.GetDescriptor())) return std::string(*type);
  Error error = Error::Make(ErrorReason::kArgument, "No canonical event type for " + message.GetDescriptor()->name());
  error.subject = "payload";
  return error;
}

}  // namespace drav
