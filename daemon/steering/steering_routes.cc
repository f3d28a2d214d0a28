#include "daemon/steering/steering_routes.h"

#include <algorithm>
#include <array>

#include "core/base/guid_text.h"
#include "core/json/codec.h"
#include "daemon/steering/claude/mod_agent_ids.h"

DRAV_JSON_INSTANTIATE(drav::SteeringAttachRequest)
DRAV_JSON_INSTANTIATE(drav::SteeringNextRequest)
DRAV_JSON_INSTANTIATE(drav::SteeringLinkRequest)
DRAV_JSON_INSTANTIATE(drav::SteeringUndeliveredRequest)
DRAV_JSON_INSTANTIATE(drav::SteeringDetachRequest)
DRAV_JSON_INSTANTIATE(drav::SteeringAttachReply)
DRAV_JSON_INSTANTIATE(drav::SteeringNextReply)

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 5> kPaths = {"/attach", "/next", "/link", "/undelivered", "/detach"};

const SteeringHttpResponse& Ok() {
  static const SteeringHttpResponse ok{.status = 200, .body = "{}", .written = nullptr};
  return ok;
}
const SteeringHttpResponse& Invalid() {
  static const SteeringHttpResponse invalid = SteeringHttpResponse::Error(400, "invalid_request");
  return invalid;
}
const SteeringHttpResponse& NotSaved() {
  static const SteeringHttpResponse not_saved = SteeringHttpResponse::Error(503, "not_saved");
  return not_saved;
}

// The body as the route's record; none for an empty body, one that is not
// JSON or one that does not fit the record. The literal null reads as an
// empty record, which every route refuses for its missing agent or session.
template <class T>
std::optional<T> Read(const SteeringHttpRequest& request) {
  Result<T> record = json::Read<T>(request.body);
  if (!record) return std::nullopt;
  return std::move(*record);
}

SteeringHttpResponse Json(const auto& record) {
  Result<std::string> text = json::Write(record);
  // The replies hold strings, numbers and booleans only.
  return {.status = 200, .body = text ? std::move(*text) : std::string("{}"), .written = nullptr};
}

bool IsAgentId(const std::optional<std::string>& text) { return text && ModAgentIds::IsAgentId(*text); }
bool IsOptionalProcessKey(const std::optional<std::string>& text) {
  return !text || SteeringRoutes::IsProcessKey(*text);
}
std::optional<json::Guid> NonZeroGuid(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::optional<json::Guid> guid = SteeringRoutes::ParseGuid(*text);
  if (!guid || *guid == json::Guid{}) return std::nullopt;
  return guid;
}

// Tells the registry that a hand-over's answer has left the daemon.
class HandoverWrittenNotice final : public ISteeringAnswerWritten {
 public:
  HandoverWrittenNotice(std::weak_ptr<ModAttachments> attachments, json::Guid dispatch_id)
      : attachments_(std::move(attachments)), dispatch_id_(dispatch_id) {}
  void Written() override {
    if (auto attachments = attachments_.lock()) attachments->HandoverWritten(dispatch_id_);
  }

 private:
  std::weak_ptr<ModAttachments> attachments_;
  json::Guid dispatch_id_;
};

}  // namespace

bool SteeringRoutes::IsProcessKey(std::string_view text) {
  return !text.empty() && text.size() <= 256 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool SteeringRoutes::IsReason(std::string_view text) {
  return !text.empty() && text.size() <= 100 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
         });
}

std::optional<json::Guid> SteeringRoutes::ParseGuid(std::string_view text) {
  std::optional<std::string> digits = GuidDigits(text);
  if (!digits) return std::nullopt;
  return json::Guid::Parse(HyphenatedGuid(*digits));
}

bool SteeringRoutes::Has(std::string_view path) const {
  return std::find(kPaths.begin(), kPaths.end(), path) != kPaths.end();
}

asio::awaitable<Result<SteeringHttpResponse>> SteeringRoutes::HandleAsync(SteeringHttpRequest request,
                                                                            CancelToken cancel) {
  if (request.path == "/attach") co_return co_await AttachAsync(request, std::move(cancel));
  if (request.path == "/next") co_return co_await NextAsync(request);
  if (request.path == "/link") co_return co_await LinkAsync(request);
  if (request.path == "/undelivered") co_return co_await UndeliveredAsync(request);
  if (request.path == "/detach") co_return co_await DetachAsync(request);
  co_return SteeringHttpResponse::Error(404, "not_found");
}

