#include "core/resume/handoff_outcomes.h"

#include <boost/json.hpp>

#include "core/resume/takeover_calls.h"

namespace drav {
namespace {

namespace bj = boost::json;
using takeover::Member;

// The text of a JSON string (an empty one counts); none otherwise.
std::optional<std::string> Text(const bj::value* node) {
  if (node == nullptr || !node->is_string()) return std::nullopt;
  return std::string(node->as_string());
}

HandoffOutcomeItemDto Line(std::string kind, std::string label, std::string result,
                           std::optional<std::string> detail = std::nullopt) {
  return {std::move(kind), std::move(label), std::move(result), std::move(detail)};
}

HandoffOutcomeItemDto Written(const std::string& kind, const bj::value& entry, std::string label) {
  const bj::value* attached = Member(entry, "attached");
  if (attached && attached->is_bool()) {
    if (attached->as_bool()) return Line(kind, std::move(label), "carried");
    return Line(kind, std::move(label), "failed", Text(Member(entry, "error")));
  }
  return Line(kind, std::move(label), "unknown");
}

std::optional<HandoffOutcomeItemDto> Claims(const bj::value& section) {
  const std::optional<std::string> status = Text(Member(section, "status"));
  const std::string label = "Loose-end claims";
  if (status == "ok") {
    const bj::value* results = Member(section, "results");
    if (results && results->is_array() && !results->as_array().empty()) return Line("claims", label, "carried");
    return std::nullopt;
  }
  if (status == "partial") return Line("claims", label, "refused");
  if (status == "unsupported" || status == "unavailable") return Line("claims", label, "skipped", status);
  if (status == "failed") return Line("claims", label, "failed", Text(Member(section, "error")));
  return Line("claims", label, "unknown");
}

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
      return Outcome(std::move(source), std::move(title), "failed", r.code, Itemise(r.outcome));
    }
    HandoffOutcomeDto operator()(const TakeoverCompleted& r) {
      return Outcome(std::move(source), std::move(title), r.credential_rejected ? "unauthorized" : "done",
                     std::nullopt, Itemise(r.outcome));
    }
  };
  return std::visit(Visitor{source, title}, result);
}

std::vector<HandoffOutcomeItemDto> HandoffOutcomes::Itemise(const json::JsonElement& element) {
  std::vector<HandoffOutcomeItemDto> lines;
  const std::optional<bj::object> document = takeover::ParseObject(element.text());
  if (!document) return lines;
  if (const bj::value* work = Member(*document, "work_items"); work && work->is_object()) {
    const std::optional<std::string> status = Text(Member(*work, "status"));
    if (status == "not_in_plan") {
      lines.push_back(Line("work_item", "Work items", "skipped", "not_in_plan"));
    } else if (status == "failed") {
      lines.push_back(Line("work_item", "Work items", "failed", Text(Member(*work, "error"))));
    } else if (const bj::value* items = Member(*work, "items"); items && items->is_array()) {
      for (const bj::value& item : items->as_array()) {
        if (!item.is_object()) continue;
        std::string label =
            Text(Member(item, "label")).value_or(Text(Member(item, "work_item_id")).value_or(std::string()));
        lines.push_back(Written("work_item", item, std::move(label)));
      }
    }
  }
  if (std::optional<std::string> error = Text(Member(*document, "plans_error"))) {
    lines.push_back(Line("plans", "Plans", "failed", std::move(error)));
  }
  if (const bj::value* plans = Member(*document, "plans"); plans && plans->is_array()) {
    for (const bj::value& plan : plans->as_array()) {
      if (!plan.is_object()) continue;
      std::string label = Text(Member(plan, "title")).value_or(Text(Member(plan, "plan_id")).value_or(std::string()));
      lines.push_back(Written("plan", plan, std::move(label)));
    }
  }
  if (const bj::value* skipped = Member(*document, "skipped_plans"); skipped && skipped->is_array()) {
    for (const bj::value& plan : skipped->as_array()) {
      if (!plan.is_object()) continue;
      lines.push_back(Line("plan", Text(Member(plan, "plan_id")).value_or(std::string()), "skipped",
                           Text(Member(plan, "reason"))));
    }
  }
  if (const bj::value* truncated = Member(*document, "plans_truncated"); takeover::IsTrue(truncated)) {
    lines.push_back(Line("plans", "Plans", "unknown",
                         "only the " + std::to_string(takeover::kPlanPageLimit) +
                             " most recently touched plans were checked"));
  }
  if (const bj::value* claims = Member(*document, "loose_end_claims"); claims && claims->is_object()) {
    if (std::optional<HandoffOutcomeItemDto> line = Claims(*claims)) lines.push_back(std::move(*line));
  }
  return lines;
}

}  // namespace drav
