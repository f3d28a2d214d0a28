/*
 * Sorts a hook's request path into a route and a vendor, checks the JSON body that came with it,
 * and passes what it reports to IPermissionHooks for the agent it belongs to. ParseHookPath comes
 * first, AcceptsVendor then tells whether the vendor may use the route, and HandleAsync does the
 * rest. A fault in the body ends in 400 before the receiver is called; a failed attribution is
 * dropped silently. The session-start route alone waits, polling for an agent that is not linked
 * yet.
 */
#include "daemon/permissions/hook_lifecycle_routes.h"

#include <array>
#include <utility>

#include "core/control/permission_messages.h"
#include "core/json/element_access.h"
#include "daemon/permissions/hook_vendor_rules.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr int kTaken = 204;
constexpr int kMalformed = 400;

struct SuffixOf {
  std::string_view suffix;
  HookRoute route;
};

// Each suffix starts with its slash, so a path such as "/claude/xsubagent" matches none of them.
constexpr std::array<SuffixOf, 5> kSuffixes{{
    {"/input-wait", HookRoute::kInputWait},
    {"/session-start", HookRoute::kSessionStart},
    {"/tool-settled", HookRoute::kToolSettled},
    {"/subagent", HookRoute::kSubagent},
    {"/permission-request", HookRoute::kPermissionRequest},
}};

// A text member; another JSON kind counts as absent.
std::optional<std::string> TextMember(const json::JsonObject& body, std::string_view name) {
  const json::JsonElement* value = body.Find(name);
  return value == nullptr ? std::nullopt : json::StringOf(*value);
}

std::optional<bool> BoolMember(const json::JsonObject& body, std::string_view name) {
  const json::JsonElement* value = body.Find(name);
  return value == nullptr ? std::nullopt : json::BoolOf(*value);
}

std::optional<int64_t> WholeMember(const json::JsonObject& body, std::string_view name) {
  const json::JsonElement* value = body.Find(name);
  return value == nullptr ? std::nullopt : json::Int64Of(*value);
}

// A scope id ("tool_use_id", "subagent_id"): absent, or a non-empty text of
// at most 128 bytes. False when present and not such a text.
bool TryScope(const json::JsonObject& body, std::string_view name, std::optional<std::string>& out) {
  const json::JsonElement* value = body.Find(name);
  if (value == nullptr) return true;
  std::optional<std::string> text = json::StringOf(*value);
  if (!text || text->empty() || text->size() > HookLifecycleRoutes::kMaxScopeBytes) return false;
  out = std::move(text);
  return true;
}

int64_t UnixMillis(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// A settled tool's notice; none when a scope is malformed. A name or input
// over its bound is left out.
std::optional<ToolSettledNotice> ReadToolSettledNotice(const json::JsonObject& body, const std::string& session) {
  ToolSettledNotice notice{.session_id = session};
  if (!TryScope(body, "tool_use_id", notice.tool_use_id) || !TryScope(body, "subagent_id", notice.subagent_id)) {
    return std::nullopt;
  }
  const std::optional<std::string> name = TextMember(body, "tool_name");
  // The input is read only under a usable name: without one, or with one over 512 bytes,
  // tool_input is left out too, however small it is.
  if (name && !name->empty() && name->size() <= HookLifecycleRoutes::kMaxToolNameBytes) {
    notice.tool_name = *name;
    const json::JsonElement* input = body.Find("tool_input");
    if (input != nullptr && input->text().size() <= HookLifecycleRoutes::kMaxToolInputBytes) {
      notice.tool_input = std::string(input->text());
    }
  }
  const std::optional<int64_t> sent_at = WholeMember(body, "sent_at");
  // A missing, zero or negative time leaves sent_at at its default.
  if (sent_at && *sent_at >= 1) {
    notice.sent_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(*sent_at));
  }
  return notice;
}

}  // namespace

std::optional<HookPath> ParseHookPath(std::string_view rest) {
  // "claude/input-wait" becomes "/claude/input-wait" (18 bytes); the suffix has 11, so the vendor
  // is the 18 - 11 - 1 = 6 bytes from index 1, "claude". The slash put in front lets a bare
  // "input-wait" match as well, with an empty vendor.
  const std::string path = "/" + std::string(rest);
  for (const SuffixOf& s : kSuffixes) {
    if (!std::string_view(path).ends_with(s.suffix)) continue;
    // The vendor is what lies between the token and the route.
    std::string vendor = path.size() > s.suffix.size() ? path.substr(1, path.size() - s.suffix.size() - 1) : "";
    return HookPath{s.route, std::move(vendor)};
  }
  return std::nullopt;
}

