/*
 * Finds child conversation ids in transcript lines and posts each one with its parent's session
 * id. ScanAntigravitySubagentLinks binds the context, session and cancel token into a Post
 * callback; ExtractAndPostSubagentLinks decides which ids go through it. What was posted and what
 * must be retried is reached through references in AntigravityLinkState, so it carries over
 * between scans.
 */
#include "recording/antigravity_subagent_links.h"

#include <algorithm>

#include "core/base/guid_text.h"
#include "core/http/retry.h"
#include "core/json/writer.h"
#include "recording/recorder_log.h"
#include "recording/recording_source.h"
#include "transcripts/antigravity/antigravity_subagents.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<void> AntigravitySubagentLinks::ExtractAndPostSubagentLinks(const std::vector<std::string>& lines,
                                                                            AntigravityLinkState links,
                                                                            const Post& post, RecorderLog& log) {
  // A child is known by its GUID's digits, whichever way a line spells it.
  const auto key_of = [](std::string_view id) { return GuidDigits(id).value_or(std::string(id)); };
  // Stored ids keep the spelling they arrived in, so each is reduced to its key for the
  // comparison; a plain set lookup would miss a differently spelled duplicate.
  const auto holds = [&](const auto& ids, const std::string& key) {
    return std::any_of(ids.begin(), ids.end(), [&](std::string_view known) { return key_of(known) == key; });
  };
  // Success moves the id into posted, failure into retries unless its key is already there. An id
  // that fails as a retry and is named again by a line is tried twice in one scan but listed once.
  const auto post_once = [&](std::string id) -> asio::awaitable<void> {
    const std::string key = key_of(id);
    if (holds(links.posted, key)) co_return;
    if (co_await post(id)) {
      links.posted.insert(std::move(id));
    } else if (!holds(links.retries, key)) {
      links.retries.push_back(std::move(id));
    }
  };
  // The exchange empties links.retries before the loop, so post_once can push a failed id back
  // without touching the list being walked.
  for (std::string& id : std::exchange(links.retries, {})) co_await post_once(std::move(id));
  for (const std::string& line : lines) {
    std::vector<std::string> ids = AntigravitySubagents::ChildConversationIdsFromLine(line);
    // An invoke step that can be read but names no child leaves nothing to post or retry, so it is
    // logged.
    if (ids.empty() && AntigravitySubagents::TryReadInvokeContent(line)) {
      log.Log(recorder_log::kLogAntigravityChildMissing);
    }
    for (std::string& id : ids) co_await post_once(std::move(id));
  }
}

asio::awaitable<bool> AntigravitySubagentLinks::PostAntigravitySubagentLinkAsync(const SubagentScanContext& context,
                                                                                 std::string session_id,
                                                                                 std::string child_id,
                                                                                 CancelToken cancel) {
  json::Writer body(json::ContextOptions());
  body.BeginObject();
  body.PlainName("hook_event_name");
  body.String("subagent-link");
  body.PlainName("session_id");
  body.String(session_id);
  body.PlainName("agent_id");
  body.String(child_id);
  body.EndObject();
  const HttpClient client = context.http.ForBackground();
  Result<HttpResponse> response =
      co_await PostWithRetryAsync(client, context.url + "/hooks/antigravity/subagent-link", std::string(body.text()),
                                  context.time, std::nullopt, cancel, true, {}, kJsonContentType);
  // No response and a non-success status both give false, which makes post_once keep the child for
  // a retry.
  if (!response) {
    context.log.Log(recorder_log::kLogAntigravityLinkFailed, child_id, response.error().message);
    co_return false;
  }
  co_return IsSuccessStatus(response->status);
}

asio::awaitable<void> AntigravitySubagentLinks::ScanAntigravitySubagentLinks(const SubagentScanContext& context,
                                                                             std::string session_id,
                                                                             const std::vector<std::string>& lines,
                                                                             AntigravityLinkState links,
                                                                             CancelToken cancel) {
  // The references captured here stay valid because this coroutine's frame lives until the awaited
  // extraction ends.
  const Post post = [&](std::string child_id) {
    return PostAntigravitySubagentLinkAsync(context, session_id, std::move(child_id), cancel);
  };
  co_await ExtractAndPostSubagentLinks(lines, links, post, context.log);
}

}  // namespace drav
