/*
 * Translates Grok's question requests into the shared vendor question records, and the person's
 * answers back into Grok's JSON reply. Reading is all or nothing: one malformed question or option
 * rejects the whole request, so no partly understood form is passed on. Protocol ties the method
 * name to Read and Reply, which share no state.
 */
#include "daemon/acp/grok/grok_questions.h"

#include "core/base/ascii_text.h"
#include "core/harness/grok/grok_protocol_names.h"
#include "core/json/element_access.h"
#include "core/json/writer.h"
#include "core/json/written_element.h"

namespace drav {
namespace {

using Kind = json::JsonElement::Kind;
using json::MemberViews;

bool GrokAbsentOrNull(const std::optional<std::string_view>& value) {
  return !value || MemberViews::KindOfValue(*value) == Kind::kNull;
}

bool GrokBlank(const std::string& text) { return TrimAscii(text).empty(); }

// An empty list and no value mean different things: absent or null options give an empty list,
// while a malformed entry gives no value and makes Read refuse the request.
std::optional<std::vector<AcpVendorQuestionOption>> GrokOptionsOfViews(const MemberViews& question) {
  std::vector<AcpVendorQuestionOption> options;
  const std::optional<std::string_view> list = question.Find("options");
  if (GrokAbsentOrNull(list)) return options;
  const std::optional<std::vector<std::string_view>> items = MemberViews::ItemsOfValue(*list);
  if (!items) return std::nullopt;
  for (std::string_view item : *items) {
    if (MemberViews::KindOfValue(item) != Kind::kObject) return std::nullopt;
    const MemberViews option = question.At(item);
    std::optional<std::string> label = option.String("label");
    if (!label || GrokBlank(*label)) return std::nullopt;
    std::optional<std::string> description;
    if (const std::optional<std::string_view> text = option.Find("description"); !GrokAbsentOrNull(text)) {
      description = MemberViews::StringOfValue(*text);
      // A description may be left out or null, but one of another type, such as a number, is
      // refused rather than ignored.
      if (!description) return std::nullopt;
    }
    options.push_back(AcpVendorQuestionOption{std::move(*label), std::move(description)});
  }
  return options;
}

}  // namespace

std::optional<std::vector<AcpVendorQuestionOption>> GrokQuestions::OptionsOf(const json::JsonElement& question) {
  if (question.kind() != Kind::kObject) return std::nullopt;
  return GrokOptionsOfViews(MemberViews(question));
}

std::optional<AcpVendorQuestionRequest> GrokQuestions::Read(const json::JsonElement& params) {
  if (params.kind() != Kind::kObject) return std::nullopt;
  const MemberViews views(params);
  std::optional<std::string> session_id = views.String("sessionId");
  if (!session_id || session_id->empty()) return std::nullopt;
  const std::optional<std::string_view> list = views.Find("questions");
  if (!list) return std::nullopt;
  const std::optional<std::vector<std::string_view>> items = MemberViews::ItemsOfValue(*list);
  if (!items) return std::nullopt;
  // An empty question list is accepted and yields a request without questions.
  AcpVendorQuestionRequest request{std::move(*session_id), {}};
  for (std::string_view item : *items) {
    if (MemberViews::KindOfValue(item) != Kind::kObject) return std::nullopt;
    const MemberViews question = views.At(item);
    std::optional<std::string> text = question.String("question");
    if (!text || GrokBlank(*text)) return std::nullopt;
    bool multi_select = false;
    if (const std::optional<std::string_view> multi = question.Find("multiSelect"); !GrokAbsentOrNull(multi)) {
      const Kind kind = MemberViews::KindOfValue(*multi);
      // True and false are separate JSON kinds, so both are tested; the string "true" or the
      // number 1 is refused. An absent or null flag leaves the question single-choice.
      if (kind != Kind::kTrue && kind != Kind::kFalse) return std::nullopt;
      multi_select = kind == Kind::kTrue;
    }
    std::optional<std::vector<AcpVendorQuestionOption>> options = GrokOptionsOfViews(question);
    if (!options) return std::nullopt;
    request.questions.push_back(AcpVendorQuestion{std::move(*text), std::move(*options), multi_select});
  }
  return request;
}

json::JsonElement GrokQuestions::Reply(const std::optional<std::vector<AcpVendorQuestionAnswer>>& answers) {
  const json::Options options = json::ContextOptions();
  json::Writer writer(options);
  writer.BeginObject();
  writer.Name("outcome");
  // No value means cancelled, and the reply then has no "answers" member. An empty list of answers
  // still counts as accepted and writes an empty object.
  writer.String(answers ? "accepted" : "cancelled");
  if (answers) {
    writer.Name("answers");
    writer.BeginObject();
    for (const AcpVendorQuestionAnswer& answer : *answers) {
      // Answers are keyed by the question's text. A multi-select "Colour?" answered Red and Blue
      // becomes "Colour?":["Red","Blue"], and a single-choice one becomes "Colour?":"Red".
      writer.Name(answer.question.text);
      if (answer.question.multi_select) {
        writer.BeginArray();
        for (const std::string& label : answer.answers) writer.String(label);
        writer.EndArray();
      } else {
        // Calling front() on an empty vector is undefined, so an unanswered single-choice question
        // is written as an empty string. Labels after the first are not sent.
        writer.String(answer.answers.empty() ? std::string() : answer.answers.front());
      }
    }
    writer.EndObject();
  }
  writer.EndObject();
  return json::WrittenElement(writer, options);
}

const AcpQuestionProtocol& GrokQuestions::Protocol() {
  // Built once and never destroyed before program exit, so a descriptor can hold a plain pointer
  // to it.
  static const AcpQuestionProtocol protocol{std::string(GrokProtocolNames::kAskUserMethod), &GrokQuestions::Read,
                                            &GrokQuestions::Reply};
  return protocol;
}

}  // namespace drav
