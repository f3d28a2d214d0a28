#pragma once

// A loopback stand-in for an OpenAI-compatible chat completions API, enough
// for the Pi coding agent to run whole turns offline when its models.json
// names it as a custom provider. Every call is POST /v1/chat/completions,
// answered as server-sent events: the text "You said: " and the person's
// last message, in two chunks, then the end of the turn with its usage.

#include <string>
#include <vector>

#include "tests/support/http_test_server.h"

namespace drav::testing_support {

class PiModelStandIn {
 public:
  static constexpr char kProvider[] = "drav-stand-in";
  static constexpr char kModel[] = "stand-in-model";

  PiModelStandIn();

  // The provider's baseUrl for Pi's models.json.
  std::string BaseUrl() const;
  // The models.json and settings.json of a Pi home that uses the stand-in.
  std::string ModelsJson() const;
  static std::string SettingsJson();
  size_t RequestCount() const { return server_.requests().size(); }

  // The streamed answer to one request body.
  static std::string Answer(const std::string& request_body);

 private:
  drav::testing::HttpTestServer server_;
};

}  // namespace drav::testing_support
