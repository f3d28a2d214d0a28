/*
 * Serves scripted model replies over loopback HTTP. The handler chooses by request target:
 * streaming calls go to TurnAnswer, which reads the last message and builds server-sent events
 * through Event and TextEvent, while plain calls get one fixed JSON answer. The handler carries
 * nothing from one request to the next, so a tool's result is recognised purely from the body that
 * brings it back.
 */
#include "tests/gemini_job/gemini_model_stand_in.h"

#include <string_view>
#include <utility>

#include <boost/json.hpp>

namespace drav::testing_support {
namespace {

namespace json = boost::json;

std::string Event(json::array parts, bool last) {
  json::object candidate{{"content", json::object{{"role", "model"}, {"parts", std::move(parts)}}}, {"index", 0}};
  json::object chunk;
  // Only the closing chunk carries the finish reason and token counts, so a multi-chunk answer
  // must set last on its final event alone.
  if (last) {
    candidate["finishReason"] = "STOP";
    chunk["usageMetadata"] = json::object{{"promptTokenCount", 5}, {"candidatesTokenCount", 2}, {"totalTokenCount", 7}};
  }
  chunk["candidates"] = json::array{std::move(candidate)};
  // The blank line ends a server-sent event, which lets callers join several results into one
  // body.
  return "data: " + json::serialize(chunk) + "\r\n\r\n";
}

std::string TextEvent(std::string_view text, bool last) { return Event(json::array{json::object{{"text", text}}}, last); }

// The router asks for a JSON verdict on the task's complexity.
std::string RouterAnswer() {
  json::object answer{
      {"candidates",
       json::array{json::object{
           {"content",
            json::object{{"role", "model"},
                         {"parts", json::array{json::object{
                                       {"text", R"({"complexity_reasoning":"simple","complexity_score":10})"}}}}}},
           {"finishReason", "STOP"},
           {"index", 0}}}},
      {"usageMetadata", json::object{{"promptTokenCount", 1}, {"candidatesTokenCount", 1}, {"totalTokenCount", 2}}}};
  return json::serialize(answer);
}

}  // namespace

// The handler copies the directory from the member, since the parameter has already been moved
// from. This relies on project_directory_ being declared before server_.
GeminiModelStandIn::GeminiModelStandIn(std::string project_directory)
    : project_directory_(std::move(project_directory)),
      server_([directory = project_directory_](const drav::testing::ReceivedRequest& request) {
        drav::testing::TestResponse response;
        // Matched as a substring because the model name precedes it and a query may follow. The
        // capital G keeps the two method names from matching each other.
        if (request.target.find(":streamGenerateContent") != std::string::npos) {
          response.headers = {{"Content-Type", "text/event-stream"}};
          response.body = TurnAnswer(request.body, directory);
        } else if (request.target.find(":generateContent") != std::string::npos) {
          response.headers = {{"Content-Type", "application/json"}};
          response.body = RouterAnswer();
        } else {
          response.status = 404;
          response.headers = {{"Content-Type", "application/json"}};
          response.body = R"({"error":{"code":404,"message":"not in the stand-in","status":"NOT_FOUND"}})";
        }
        return response;
      }) {}

std::string GeminiModelStandIn::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

std::vector<std::string> GeminiModelStandIn::TurnRequests() const {
  std::vector<std::string> bodies;
  for (const drav::testing::ReceivedRequest& request : server_.requests()) {
    if (request.target.find(":streamGenerateContent") != std::string::npos) bodies.push_back(request.body);
  }
  return bodies;
}

std::string GeminiModelStandIn::TurnAnswer(const std::string& request_body, const std::string& project_directory) {
  boost::system::error_code error;
  json::value body = json::parse(request_body, error);
  // Past this check, contents must be an array whose last entry holds an array of objects under
  // "parts"; the Boost.JSON accessors throw otherwise.
  if (error || !body.is_object() || !body.as_object().contains("contents")) return TextEvent("ok", true);
  const json::array& contents = body.at("contents").as_array();
  if (contents.empty()) return TextEvent("ok", true);
  std::string text;
  for (const json::value& part : contents.back().at("parts").as_array()) {
    const json::object& fields = part.as_object();
    // Any tool result ends the turn at once, whichever tool ran and whatever text accompanies it.
    // Without one, the last text part wins.
    if (fields.contains("functionResponse")) return TextEvent("written", true);
    if (const json::value* found = fields.if_contains("text"); found != nullptr && found->is_string()) {
      text = std::string(found->as_string());
    }
  }
  if (text.starts_with("stream:")) {
    std::string_view rest = std::string_view(text).substr(7);
    std::string events;
    while (true) {
      const size_t bar = rest.find('|');
      // For "A|B", the first pass sends "A" with last false; the second finds no bar, so substr
      // takes all of "B" and last is true. A trailing bar yields an empty closing chunk.
      events += TextEvent(rest.substr(0, bar), bar == std::string_view::npos);
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    return events;
  }
  if (text.starts_with("write:")) {
    const std::string spec = text.substr(6);
    // Splitting at the first equals sign lets the content contain more: "a.txt=x=y" gives the name
    // "a.txt" and content "x=y". With none, the whole spec is the name and the content is empty.
    const size_t equals = spec.find('=');
    const std::string name = spec.substr(0, equals);
    const std::string content = equals == std::string::npos ? "" : spec.substr(equals + 1);
    json::object call{{"name", "write_file"},
                      {"args", json::object{{"file_path", project_directory + "/" + name}, {"content", content}}}};
    return Event(json::array{json::object{{"functionCall", std::move(call)}}}, true);
  }
  if (text.starts_with("shell:")) {
    json::object call{{"name", "run_shell_command"}, {"args", json::object{{"command", text.substr(6)}}}};
    return Event(json::array{json::object{{"functionCall", std::move(call)}}}, true);
  }
  return TextEvent("ok", true);
}

}  // namespace drav::testing_support
