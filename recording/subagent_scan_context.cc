#include "recording/subagent_scan_context.h"

#include "core/http/retry.h"
#include "core/recording/subagent_hook_payloads.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<Result<bool>> SubagentScanContext::PostSubagentStartAsync(std::string session_id, std::string agent_id,
                                                                          std::string agent_type,
                                                                          std::string transcript_path,
                                                                          std::optional<std::string> spawn_call_id,
                                                                          CancelToken cancel) const {
  const HttpClient client = http.ForBackground();
  std::optional<std::string_view> call;
  if (spawn_call_id) call = *spawn_call_id;
  std::string body = SubagentHookPayloads::Start(session_id, agent_id, agent_type, transcript_path, call, false);
  Result<HttpResponse> response = co_await PostWithRetryAsync(client, url + "/hooks/subagent-start", std::move(body),
                                                              time, std::nullopt, cancel, true, {}, kJsonContentType);
  if (!response) co_return response.error();
  co_return IsSuccessStatus(response->status);
}

}  // namespace drav
