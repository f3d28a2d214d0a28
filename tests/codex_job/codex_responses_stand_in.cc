/*
 * Serves a scripted Responses API from a loopback HTTP server, choosing each canned event stream
 * from the request body alone. The server's handler hands the body to Answer, which sorts it with
 * KindOf and wraps the chosen output items with StreamedResponse. No turn counter or other
 * conversation state is kept, so equal bodies get equal answers in any order. The query methods
 * run KindOf again over the bodies the server recorded, so tests and script judge a request by the
 * same rule.
 */
#include "tests/codex_job/codex_responses_stand_in.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

namespace drav::testing_support {
namespace {

namespace json = boost::json;

constexpr char kResponseId[] = "resp_stand_in";

// The type goes out twice, on the event line and inside the data, both read from the same field so
// they cannot differ. An event without a string `type` throws. Serialized JSON holds no raw
// newline, so one data line is enough, and the blank line ends the event.
std::string StreamedEvent(const json::object& event) {
  return "event: " + std::string(event.at("type").as_string()) + "\ndata: " + json::serialize(event) + "\n\n";
}

// One response as the stream of events the API sends: its creation, each
// output item done, then its completion.
std::string StreamedResponse(const json::array& items) {
  std::string out = StreamedEvent({{"type", "response.created"}, {"response", {{"id", kResponseId}}}});
  for (const json::value& item : items) out += StreamedEvent({{"type", "response.output_item.done"}, {"item", item}});
  // The counts must agree: 5 input and 3 output tokens make the total of 8.
  out += StreamedEvent({{"type", "response.completed"},
                        {"response",
                         {{"id", kResponseId},
                          {"usage",
                           {{"input_tokens", 5},
                            {"input_tokens_details", nullptr},
                            {"output_tokens", 3},
                            {"output_tokens_details", nullptr},
                            {"total_tokens", 8}}}}}});
  return out;
}

json::object TextItem(std::string_view text) {
  return {{"type", "message"},
          {"role", "assistant"},
          {"id", "msg_stand_in"},
          {"content", json::array{json::object{{"type", "output_text"}, {"text", text}}}}};
}

// Whether a message's content holds `text` as one of its input texts.
bool HoldsText(const json::value& content, const std::string& text) {
  // Content comes as a bare string or as an array of parts. Either way the whole text must be
  // equal; a longer text that merely contains the prompt does not count.
  if (content.is_string()) return content.as_string() == text;
  if (!content.is_array()) return false;
  for (const json::value& part : content.as_array()) {
    const json::object* fields = part.if_object();
    const json::value* value = fields ? fields->if_contains("text") : nullptr;
    if (value != nullptr && value->is_string() && value->as_string() == text) return true;
  }
  return false;
}

}  // namespace

// The handler captures copies of the members, not `this` or the parameters, which have been moved
// from by then. That relies on prompt_ and command_ being declared before server_, as members are
// initialized in declaration order.
CodexResponsesStandIn::CodexResponsesStandIn(std::string prompt, std::string command)
    : prompt_(std::move(prompt)),
      command_(std::move(command)),
      server_([prompt = prompt_, command = command_](const drav::testing::ReceivedRequest& request) {
        drav::testing::TestResponse response;
        // Only the end of the target is compared, so "/v1/responses" passes while
        // "/v1/responses?x=1" gets the 404.
        if (request.method != "POST" || !request.target.ends_with("/responses")) {
          response.status = 404;
          response.headers = {{"Content-Type", "application/json"}};
          response.body = R"({"error":{"message":"not in the stand-in","type":"invalid_request_error"}})";
          return response;
        }
        response.headers = {{"Content-Type", "text/event-stream"}};
        response.body = Answer(request.body, prompt, command);
        return response;
      }) {}

std::string CodexResponsesStandIn::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/v1"; }

// A body that is not JSON, is not an object or has no items in `input` is kOther, so it is
// answered with "ok" and not with an error.
CodexResponsesStandIn::Kind CodexResponsesStandIn::KindOf(const std::string& request_body, const std::string& prompt) {
  boost::system::error_code error;
  const json::value body = json::parse(request_body, error);
  const json::object* fields = error ? nullptr : body.if_object();
  const json::value* input = fields ? fields->if_contains("input") : nullptr;
  if (input == nullptr || !input->is_array() || input->as_array().empty()) return Kind::kOther;
  // The last item that is the person's message or a call's output: the
  // CLI adds its own context as other messages.
  for (auto it = input->as_array().rbegin(); it != input->as_array().rend(); ++it) {
    const json::object* item = it->if_object();
    if (item == nullptr) continue;
    const json::value* type = item->if_contains("type");
    if (type != nullptr && *type == "function_call_output") {
      const json::value* id = item->if_contains("call_id");
      // A call output ends the search whichever call it belongs to. For [prompt, call, output of
      // kCallId] the walk meets the output first, so the prompt further back does not start the
      // command a second time.
      return id != nullptr && *id == kCallId ? Kind::kCallOutput : Kind::kOther;
    }
    const json::value* role = item->if_contains("role");
    if (role == nullptr || *role != "user") continue;
    const json::value* content = item->if_contains("content");
    // A user message with other text does not end the search: [prompt, added context] still gives
    // kPrompt.
    if (content != nullptr && HoldsText(*content, prompt)) return Kind::kPrompt;
  }
  return Kind::kOther;
}

std::string CodexResponsesStandIn::Answer(const std::string& request_body, const std::string& prompt,
                                          const std::string& command) {
  switch (KindOf(request_body, prompt)) {
    case Kind::kPrompt: {
      const json::object arguments{{"cmd", command},
                                   {"sandbox_permissions", "require_escalated"},
                                   {"justification", "Run the command outside the sandbox?"}};
      // `arguments` is a string that itself holds JSON, hence the separate serialize. The call_id
      // must be kCallId, since KindOf recognizes the output by it in the next request.
      return StreamedResponse(json::array{json::object{{"type", "function_call"},
                                                       {"id", "fc_stand_in"},
                                                       {"call_id", kCallId},
                                                       {"name", "exec_command"},
                                                       {"arguments", json::serialize(arguments)}}});
    }
    case Kind::kCallOutput:
      return StreamedResponse(json::array{TextItem(kClosingText)});
    case Kind::kOther:
      break;
  }
  return StreamedResponse(json::array{TextItem("ok")});
}

// Kinds are not stored when a request is answered, so each call parses the recorded bodies again.
// A body sent twice is listed twice.
std::vector<std::string> CodexResponsesStandIn::BodiesOf(Kind kind) const {
  std::vector<std::string> bodies;
  for (const drav::testing::ReceivedRequest& request : server_.requests()) {
    if (KindOf(request.body, prompt_) == kind) bodies.push_back(request.body);
  }
  return bodies;
}

std::vector<std::string> CodexResponsesStandIn::RequestBodies() const {
  std::vector<std::string> bodies;
  for (const drav::testing::ReceivedRequest& request : server_.requests()) bodies.push_back(request.body);
  return bodies;
}

std::vector<std::string> CodexResponsesStandIn::PromptRequests() const { return BodiesOf(Kind::kPrompt); }
std::vector<std::string> CodexResponsesStandIn::CallOutputRequests() const { return BodiesOf(Kind::kCallOutput); }

}  // namespace drav::testing_support
