/*
 * Drives a Muse host through its opening exchange and publishes one outcome through `ready_`.
 * RunAsync runs StepsAsync, which checks the host's schema and then starts or resumes the session;
 * ApplySession turns the answer into the stored descriptor. Failures leave by two paths: a
 * returned error is wrapped by RunAsync in a general message with the error kept as its cause,
 * while a wrong schema or session id sets the signal directly with its own text. State is stored
 * before the signal is set, so a resumed waiter finds it in place.
 */
#include "daemon/vendors/muse/muse_session_handshake.h"

#include <utility>

#include "core/json/element_access.h"
#include "daemon/acp/runtime/acp_activity.h"
#include "daemon/vendors/muse/muse_msp_requests.h"
#include "daemon/vendors/muse/muse_turn_state.h"

namespace drav {

namespace asio = boost::asio;
using json::JsonElement;

namespace {

// The refusal's own text: "initialize was refused", "the session was refused".
Error MuseRefused(std::string_view what, std::string_view error) {
  return Error::Make(ErrorReason::kInvalidOperation,
                     "Muse: " + std::string(what) + " was refused: " + std::string(error));
}

// A missing parent, a missing member and a member of another kind all give none, so callers can
// chain lookups and test once at the end.
std::optional<JsonElement> MuseObjectMember(const std::optional<JsonElement>& parent, std::string_view name) {
  if (!parent) return std::nullopt;
  std::optional<JsonElement> member = json::MemberOf(*parent, name);
  if (!member || member->kind() != JsonElement::Kind::kObject) return std::nullopt;
  return member;
}

}  // namespace

MuseSessionHandshake::MuseSessionHandshake(asio::any_io_executor executor, MuseMspRequests& requests,
                                           MuseTurnState& turns, IAcpActivity& activity,
                                           const MuseSessionSettings& settings, const Clock& clock, Logger logger)
    : executor_(std::move(executor)),
      requests_(requests),
      turns_(turns),
      activity_(activity),
      settings_(settings),
      clock_(clock),
      logger_(std::move(logger)),
      ready_(executor_) {}

// The host's id takes over once ApplySession has stored the descriptor. It can differ from the
// minted one in notation, or altogether on a resume.
std::string MuseSessionHandshake::LaunchSessionId() const {
  return session_ ? session_->session_id : settings_.plan.minted_session_id;
}

void MuseSessionHandshake::FaultIfUnresolved(std::string message, std::optional<Error> cause) {
  if (ready_.IsDone()) return;
  logger_.Log(kLogNotReady, message, cause ? cause->message : std::string());
  // Stored ahead of the signal, and only past the check above, so the cause belongs to the failure
  // that was published.
  cause_ = std::move(cause);
  ready_.TrySet(Error::Make(ErrorReason::kInvalidOperation, std::move(message)));
}

asio::awaitable<void> MuseSessionHandshake::RunAsync() {
  Result<void> done = co_await StepsAsync();
  // Success here does not mean ready: the schema and session id refusals also return without an
  // error, having set the signal themselves.
  if (!done) {
    FaultIfUnresolved("Muse: the hosted session's handshake failed (agentId=" + settings_.agent_id + ").",
                      done.error());
  }
}

asio::awaitable<Result<void>> MuseSessionHandshake::StepsAsync() {
  // Started once and shared by both requests and the write between them. With a 30s deadline, for
  // example, an initialize that takes 20s leaves 10s for the rest.
  const MuseRequestBudget budget = requests_.Budget();
  const std::string version = settings_.client_version;
  Result<MuseMspFrame> initialized = co_await requests_.RequestAsync(
      [version](int64_t id) -> Result<std::string> { return MuseMsp::Initialize(id, version); }, std::nullopt, nullptr,
      budget);
  if (!initialized) co_return initialized.error();
  // A refusal comes back as a successful result that carries an error object, so it needs its own
  // test after the one for a failed request.
  if (std::optional<std::string> error = MuseMspReplies::ErrorMessage(*initialized)) {
    co_return MuseRefused("initialize", *error);
  }
  const std::optional<JsonElement>& result = initialized->result;
  const std::optional<JsonElement> schema = MuseObjectMember(result, "schema");
  const std::optional<JsonElement> version_element = schema ? json::MemberOf(*schema, "version") : std::nullopt;
  const std::optional<int64_t> schema_version = version_element ? json::Int64Of(*version_element) : std::nullopt;
  // An empty optional compares unequal to 1, so a missing or non-integer version is refused like a
  // wrong one. The message then names what was found: version 2 gives "2", a non-integer gives the
  // element's text, no version gives "none".
  if (schema_version != 1) {
    const std::string named = schema_version    ? std::to_string(*schema_version)
                              : version_element ? std::string(version_element->text())
                                                : std::string("none");
    FaultIfUnresolved("muse_schema_version_unsupported: host schema version " + named + ", this daemon speaks 1",
                      std::nullopt);
    co_return Result<void>();
  }
  MuseHostHandshake handshake;
  handshake.schema_version = 1;
  // A version of 1 can only have been read through `schema`, and that through `result`, so both
  // hold a value and can be dereferenced from here on.
  handshake.fingerprint = json::StringMemberOf(*schema, "fingerprint");
  handshake.granted_capabilities = MuseMspReplies::Capabilities(*result);
  handshake.sandbox_availability = json::StringMemberOf(*result, "sandboxAvailability");
  logger_.Log(kLogFingerprint, handshake.fingerprint.value_or("none"), settings_.agent_id);
  handshake_ = std::move(handshake);

  // This line gets no answer, so only a failed write stops the sequence here. The session request
  // goes out after it.
  if (Result<void> wrote = co_await requests_.WriteAsync(MuseMsp::Initialized(), budget); !wrote) {
    co_return wrote.error();
  }
  Result<MuseMspFrame> started = co_await requests_.RequestAsync(
      [this](int64_t id) -> Result<std::string> { return BuildSessionRequest(id); }, std::nullopt, nullptr, budget);
  if (!started) co_return started.error();
  if (std::optional<std::string> error = MuseMspReplies::ErrorMessage(*started)) {
    co_return MuseRefused("the session", *error);
  }
  Result<bool> applied = ApplySession(*started);
  if (!applied) co_return applied.error();
  co_return Result<void>();
}

std::string MuseSessionHandshake::BuildSessionRequest(int64_t id) const {
  const MuseLaunchPlan& plan = settings_.plan;
  // A resume sends only the session to reopen; the workspace, model, permission profile, approval
  // mode and MCP servers go out on a start alone.
  if (plan.resume_session_id) return MuseMsp::SessionResume(id, MuseMsp::NewId(clock_), *plan.resume_session_id);
  std::optional<std::string_view> model;
  if (settings_.model) model = *settings_.model;
  return MuseMsp::SessionStart(id, MuseMsp::NewId(clock_), plan.minted_session_id, settings_.workspace_root, model,
                               plan.permission_profile, plan.approval_mode, plan.mcp_servers);
}

Result<bool> MuseSessionHandshake::ApplySession(const MuseMspFrame& answer) {
  const std::optional<JsonElement> session = MuseObjectMember(answer.result, "session");
  const std::optional<std::string> session_id = session ? json::StringMemberOf(*session, "sessionId") : std::nullopt;
  const std::optional<std::string> path = session ? json::StringMemberOf(*session, "path") : std::nullopt;
  // Empty strings count as missing, so a stored descriptor has both an id and a log path.
  if (!session_id || session_id->empty() || !path || path->empty()) {
    return Error::Make(ErrorReason::kInvalidOperation, "Muse: the session answer carried no session id or log path.");
  }
  const MuseLaunchPlan& plan = settings_.plan;
  // Only a started session is held to the minted id; a resume accepts the id the host answers
  // with. StepsAsync treats the false returned here as finished, which keeps RunAsync from
  // wrapping the refusal a second time.
  if (!plan.resume_session_id && !MuseMspReplies::SameSessionId(*session_id, plan.minted_session_id)) {
    FaultIfUnresolved("muse_session_id_mismatch: the host started session " + *session_id + ", not the minted " +
                          plan.minted_session_id,
                      std::nullopt);
    return false;
  }
  MuseSessionDescriptor descriptor;
  descriptor.session_id = *session_id;
  descriptor.log_path = *path;
  descriptor.model_id = json::StringMemberOf(*session, "modelId");
  // Without a root in the answer, the configured one stands; a missing model id stays none.
  descriptor.workspace_root = json::StringMemberOf(*session, "workspaceRoot").value_or(settings_.workspace_root);
  session_ = std::move(descriptor);
  const std::optional<std::string> active = json::StringMemberOf(*session, "activeTurnId");
  // The session may already have a turn in progress. Recording it before the signal lets the first
  // input steer into that turn instead of starting another.
  if (active && !active->empty()) turns_.SetRunningTurn(*active);
  activity_.SetLaunchStage("session_created");
  // Comes last because MuseTurnInput waits on this signal and then reads the session and the
  // running turn.
  ready_.TrySet(Done{});
  return true;
}

}  // namespace drav
