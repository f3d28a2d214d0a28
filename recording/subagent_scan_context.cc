#include "recording/subagent_scan_context.h"

#include "core/http/retry.h"
#include "core/recording/subagent_hook_payloads.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<bool> SubagentScanContext::PostSubagentStartAsync(std::string session_id, std::string agent_id,
                                                                  std::string agent_type, std::string transcript_path,
                                                                  CancelToken cancel) const {
  const HttpClient client = http.ForBackground();
  std::string body =
      SubagentHookPayloads::Start(session_id, agent_id, agent_type, transcript_path, std::nullopt, false);
  Result<HttpResponse> response = co_await PostWithRetryAsync(client, url + "/hooks/subagent-start", std::move(body),
                                                              time, std::nullopt, cancel, true, {}, kJsonContentType);
  const bool accepted = response && IsSuccessStatus(response->status);
  co_return accepted;
}

}  // namespace drav
