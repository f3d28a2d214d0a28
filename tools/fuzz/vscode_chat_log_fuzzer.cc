// Arbitrary bytes as a VS Code chat-session log through the replay: nothing
// crashes, every request kept has an id and counts of 0 or more, and a
// replay of the same text gives the same view.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/harness/copilot/vscode_chat_session_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto session = drav::VsCodeChatSessionLog::Replay(text, "ab12cd34");
  if (session != drav::VsCodeChatSessionLog::Replay(text, "ab12cd34")) std::abort();
  if (!session) return 0;
  for (const drav::VsCodeChatRequest& request : session->requests) {
    if (request.request_id.empty()) std::abort();
    if (request.completion_tokens && *request.completion_tokens < 0) std::abort();
    if (request.sent_at_ms && *request.sent_at_ms < 0) std::abort();
    if (request.copilot_credits && (!std::isfinite(*request.copilot_credits) || *request.copilot_credits < 0)) {
      std::abort();
    }
    if (request.model && request.model->empty()) std::abort();
  }
  return 0;
}
