/*
 * Collects the child conversations named in drained lines and posts a link for each to the server.
 * ListAsync keeps them in `met_` across scans, and a child leaves the list only when a later
 * scan's `done` set holds its key, so one whose post failed can be offered again.
 */
#include "recording/antigravity/antigravity_subagent_links.h"

#include <algorithm>
#include <utility>

#include "core/base/guid_text.h"
#include "core/http/retry.h"
#include "core/json/writer.h"
#include "recording/recorder_log.h"
#include "transcripts/antigravity/antigravity_subagents.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<Result<std::vector<FoundSubagent>>> AntigravitySubagentLister::ListAsync(SubagentScanInput input,
                                                                                         CancelToken) {
  std::erase_if(met_, [&](const FoundSubagent& child) { return input.done.contains(child.key); });
  for (const std::string& line : input.drained_lines) {
    std::vector<std::string> ids = AntigravitySubagents::ChildConversationIdsFromLine(line);
    if (ids.empty() && AntigravitySubagents::TryReadInvokeContent(line)) {
      context_.log.Log(recorder_log::kLogAntigravityChildMissing);
    }
    for (std::string& id : ids) {
      // The key is the GUID's digits, or the id as written when it isn't a GUID, so two spellings
      // of one GUID make one entry.
      std::string key = GuidDigits(id).value_or(id);
      // Searching `met_` also catches a child named twice in this batch; `done` catches one that
      // was erased above and is named again.
      const bool known = input.done.contains(key) ||
                         std::any_of(met_.begin(), met_.end(), [&](const FoundSubagent& c) { return c.key == key; });
      if (!known) met_.push_back(FoundSubagent{.key = std::move(key), .agent_id = std::move(id)});
    }
  }
  // Returns a copy, as `met_` must survive for the next scan.
  co_return met_;
}

asio::awaitable<Result<bool>> AntigravitySubagentLister::PostStartAsync(const FoundSubagent& subagent,
                                                                        CancelToken cancel) {
  json::Writer body(json::ContextOptions());
  body.BeginObject();
  body.PlainName("hook_event_name");
  body.String("subagent-link");
  body.PlainName("session_id");
  body.String(session_id_);
  body.PlainName("agent_id");
  body.String(subagent.agent_id);
  body.EndObject();
  const HttpClient client = context_.http.ForBackground();
  Result<HttpResponse> response =
      co_await PostWithRetryAsync(client, context_.url + "/hooks/antigravity/subagent-link", std::string(body.text()),
                                  context_.time, std::nullopt, cancel, true, {}, kJsonContentType);
  // No response is an error, while a response with an unsuccessful status is a plain false.
  if (!response) co_return response.error();
  co_return IsSuccessStatus(response->status);
}

}  // namespace drav