// A vendor without rules is turned away on every route; one with rules only on the subagent route,
// when its subagent_hooks is off.
bool HookLifecycleRoutes::AcceptsVendor(HookRoute route, std::string_view vendor) {
  const std::optional<HookVendorRules> rules = HookVendorRules::For(vendor);
  return rules && (route != HookRoute::kSubagent || rules->subagent_hooks);
}

// An asio awaitable starts running when it is awaited, so the bytes behind `text` must still exist
// then.
asio::awaitable<int> HookLifecycleRoutes::HandleAsync(HookRoute route, std::string_view text,
                                                     std::optional<std::string> token_agent, CancelToken cancel) {
  Result<json::JsonObject> parsed = json::ParseObject(text);
  if (!parsed) co_return kMalformed;
  const json::JsonObject& body = *parsed;
  const std::optional<std::string> session = PermissionWire::Canonical(TextMember(body, "session_id"));
  if (!session) co_return kMalformed;
  const PermissionAttribution attribution{
      .agent_id = TextMember(body, "agent_id"), .session_id = session, .cwd = TextMember(body, "cwd")};

  switch (route) {
    case HookRoute::kInputWait: {
      const std::optional<bool> waiting = BoolMember(body, "waiting");
      if (!waiting) co_return kMalformed;
      // A missing, non-text or empty subagent id gives the receiver false.
      const std::optional<std::string> subagent = TextMember(body, "subagent_id");
      if (std::optional<AttributedAgent> agent = AttributeUnder(hooks_, attribution, token_agent)) {
        hooks_.OnInputWait(agent->agent_id, *waiting, subagent && !subagent->empty());
      }
      co_return kTaken;
    }
    case HookRoute::kSessionStart: {
      // The hook may fire before the orchestrator linked the session to
      // its agent.
      std::optional<AttributedAgent> agent = AttributeUnder(hooks_, attribution, token_agent);
      const Clock::SteadyTime began = clock_.SteadyNow();
      // With a 2 s window and 50 ms between tries this makes about 40 further lookups at most. The
      // steady clock keeps wall-clock changes out of the count. When Wait answers false the loop
      // ends without an agent.
      while (!agent && clock_.SteadyNow() - began < kSessionStartWindow) {
        if (!co_await clock_.Wait(kSessionStartRetry, cancel)) break;
        agent = AttributeUnder(hooks_, attribution, token_agent);
      }
      if (agent) hooks_.OnSessionStart(agent->agent_id);
      co_return kTaken;
    }
    case HookRoute::kSubagent: {
      std::optional<std::string> subagent;
      // TryScope lets an absent member pass, so the second test is what makes the id mandatory
      // here.
      if (!TryScope(body, "subagent_id", subagent) || !subagent) co_return kMalformed;
      const std::optional<bool> live = BoolMember(body, "live");
      if (!live) co_return kMalformed;
      // A body without a whole-number sent_at gets the daemon's current time in Unix milliseconds.
      const int64_t sent_at = WholeMember(body, "sent_at").value_or(UnixMillis(clock_.UtcNow()));
      if (std::optional<AttributedAgent> agent = AttributeUnder(hooks_, attribution, token_agent)) {
        hooks_.OnSubagent(agent->agent_id, *subagent, *live, sent_at);
      }
      co_return kTaken;
    }
    case HookRoute::kToolSettled: {
      const std::optional<ToolSettledNotice> notice = ReadToolSettledNotice(body, *session);
      if (!notice) co_return kMalformed;
      if (std::optional<AttributedAgent> agent = AttributeUnder(hooks_, attribution, token_agent)) {
        hooks_.OnToolSettled(agent->agent_id, *notice);
      }
      co_return kTaken;
    }
    // A permission request is no lifecycle notification; one that gets here is answered 400.
    case HookRoute::kPermissionRequest:
      break;
  }
  co_return kMalformed;
}

}  // namespace drav
