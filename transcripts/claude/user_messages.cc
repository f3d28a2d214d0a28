/*
 * Decides whether a message in the user role came from the person, from the harness or from an
 * outside trigger, and picks a label to show for it. The classifier peels wrappers off the text
 * and then runs an ordered chain of tests in which the first match wins, so the order of the tests
 * is part of the result. Facts recorded in the message's extensions weigh against guesses from its
 * wording. Row reading projects one raw transcript line into events and puts the first user
 * message through the same classifier.
 */
#include "transcripts/claude/user_messages.h"

#include <google/protobuf/struct.pb.h>

#include "core/base/ascii_text.h"
#include "core/base/unicode_space.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/claude/claude_markup.h"
#include "transcripts/codex/codex_prelude.h"
#include "transcripts/cursor/cursor_user_query.h"
#include "transcripts/kiro/kiro_crew_prompt_envelope.h"

namespace drav {
namespace {

constexpr std::string_view kCutOffLabel = "Kiro Crew request (cut off)";
constexpr std::string_view kContinuedPrefix = "This session is being continued from a previous conversation";
constexpr std::string_view kInterruptMarkers[] = {"[Request interrupted by user]",
                                                  "[Request interrupted by user for tool use]"};

// A row without a label gives a continuation with no label, and a row without a vendor applies to
// every vendor.
struct PrefixRule {
  std::string_view prefix;
  std::optional<std::string_view> label;
  std::optional<std::string_view> vendor;
  bool only_when_not_person = false;
};

// Tried from the top against the trimmed body, case-sensitively, and the first usable match ends
// the search. A longer prefix must stand above a shorter one that it begins with.
const PrefixRule kPrefixRules[] = {
    {"[Image: source:", std::nullopt, std::nullopt},
    {"[Image: original ", std::nullopt, std::nullopt},
    {"Stop hook feedback:", "Stop hook", std::nullopt},
    {"A session-scoped Stop hook is now active", "Goal set", std::nullopt},
    {"Continue from where you left off.", std::nullopt, std::nullopt, true},
    {"The app was quit while you were working", "Resumed after the app quit", std::nullopt},
    {"<!-- drav-memory-index", "Session context", std::nullopt},
    {"[handback-send-enforce]", std::nullopt, std::nullopt},
    {"<turn_aborted>", "Interrupted", "codex"},
    {"The user interrupted the previous turn on purpose", "Interrupted", "codex"},
    {"<external_codex_apps_open_page>", std::nullopt, "codex"},
    {"<hook_context>", "Session context", "gemini"},
    {"[System: ", std::nullopt, "gemini"},
    {"<available_subagent_types>", std::nullopt, "cursor"},
    {"Briefly inform the user about the task result", "Background task finished", "cursor"},
    {"## Objective (iteration ", "Goal iteration", "kiro"},
    {"[Subagent completion event]\nAgent `", "Subagent reported back", "kiro"},
    {"[SYSTEM] Sub-agent synthesis", "Synthesizing sub-agent results", "kiro"},
};

UserMessageClass Verdict(std::optional<std::string> label, UserMessageKind kind, bool is_command = false) {
  return UserMessageClass{.label = std::move(label), .kind = kind, .is_command = is_command};
}

bool IsVendor(const std::optional<std::string_view>& vendor, std::string_view name) {
  return vendor && EqualsIgnoreAsciiCase(*vendor, name);
}

// A missing vendor counts as Codex here, so Codex shapes are still recognised when the caller
// cannot name the vendor. IsVendor alone answers false for a missing one.
bool VendorAbsentOrCodex(const std::optional<std::string_view>& vendor) { return !vendor || IsVendor(vendor, "codex"); }

std::optional<std::string> HarnessLabel(std::string_view body) {
  std::string label;
  if (UserPromptDisplay::IsHarnessPayload(body, label)) return label;
  return std::nullopt;
}

// The result points into the message's extension map and is not owned by the caller. Null covers
// both no map and no such key.
const google::protobuf::Struct* ExtensionOf(const CanonicalPayload& message, const std::string& key) {
  ExtensionMap* map = SchemaExtensions::Of(message);
  if (map == nullptr) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

// Strict about type: a string "true" or a number 1 reads as false, the same as a missing field.
bool BoolField(const google::protobuf::Struct& facts, const std::string& key) {
  auto it = facts.fields().find(key);
  return it != facts.fields().end() && it->second.kind_case() == google::protobuf::Value::kBoolValue &&
         it->second.bool_value();
}

// An empty string is still a value; only a missing field or another type gives none.
std::optional<std::string> StringField(const google::protobuf::Struct& facts, const std::string& key) {
  auto it = facts.fields().find(key);
  if (it == facts.fields().end() || it->second.kind_case() != google::protobuf::Value::kStringValue) {
    return std::nullopt;
  }
  return it->second.string_value();
}

}  // namespace

// ---------------------------------------------------------------------------
// UserMessageOrigin

std::optional<std::vector<std::string>> UserMessageOrigin::ContentItemKindsOf(const CanonicalPayload& message) {
  const google::protobuf::Struct* codex = ExtensionOf(message, "codex");
  if (codex == nullptr) return std::nullopt;
  auto it = codex->fields().find("content_item_kinds");
  if (it == codex->fields().end() || it->second.kind_case() != google::protobuf::Value::kListValue) {
    return std::nullopt;
  }
  std::vector<std::string> kinds;
  for (const auto& value : it->second.list_value().values()) {
    // Items that are not strings are dropped, so the list can come out empty. Classify reads an
    // empty list as no evidence about the sender.
    if (value.kind_case() == google::protobuf::Value::kStringValue) kinds.push_back(value.string_value());
  }
  return kinds;
}

std::optional<UserMessageOrigin> UserMessageOrigin::Of(const CanonicalPayload& message) {
  auto kinds = ContentItemKindsOf(message);
  const google::protobuf::Struct* claude = ExtensionOf(message, "claude_code");
  // Codex facts alone still make an origin, with the Claude fields at their defaults. With neither
  // extension there is no origin at all.
  if (claude == nullptr) {
    if (!kinds) return std::nullopt;
    return UserMessageOrigin{.content_item_kinds = std::move(kinds)};
  }
  return UserMessageOrigin{.is_meta = BoolField(*claude, "is_meta"),
                           .kind = StringField(*claude, "origin_kind"),
                           .is_handback = BoolField(*claude, "is_handback"),
                           .is_compact_summary = BoolField(*claude, "is_compact_summary"),
                           .local_command = StringField(*claude, "local_command"),
                           .content_item_kinds = std::move(kinds)};
}

// ---------------------------------------------------------------------------
// UserMessageClassifier

UserMessageClass UserMessageClassifier::Continue(std::optional<std::string> label) {
  // The interrupt flag hangs on this exact label, which the prefix table and IsHarnessPayload also
  // use. Rewording it in one place would silently lose the flag there.
  const bool interrupt = label == "Interrupted";
  return UserMessageClass{.label = std::move(label), .kind = UserMessageKind::kContinuation, .is_interrupt = interrupt};
}

bool UserMessageClassifier::IsTrigger(std::string_view text, std::string& label) {
  label.clear();
  // The CI frame is tested on the text as given, the cross-session frame only after any peer
  // delivery wrapper has been taken off.
  if (WholeFrame::Is(text, "<ci-monitor-event", "</ci-monitor-event>")) {
    label = "CI event";
    return true;
  }
  const std::string unframed = TriggerFrame::WithoutPeerDelivery(text);
  if (WholeFrame::Is(unframed, "<cross-session-message", "</cross-session-message>")) {
    label = "Message from another session";
    return true;
  }
  return false;
}

// Works on two forms of the input: `text`, the ask without its envelope, and `body`, that text
// without instruction blocks and outer white space. Facts in `origin` are used first where
// present; a text with no origin and no vendor is judged by its wording alone.
UserMessageClass UserMessageClassifier::Classify(std::string_view original,
                                                 const std::optional<UserMessageOrigin>& origin,
                                                 const std::optional<std::string_view>& vendor) {
  if (KiroCrewPromptEnvelope::IsCutOff(original)) return Verdict(std::string(kCutOffLabel), UserMessageKind::kPerson);
  const std::string text = UserPromptDisplay::AskText(original);
  // Peeling can expose a cut-off envelope that was wrapped in something else, so the test is
  // repeated when the text changed.
  if (text != original && KiroCrewPromptEnvelope::IsCutOff(text)) {
    return Verdict(std::string(kCutOffLabel), UserMessageKind::kPerson);
  }
  // For example, a system-reminder block followed by " fix it" leaves the body "fix it", so an
  // added block does not hide what the person wrote.
  const std::string body(TrimWhiteSpace(SystemInstructionParser::Parse(text).first));

  // Set by a recorded human origin, or for Codex by a non-empty list of item kinds with no harness
  // part among them. It switches off tests that rest on wording alone: the continued-conversation
  // opening, the trigger frames, one prefix rule and the Codex prelude.
  bool known_person = origin && origin->kind == "human";
  if (!known_person && VendorAbsentOrCodex(vendor) && origin && origin->content_item_kinds &&
      !origin->content_item_kinds->empty() && !CodexPrelude::HasHarnessPart(*origin->content_item_kinds)) {
    known_person = true;
  }

  // The recorded flag holds even for a known person; the opening sentence counts only when the
  // sender is not known, since a person can paste it.
  if ((origin && origin->is_compact_summary) || (!known_person && body.starts_with(kContinuedPrefix))) {
    return Continue("Conversation compacted");
  }
  if (origin && origin->local_command) return Continue(*origin->local_command);
  if (origin && origin->kind) {
    const std::string& kind = *origin->kind;
    if (kind == "task-notification") {
      // The body's own label is preferred, and the fixed text serves only when the body is not a
      // recognised payload.
      return Continue(HarnessLabel(body).value_or("Background task finished"));
    }
    if (kind == "peer") {
      // A peer message starts something new unless it is a handback, which continues work already
      // under way.
      if (!origin->is_handback) return Verdict("Message from another session", UserMessageKind::kTrigger);
      return Continue(HarnessLabel(body).value_or("Subagent reported back"));
    }
    // Other kinds, "human" among them, fall through to the tests of the text.
    if (kind == "coordinator" || kind == "auto-continuation") return Continue(std::nullopt);
  }
  if (std::string label; !known_person && IsTrigger(body, label)) {
    return Verdict(std::move(label), UserMessageKind::kTrigger);
  }
  // Must come before HarnessLabel, which accepts the same command markup and would turn the
  // person's command into a continuation. Markup of another kind is left for that later test, and
  // a command with further text after it is not a bare command.
  if (ParsedLocalCommand local = LocalCommandParser::Parse(body);
      local.kind == LocalCommandKind::kCommand && local.remainder.empty()) {
    return Verdict(LocalCommandParser::DisplayLabel(local), UserMessageKind::kPerson, true);
  }
  if (ParsedBashCommand bash = BashCommandParser::Parse(body);
      bash.kind == BashCommandKind::kInput && bash.remainder.empty()) {
    return Verdict(BashCommandParser::DisplayLabel(bash), UserMessageKind::kPerson, true);
  }
  if (VendorAbsentOrCodex(vendor) && CodexShellCommand::IsMatch(body)) {
    auto command = CodexShellCommand::Command(body);
    // The shape can match without yielding a command, hence the plain fallback label.
    return Verdict(command ? "$ " + *command : "Shell command", UserMessageKind::kPerson, true);
  }
  if (VendorAbsentOrCodex(vendor) && WholeFrame::Is(body, "<user_action>", "</user_action>")) {
    return Verdict("Review results", UserMessageKind::kPerson, true);
  }
  // Placed after the command tests, so a meta row holding a bare command still counts as the
  // person's.
  if (origin && origin->is_meta) return Continue(HarnessLabel(body));
  if (auto label = HarnessLabel(body)) return Continue(std::move(label));
  if (body.empty()) {
    // Text that held only instruction blocks or white space is a continuation; a wholly empty text
    // gets the default verdict instead.
    if (!text.empty()) return Continue(std::nullopt);
    return UserMessageClass{};
  }
  for (const PrefixRule& rule : kPrefixRules) {
    // A row is skipped only when both vendors are known and differ. With no vendor given, the rows
    // bound to a vendor are tried too.
    if (rule.vendor && vendor && !EqualsIgnoreAsciiCase(*rule.vendor, *vendor)) continue;
    if (!body.starts_with(rule.prefix)) continue;
    if (rule.only_when_not_person && known_person) continue;
    return Continue(rule.label ? std::optional<std::string>(*rule.label) : std::nullopt);
  }
  // Last of the guesses, so a more specific label from the rules above wins over the general one.
  if (!known_person && VendorAbsentOrCodex(vendor) && CodexPrelude::IsMatch(body)) return Continue("Session context");
  return UserMessageClass{};
}

// ---------------------------------------------------------------------------
// UserPromptDisplay

bool UserPromptDisplay::IsHarnessPayload(const std::optional<std::string_view>& text, std::string& label) {
  // Cleared first, so a false answer never leaves a label from an earlier call behind.
  label.clear();
  if (!text || IsBlankText(*text)) return false;
  const std::string_view trimmed = TrimWhiteSpace(*text);
  for (std::string_view marker : kInterruptMarkers) {
    // The whole trimmed text must equal the marker; a marker followed by the person's own words is
    // not an interrupt.
    if (trimmed == marker) {
      label = "Interrupted";
      return true;
    }
  }
  if (IsWhollyTaskNotification(*text) || AgentMessageParser::IsMatch(text)) {
    // A text that looks like a notification but does not parse is not rejected here; it goes on to
    // the tests below.
    if (TaskNotification notification; TaskNotificationParser::TryParse(text, notification)) {
      label = TaskNotificationParser::DisplayLabel(notification);
      return true;
    }
  }
  if (SkillLoadParser::IsMatch(text)) {
    label = SkillLoadParser::DisplayLabel(*text);
    return true;
  }
  // Instruction blocks are removed first, since one beside a command would otherwise count as a
  // remainder and spoil the match.
  const std::string stripped = SystemInstructionParser::Parse(text).first;
  if (ParsedLocalCommand local = LocalCommandParser::Parse(stripped);
      local.kind != LocalCommandKind::kNone && local.remainder.empty()) {
    label = LocalCommandParser::DisplayLabel(local);
    return true;
  }
  if (ParsedBashCommand bash = BashCommandParser::Parse(stripped);
      bash.kind != BashCommandKind::kNone && bash.remainder.empty()) {
    label = BashCommandParser::DisplayLabel(bash);
    return true;
  }
  return false;
}

UserPromptDisplay::Range UserPromptDisplay::AskRange(std::string_view text) {
  size_t start = 0;
  size_t length = text.size();
  // Wrappers can be nested in either order, so each round looks at what the last one left. The
  // limit of four rounds ends the loop even if a wrapper keeps being found.
  for (int round = 0; round < 4; ++round) {
    const std::string_view current = text.substr(start, length);
    if (auto offset = KiroCrewPromptEnvelope::RequestStart(current)) {
      start += *offset;
      length -= *offset;
      continue;
    }
    if (CursorUserQuery::Found query; CursorUserQuery::TryFindQuery(current, query)) {
      // Offsets are relative to the current slice, so starts add up while the length is replaced.
      // In a text of 100 bytes, an envelope ending at 30 leaves start 30 and length 70; a query
      // found at 10 with length 40 then gives start 40 and length 40.
      start += query.start;
      length = query.length;
      continue;
    }
    break;
  }
  // Cutting shows as a shorter length, so an unchanged length means there is no narrower ask to
  // report.
  if (length == text.size()) return Range{};
  return Range{.found = true, .start = start, .length = length};
}

std::string UserPromptDisplay::AskText(std::string_view text) {
  const Range range = AskRange(text);
  if (!range.found) return std::string(text);
  return std::string(text.substr(range.start, range.length));
}

bool UserPromptDisplay::IsWhollyTaskNotification(std::string_view text) {
  constexpr std::string_view kOpener = "<task-notification";
  constexpr std::string_view kCloser = "</task-notification>";
  const std::string_view rest = TrimWhiteSpaceStart(text);
  if (!rest.starts_with(kOpener)) return false;
  // The character after the name must end it, so "<task-notification-list>" is refused. An opener
  // that ends the text passes this check.
  if (rest.size() > kOpener.size()) {
    const char next = rest[kOpener.size()];
    if (next != ' ' && next != '\t' && next != '\r' && next != '\n' && next != '/' && next != '>') return false;
  }
  const size_t close = rest.rfind(kCloser);
  // A notification with no closer counts as whole, so one that was cut short is still recognised.
  if (close == std::string_view::npos) return true;
  // Measured from the last closer, so several notifications in a row pass, but words after the
  // final one do not.
  return IsBlankText(rest.substr(close + kCloser.size()));
}

// ---------------------------------------------------------------------------
// SystemInstructionParser

const TextPattern& SystemInstructionParser::BlockPattern() {
  // The back-reference makes a block end at a closer of its own name, and the lazy body stops at
  // the first such closer. An opener that is never closed does not match and stays in the text.
  // The pattern is built once, on the first call.
  static const TextPattern pattern(
      R"(<(system_instructions|system-instructions|system-reminder|system_reminder|SYSTEM_INSTRUCTIONS)\b[^>]*>([\s\S]*?)</\1>)",
      TextPattern::Options{.ignore_case = true});
  return pattern;
}

std::pair<std::string, std::vector<SystemInstructionParser::InstructionBlock>> SystemInstructionParser::Parse(
    const std::optional<std::string_view>& text) {
  std::pair<std::string, std::vector<InstructionBlock>> result;
  if (!text || text->empty()) return result;
  const auto matches = BlockPattern().FindAll(*text);
  if (matches.empty()) {
    // Text without blocks is returned exactly as given, outer white space included; only text that
    // lost a block is trimmed.
    result.first = std::string(*text);
    return result;
  }
  std::string rest;
  size_t copied = 0;
  for (const TextPattern::Match& match : matches) {
    // Copies the gap between the previous block and this one. The pieces are joined with nothing
    // between them, so "a", a block and "b" become "ab".
    rest.append(text->substr(copied, match.groups[0]->begin - copied));
    copied = match.groups[0]->end;
    result.second.push_back(
        InstructionBlock{.tag_name = match.Group(*text, 1).value_or(""),
                         .content = std::string(TrimWhiteSpace(match.Group(*text, 2).value_or("")))});
  }
  rest.append(text->substr(copied));
  result.first = std::string(TrimWhiteSpace(rest));
  return result;
}

// ---------------------------------------------------------------------------
// PersonRows

PersonRows::PersonRows(const ITranscriptProjection& projection, std::string session_id)
    : projection_(projection), session_id_(std::move(session_id)) {}

// Taking the sender as human leaves only the tests that hold regardless of who sent it, so a text
// is refused for its own shape. Bare commands are refused here, whereas Text returns a label for
// them.
bool PersonRows::IsPersonText(std::string_view text, std::string_view vendor) {
  const UserMessageClass verdict = UserMessageClassifier::Classify(text, UserMessageOrigin{.kind = "human"}, vendor);
  return verdict.kind == UserMessageKind::kPerson && !verdict.is_command && !verdict.is_interrupt;
}

std::optional<std::string> PersonRows::Text(std::string_view line, int32_t line_number) const {
  // A new context for each call means nothing carries over from earlier lines. The fixed epoch
  // does no harm, as no event time is read below.
  auto context = projection_.CreateContext(session_id_, std::nullopt);
  const json::DateTimeOffset epoch{json::DateTimeOffset::kUnixEpochTicks, 0};
  auto result = projection_.Project(line, line_number, epoch, *context);
  // The first user message on the line decides, and events after it are not looked at.
  for (const CanonicalEvent& event : result->events()) {
    const auto* user = std::get_if<std::shared_ptr<schema::UserMessageReceived>>(&event.payload);
    if (user == nullptr || !*user) continue;
    if (const google::protobuf::Struct* claude = ExtensionOf(event.payload, "claude_code");
        claude != nullptr && BoolField(*claude, "is_sidechain")) {
      // A sidechain row is refused before its text is classified, however much it reads like the
      // person's.
      return std::nullopt;
    }
    const auto origin = UserMessageOrigin::Of(event.payload);
    // Has to precede Classify, which makes a recorded local command a continuation and would lose
    // it here.
    if (origin && origin->local_command) return origin->local_command;
    const std::string text = (*user)->content();
    if (UserMessageClassifier::Classify(text, origin, vendor_).kind != UserMessageKind::kPerson) return std::nullopt;
    if (ParsedLocalCommand local = LocalCommandParser::Parse(text);
        local.kind == LocalCommandKind::kCommand && local.remainder.empty()) {
      return LocalCommandParser::DisplayLabel(local);
    }
    // Returns the content whole, including wrappers and instruction blocks that Classify looked
    // past.
    return text;
  }
  return std::nullopt;
}

}  // namespace drav
