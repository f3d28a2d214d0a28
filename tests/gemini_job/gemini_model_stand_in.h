#pragma once

// A loopback stand-in for the Gemini model API, enough for the Gemini CLI to
// run whole turns offline. It answers the two calls the CLI makes:
//   POST /v1beta/models/<model>:generateContent        (the model router's
//        complexity question; always a low score)
//   POST /v1beta/models/<model>:streamGenerateContent?alt=sse
//        (the turn itself, as server-sent events)
// A turn is scripted by the text of the person's last message:
//   "stream:A|B|C"   three text chunks, "A", "B", "C", then the end of the turn
//   "write:NAME=TEXT" a call of the CLI's write_file tool for NAME in the
//                    project directory, with TEXT as the content; once the
//                    CLI sends the tool's result back, the text "written"
//   "shell:COMMAND"  a call of the CLI's run_shell_command tool running
//                    COMMAND; once its result comes back, the text "written"
// Anything else is answered with the text "ok".

#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_test_server.h"

namespace drav::testing_support {

class GeminiModelStandIn {
 public:
  explicit GeminiModelStandIn(std::string project_directory);

  // The value for GOOGLE_GEMINI_BASE_URL.
  std::string BaseUrl() const;
  // The streamed turn requests received so far (their JSON bodies), oldest
  // first.
  std::vector<std::string> TurnRequests() const;
  std::vector<drav::testing::ReceivedRequest> Requests() const { return server_.requests(); }

  // The answer to one request body of streamGenerateContent.
  static std::string TurnAnswer(const std::string& request_body, const std::string& project_directory);

 private:
  std::string project_directory_;
  drav::testing::HttpTestServer server_;
};

}  // namespace drav::testing_support
