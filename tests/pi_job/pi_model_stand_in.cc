/*
 * Turns a chat completions request into a complete event stream built from the request body alone,
 * so no state is carried between turns. The constructor's handler passes a matching POST to
 * Answer, which parses the body, picks the text to echo with LastUserText and frames the pieces
 * with Chunk. ModelsJson and SettingsJson produce the client's side from the same kProvider and
 * kModel constants, so the default chosen in one names the entry declared in the other. ModelsJson
 * also carries the server's port, so it needs a constructed object, while SettingsJson is static.
 */
#include "tests/pi_job/pi_model_stand_in.h"

#include <string_view>

#include <boost/json.hpp>

namespace drav::testing_support {

namespace {

namespace json = boost::json;

std::string Chunk(json::object choice, json::object usage = {}) {
  json::object chunk{{"id", "chatcmpl-stand-in"},
                     {"object", "chat.completion.chunk"},
                     {"created", 1767000000},
                     {"model", PiModelStandIn::kModel},
                     {"choices", json::array{std::move(choice)}}};
  // Left out when empty, so of the chunks Answer builds only the closing one reports usage.
  if (!usage.empty()) chunk["usage"] = std::move(usage);
  // The blank line ends the server-sent event; without it a client would run this chunk into the
  // next.
  return "data: " + json::serialize(chunk) + "\n\n";
}

// The text of the last message the person wrote: a string, or the text
// parts of an array.
std::string LastUserText(const json::value& body) {
  std::string text;
  const json::value* messages = body.is_object() ? body.as_object().if_contains("messages") : nullptr;
  if (messages == nullptr || !messages->is_array()) return text;
  for (const json::value& message : messages->as_array()) {
    if (!message.is_object() || message.as_object().if_contains("role") == nullptr || message.at("role") != "user") {
      continue;
    }
    const json::value* content = message.as_object().if_contains("content");
    if (content == nullptr) continue;
    // A later user message replaces an earlier one even if it holds no text: "a" followed by an
    // image-only array gives "".
    text.clear();
    if (content->is_string()) {
      text = content->as_string();
      continue;
    }
    if (!content->is_array()) continue;
    for (const json::value& part : content->as_array()) {
      const json::value* part_text = part.is_object() ? part.as_object().if_contains("text") : nullptr;
      if (part_text != nullptr && part_text->is_string()) text += part_text->as_string();
    }
  }
  return text;
}

}  // namespace

PiModelStandIn::PiModelStandIn()
    : server_([](const drav::testing::ReceivedRequest& request) {
        drav::testing::TestResponse response;
        // Matching the end of the target leaves the /v1 prefix unchecked, but a query string after
        // the path would get the 404.
        if (request.method == "POST" && request.target.ends_with("/chat/completions")) {
          response.headers = {{"Content-Type", "text/event-stream"}};
          response.body = Answer(request.body);
        } else {
          response.status = 404;
          response.headers = {{"Content-Type", "application/json"}};
          response.body = R"({"error":{"message":"not in the stand-in"}})";
        }
        return response;
      }) {}

std::string PiModelStandIn::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/v1"; }

std::string PiModelStandIn::ModelsJson() const {
  const json::object provider{{"baseUrl", BaseUrl()},
                              {"api", "openai-completions"},
                              {"apiKey", "dummy"},
                              {"compat", {{"supportsDeveloperRole", false}, {"supportsReasoningEffort", false}}},
                              {"models", json::array{json::object{{"id", kModel}}}}};
  return json::serialize(json::object{{"providers", {{kProvider, provider}}}});
}

std::string PiModelStandIn::SettingsJson() {
  return json::serialize(json::object{{"defaultProvider", kProvider}, {"defaultModel", kModel}});
}

std::string PiModelStandIn::Answer(const std::string& request_body) {
  boost::system::error_code error;
  const json::value body = json::parse(request_body, error);
  // A body that is not JSON is echoed as empty text, and the turn still finishes normally.
  const std::string said = error ? std::string() : LastUserText(body);
  std::string events =
      Chunk({{"index", 0}, {"delta", {{"role", "assistant"}, {"content", "You said: "}}}, {"finish_reason", nullptr}});
  events += Chunk({{"index", 0}, {"delta", {{"content", said}}}, {"finish_reason", nullptr}});
  events += Chunk({{"index", 0}, {"delta", json::object{}}, {"finish_reason", "stop"}},
                  {{"prompt_tokens", 10}, {"completion_tokens", 4}, {"total_tokens", 14}});
  return events + "data: [DONE]\n\n";
}

}  // namespace drav::testing_support
