#include "tests/claude_job/claude_model_stand_in.h"

#include <string_view>
#include <utility>

#include <boost/json.hpp>

namespace drav::testing_support {
namespace {

namespace json = boost::json;

constexpr char kModel[] = "claude-sonnet-4-5";

std::string Event(const json::object& event) {
  return "event: " + std::string(event.at("type").as_string()) + "\ndata: " + json::serialize(event) + "\n\n";
}

// One assistant message as the stream of events the API sends: its start,
// each block's start, one delta and stop, then the stop reason.
std::string Streamed(const json::array& blocks, std::string_view stop_reason) {
  std::string out = Event({{"type", "message_start"},
                           {"message",
                            {{"id", "msg_stand_in"},
                             {"type", "message"},
                             {"role", "assistant"},
                             {"model", kModel},
                             {"content", json::array{}},
                             {"stop_reason", nullptr},
                             {"stop_sequence", nullptr},
                             {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}}});
  for (size_t index = 0; index < blocks.size(); ++index) {
    const json::object& block = blocks[index].as_object();
    json::object start = block;
    json::object delta;
    if (block.at("type") == "text") {
      start["text"] = "";
      delta = {{"type", "text_delta"}, {"text", block.at("text")}};
    } else {
      start["input"] = json::object{};
      delta = {{"type", "input_json_delta"}, {"partial_json", json::serialize(block.at("input"))}};
    }
    out += Event({{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(start)}});
    out += Event({{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}});
    out += Event({{"type", "content_block_stop"}, {"index", index}});
  }
  out += Event({{"type", "message_delta"},
                {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", 3}}}});
  out += Event({{"type", "message_stop"}});
  return out;
}

std::string Whole(const json::array& blocks, std::string_view stop_reason) {
  return json::serialize(json::object{{"id", "msg_stand_in"},
                                      {"type", "message"},
                                      {"role", "assistant"},
                                      {"model", kModel},
                                      {"content", blocks},
                                      {"stop_reason", stop_reason},
                                      {"stop_sequence", nullptr},
                                      {"usage", {{"input_tokens", 5}, {"output_tokens", 3}}}});
}

json::array Text(std::string_view text) { return json::array{json::object{{"type", "text"}, {"text", text}}}; }

}  // namespace

ClaudeModelStandIn::ClaudeModelStandIn(std::string prompt, std::string echoed)
    : prompt_(std::move(prompt)),
      echoed_(std::move(echoed)),
      server_([prompt = prompt_, echoed = echoed_](const drav::testing::ReceivedRequest& request) {
        drav::testing::TestResponse response;
        if (request.method != "POST" || !request.target.starts_with("/v1/messages")) {
          response.status = 404;
          response.headers = {{"Content-Type", "application/json"}};
          response.body = R"({"type":"error","error":{"type":"not_found_error","message":"not in the stand-in"}})";
          return response;
        }
        boost::system::error_code error;
        const json::value body = json::parse(request.body, error);
        const json::object* fields = error ? nullptr : body.if_object();
        const json::value* stream = fields ? fields->if_contains("stream") : nullptr;
        const bool streamed = stream != nullptr && stream->is_bool() && stream->as_bool();
        response.headers = {{"Content-Type", streamed ? "text/event-stream" : "application/json"}};
        response.body = Answer(request.body, prompt, echoed);
        return response;
      }) {}

std::string ClaudeModelStandIn::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

ClaudeModelStandIn::Turn ClaudeModelStandIn::TurnOf(const std::string& request_body, const std::string& prompt) {
  boost::system::error_code error;
  const json::value body = json::parse(request_body, error);
  if (error || !body.is_object()) return Turn::kOther;
  const json::value* messages = body.as_object().if_contains("messages");
  if (messages == nullptr || !messages->is_array() || messages->as_array().empty()) return Turn::kOther;
  // The program puts its own context after the person's message as a
  // message of role "system": the turn is the last user message's.
  const json::object* last = nullptr;
  for (auto it = messages->as_array().rbegin(); it != messages->as_array().rend() && last == nullptr; ++it) {
    const json::object* message = it->if_object();
    const json::value* role = message ? message->if_contains("role") : nullptr;
    if (role == nullptr || *role == "system") continue;
    if (*role != "user") return Turn::kOther;
    last = message;
  }
  if (last == nullptr) return Turn::kOther;
  const json::value* content = last->if_contains("content");
  if (content == nullptr) return Turn::kOther;
  if (content->is_string()) return content->as_string() == prompt ? Turn::kPrompt : Turn::kOther;
  if (!content->is_array()) return Turn::kOther;
  bool prompted = false;
  for (const json::value& block : content->as_array()) {
    const json::object* part = block.if_object();
    if (part == nullptr) continue;
    const json::value* type = part->if_contains("type");
    if (type == nullptr) continue;
    if (*type == "tool_result") {
      const json::value* id = part->if_contains("tool_use_id");
      if (id != nullptr && *id == kToolUseId) return Turn::kToolResult;
    }
    const json::value* text = part->if_contains("text");
    if (*type == "text" && text != nullptr && text->is_string() && text->as_string() == prompt) prompted = true;
  }
  return prompted ? Turn::kPrompt : Turn::kOther;
}

std::string ClaudeModelStandIn::Answer(const std::string& request_body, const std::string& prompt,
                                       const std::string& echoed) {
  boost::system::error_code error;
  const json::value body = json::parse(request_body, error);
  const json::value* stream = !error && body.is_object() ? body.as_object().if_contains("stream") : nullptr;
  const bool streamed = stream != nullptr && stream->is_bool() && stream->as_bool();
  json::array blocks;
  std::string_view stop = "end_turn";
  switch (TurnOf(request_body, prompt)) {
    case Turn::kPrompt:
      blocks.push_back(json::object{{"type", "tool_use"},
                                    {"id", kToolUseId},
                                    {"name", "Bash"},
                                    {"input", {{"command", "echo " + echoed}, {"description", "Echo the text"}}}});
      stop = "tool_use";
      break;
    case Turn::kToolResult:
      blocks = Text(kClosingText);
      break;
    case Turn::kOther:
      blocks = Text("ok");
      break;
  }
  return streamed ? Streamed(blocks, stop) : Whole(blocks, stop);
}

std::vector<std::string> ClaudeModelStandIn::BodiesOf(Turn turn) const {
  std::vector<std::string> bodies;
  for (const drav::testing::ReceivedRequest& request : server_.requests()) {
    if (TurnOf(request.body, prompt_) == turn) bodies.push_back(request.body);
  }
  return bodies;
}

std::vector<std::string> ClaudeModelStandIn::PromptRequests() const { return BodiesOf(Turn::kPrompt); }
std::vector<std::string> ClaudeModelStandIn::ToolResultRequests() const { return BodiesOf(Turn::kToolResult); }

}  // namespace drav::testing_support