asio::awaitable<SteeringHttpResponse> SteeringRoutes::AttachAsync(const SteeringHttpRequest& request,
                                                                   CancelToken cancel) {
  std::optional<SteeringAttachRequest> body = Read<SteeringAttachRequest>(request);
  if (!body || !body->session_id || !ParseGuid(*body->session_id) || !body->process_key ||
      !IsProcessKey(*body->process_key) || (body->replaces_agent_id && !IsAgentId(body->replaces_agent_id))) {
    co_return Invalid();
  }
  SteeringAttachReply reply = co_await attachments_.AttachAsync(*body->session_id, *body->process_key,
                                                                body->replaces_agent_id, std::move(cancel));
  co_return Json(reply);
}

asio::awaitable<SteeringHttpResponse> SteeringRoutes::NextAsync(const SteeringHttpRequest& request) {
  std::optional<SteeringNextRequest> body = Read<SteeringNextRequest>(request);
  std::optional<json::Guid> outstanding;
  if (body && body->outstanding) outstanding = ParseGuid(*body->outstanding);
  if (!body || !IsAgentId(body->agent_id) || !body->process_key || !IsProcessKey(*body->process_key) ||
      (body->outstanding && !outstanding)) {
    co_return Invalid();
  }
  std::optional<std::string> held;
  if (outstanding) held = outstanding->ToString();
  std::optional<SteeringNextReply> reply =
      co_await attachments_.Handovers().NextAsync(*body->agent_id, *body->process_key, body->idle, std::move(held));
  if (!reply) co_return SteeringHttpResponse{.status = 204, .body = {}, .written = nullptr};
  SteeringHttpResponse answer = Json(*reply);
  // A hand-over, or the end of the attachment it found, reaches the plug-in
  // whatever became of the socket meanwhile.
  answer.outlives_binding = true;
  if (reply->dispatch_id) {
    if (std::optional<json::Guid> dispatch = ParseGuid(*reply->dispatch_id)) {
      answer.written = std::make_shared<HandoverWrittenNotice>(attachments_.weak_from_this(), *dispatch);
    }
  }
  co_return answer;
}

asio::awaitable<SteeringHttpResponse> SteeringRoutes::LinkAsync(const SteeringHttpRequest& request) {
  std::optional<SteeringLinkRequest> body = Read<SteeringLinkRequest>(request);
  std::optional<json::Guid> dispatch;
  std::optional<json::Guid> row;
  if (body) {
    dispatch = NonZeroGuid(body->dispatch_id);
    row = NonZeroGuid(body->row_uuid);
  }
  if (!body || !IsAgentId(body->agent_id) || !dispatch || !body->session_id || !ParseGuid(*body->session_id) ||
      !row || !IsOptionalProcessKey(body->process_key)) {
    co_return Invalid();
  }
  const bool kept =
      co_await attachments_.Handovers().Link(*body->agent_id, body->process_key, *dispatch, *body->session_id, *row);
  co_return kept ? Ok() : NotSaved();
}

asio::awaitable<SteeringHttpResponse> SteeringRoutes::UndeliveredAsync(const SteeringHttpRequest& request) {
  std::optional<SteeringUndeliveredRequest> body = Read<SteeringUndeliveredRequest>(request);
  std::optional<json::Guid> dispatch;
  if (body) dispatch = NonZeroGuid(body->dispatch_id);
  if (!body || !IsAgentId(body->agent_id) || !dispatch || !body->outcome ||
      (*body->outcome != "rejected" && *body->outcome != "unconfirmed") || !body->reason || !IsReason(*body->reason) ||
      !IsOptionalProcessKey(body->process_key)) {
    co_return Invalid();
  }
  const bool kept = co_await attachments_.Handovers().Undelivered(*body->agent_id, body->process_key, *dispatch,
                                                      *body->outcome == "rejected", *body->reason);
  co_return kept ? Ok() : NotSaved();
}

asio::awaitable<SteeringHttpResponse> SteeringRoutes::DetachAsync(const SteeringHttpRequest& request) {
  std::optional<SteeringDetachRequest> body = Read<SteeringDetachRequest>(request);
  if (!body || !IsAgentId(body->agent_id) || !IsOptionalProcessKey(body->process_key)) co_return Invalid();
  co_await attachments_.DetachAsync(*body->agent_id, body->process_key);
  co_return Ok();
}

}  // namespace drav
