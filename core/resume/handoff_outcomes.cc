/*
 * Turns the result of a takeover into an outcome to show: a state, an optional detail and one line
 * per thing that was to be carried over. From picks the state by the kind of result and calls
 * Itemise where the result holds a JSON report. Itemise walks the report's sections in a fixed
 * order and uses Written and Claims to judge single entries. Members that are absent or of another
 * type do not stop the reading; they lead to an "unknown" line, an empty label or no line at all.
 */
#include "core/resume/handoff_outcomes.h"

#include "core/json/element_access.h"
#include "core/resume/declared_plan_state.h"
#include "core/resume/takeover_calls.h"

namespace drav {
namespace {

using Element = std::optional<json::JsonElement>;

// The member `name` of an object element.
Element Member(const json::JsonElement& node, std::string_view name) { return json::MemberOf(node, name); }

// The text of a JSON string (an empty one counts); none otherwise.
std::optional<std::string> Text(const Element& node) { return node ? json::StringOf(*node) : std::nullopt; }

HandoffOutcomeItemDto Line(std::string kind, std::string label, std::string result,
                           std::optional<std::string> detail = std::nullopt) {
  return {std::move(kind), std::move(label), std::move(result), std::move(detail)};
}

// Judges one entry by its "attached" flag: true is carried, false is failed with the entry's error
// text if it has one. A flag that is absent or not a boolean proves neither, so the line says
// unknown.
HandoffOutcomeItemDto Written(const std::string& kind, const json::JsonElement& entry, std::string label) {
  const Element attached = Member(entry, "attached");
  if (const std::optional<bool> value = attached ? json::BoolOf(*attached) : std::nullopt) {
    if (*value) return Line(kind, std::move(label), "carried");
    return Line(kind, std::move(label), "failed", Text(Member(entry, "error")));
  }
  return Line(kind, std::move(label), "unknown");
}

// Gives at most one line for the whole section. Comparing an absent status with a text is false,
// so a section without a status falls through to "unknown" at the end.
std::optional<HandoffOutcomeItemDto> Claims(const json::JsonElement& section) {
  const std::optional<std::string> status = Text(Member(section, "status"));
  const std::string label = "Loose-end claims";
  if (status == "ok") {
    const Element results = Member(section, "results");
    const std::optional<std::vector<json::JsonElement>> list = results ? json::ArrayOf(*results) : std::nullopt;
    // Success with an empty or absent result list means there was nothing to carry, so no line is
    // shown.
    if (list && !list->empty()) return Line("claims", label, "carried");
    return std::nullopt;
  }
  if (status == "partial") return Line("claims", label, "refused");
  // The status itself becomes the detail, so the reader sees which of the two caused the skip.
  if (status == "unsupported" || status == "unavailable") return Line("claims", label, "skipped", status);
  if (status == "failed") return Line("claims", label, "failed", Text(Member(section, "error")));
  return Line("claims", label, "unknown");
}

// The elements of an array element; none for any other kind.
std::vector<json::JsonElement> Elements(const Element& node) {
  std::optional<std::vector<json::JsonElement>> list = node ? json::ArrayOf(*node) : std::nullopt;
  return list ? std::move(*list) : std::vector<json::JsonElement>();
}

bool IsObject(const json::JsonElement& node) { return node.kind() == json::JsonElement::Kind::kObject; }

HandoffOutcomeDto Outcome(std::string source, std::optional<std::string> title, std::string state,
                          std::optional<std::string> detail, std::vector<HandoffOutcomeItemDto> items = {}) {
  return {std::move(source), std::move(title), std::move(state), std::move(detail), std::move(items)};
}

}  // namespace

HandoffOutcomeDto HandoffOutcomes::Running(std::string source, std::optional<std::string> title) {
  return Outcome(std::move(source), std::move(title), "running", std::nullopt);
}

HandoffOutcomeDto HandoffOutcomes::Refused(std::string source, std::optional<std::string> title, std::string detail) {
  return Outcome(std::move(source), std::move(title), "refused", std::move(detail));
}

HandoffOutcomeDto HandoffOutcomes::From(std::string source, std::optional<std::string> title,
                                        const TakeoverResult& result) {
  // Holds references, so the strings are moved out and not copied. That works because std::visit
  // calls exactly one of the overloads.
  struct Visitor {
    std::string& source;
    std::optional<std::string>& title;
    HandoffOutcomeDto operator()(const TakeoverRefused& r) {
      return Outcome(std::move(source), std::move(title), "refused", r.code);
    }
    HandoffOutcomeDto operator()(const TakeoverUnauthorized&) {
      return Outcome(std::move(source), std::move(title), "unauthorized", std::nullopt);
    }
    HandoffOutcomeDto operator()(const TakeoverFailed& r) {
      return Outcome(std::move(source), std::move(title), "failed", r.code);
    }
    HandoffOutcomeDto operator()(const TakeoverInterrupted& r) {
      // The state is "failed", but the lines are kept, as part of the work may have been carried
      // before the interruption.
      return Outcome(std::move(source), std::move(title), "failed", r.code, Itemise(r.outcome));
    }
    HandoffOutcomeDto operator()(const TakeoverCompleted& r) {
      // A rejected credential changes the state to "unauthorized" even though the takeover
      // completed; the lines still show what was carried.
      return Outcome(std::move(source), std::move(title), r.credential_rejected ? "unauthorized" : "done",
                     std::nullopt, Itemise(r.outcome));
    }
  };
  return std::visit(Visitor{source, title}, result);
}

std::vector<HandoffOutcomeItemDto> HandoffOutcomes::Itemise(const json::JsonElement& element) {
  std::vector<HandoffOutcomeItemDto> lines;
  // A report that is not an object gives no lines, so the outcome shows its state alone.
  if (!IsObject(element)) return lines;
  const json::JsonElement& document = element;
  if (const Element work = Member(document, "work_items"); work && IsObject(*work)) {
    const std::optional<std::string> status = Text(Member(*work, "status"));
    // These two statuses speak for the whole section and give one line. With any other status, or
    // none, each item is judged by itself.
    if (status == "not_in_plan") {
      lines.push_back(Line("work_item", "Work items", "skipped", "not_in_plan"));
    } else if (status == "failed") {
      lines.push_back(Line("work_item", "Work items", "failed", Text(Member(*work, "error"))));
    } else {
      for (const json::JsonElement& item : Elements(Member(*work, "items"))) {
        if (!IsObject(item)) continue;
        // Falls back from the label to the id and then to an empty text. A label that is present
        // but empty is used as it is, because Text counts an empty string.
        std::string label =
            Text(Member(item, "label")).value_or(Text(Member(item, "work_item_id")).value_or(std::string()));
        lines.push_back(Written("work_item", item, std::move(label)));
      }
    }
  }
  // This line does not end the reading: plans listed in the same report still get their own lines
  // below.
  if (std::optional<std::string> error = Text(Member(document, "plans_error"))) {
    lines.push_back(Line("plans", "Plans", "failed", std::move(error)));
  }
  for (const json::JsonElement& plan : Elements(Member(document, "plans"))) {
    if (!IsObject(plan)) continue;
    std::string label = Text(Member(plan, "title")).value_or(Text(Member(plan, "plan_id")).value_or(std::string()));
    lines.push_back(Written("plan", plan, std::move(label)));
  }
  for (const json::JsonElement& plan : Elements(Member(document, "skipped_plans"))) {
    if (!IsObject(plan)) continue;
    lines.push_back(Line("plan", Text(Member(plan, "plan_id")).value_or(std::string()), "skipped",
                         Text(Member(plan, "reason"))));
  }
  // Plans beyond the page limit were not looked at, so their result is reported as unknown. The
  // number in the text comes from the constant and follows it when it changes.
  if (const Element truncated = Member(document, "plans_truncated");
      truncated && DeclaredPlanState::IsTrue(*truncated)) {
    lines.push_back(Line("plans", "Plans", "unknown",
                         "only the " + std::to_string(takeover::kPlanPageLimit) +
                             " most recently touched plans were checked"));
  }
  if (const Element claims = Member(document, "loose_end_claims"); claims && IsObject(*claims)) {
    // Claims may answer none, in which case the section leaves no trace in the list.
    if (std::optional<HandoffOutcomeItemDto> line = Claims(*claims)) lines.push_back(std::move(*line));
  }
  return lines;
}

}  // namespace drav
