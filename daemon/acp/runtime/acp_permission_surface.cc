/*
 * Settles a tool permission by racing a local prompt against the server, then maps the winning
 * answer to a decision the agent's options can carry. RequestAsync registers the prompt, starts
 * one task per side and sleeps on a shared race object that remembers the first finisher.
 * Whichever side wins, the other is closed and the outcome is logged before the decision is
 * returned. Requests that cannot be shown locally skip the race and go straight to the server. A
 * separate policy at the end decides whether a launch may carry a permission preset.
 */
#include "daemon/acp/runtime/acp_permission_surface.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/base/round_trip_time.h"
#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/control/decision_records.h"
#include "core/control/permission_pending.h"
#include "core/fs/secure_random.h"
#include "daemon/acp/acp_permission_presets.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSurfaceServerSource = "server";

// The two legs of one prompt. Shared with the server leg's task, which may
// outlive the request after a local answer.
struct SurfaceRace {
  explicit SurfaceRace(asio::any_io_executor executor) : finished(std::move(executor)) {}
  Event finished;
  enum class Winner { kNone, kServer, kLocal } winner = Winner::kNone;
  std::optional<Result<AcpInteractionDecision>> server;
  std::optional<std::string> server_request_id;

  void Finish(Winner who) {
    // Only the first finisher is kept. If the local leg finishes after the server leg but before
    // the waiter resumes, the winner stays kServer.
    if (winner == Winner::kNone) winner = who;
    finished.Set();
  }
};

PermissionDecision SurfaceVerdict(std::string behavior) { return PermissionDecision{.behavior = std::move(behavior)}; }

// Races the server's answer against the local prompt's: each leg finishes
// the race, and the server's request id, once known, correlates the local
// prompt with it.
void StartLegs(asio::any_io_executor executor, std::shared_ptr<IAcpPermissionServer> server,
               std::shared_ptr<IPermissionPromptBroker> broker, const std::string& local_id,
               const AcpInteractionRequest& request, Completion<PermissionSettlement> local, CancelToken token,
               std::shared_ptr<SurfaceRace> race) {
  // The id may come at any time while the server leg waits. If the local answer arrives first,
  // server_request_id is still empty and ResolveServer has nothing to address.
  auto on_request_id = [race, broker, local_id](const std::string& server_request_id) {
    race->server_request_id = server_request_id;
    broker->TryCorrelate(local_id, server_request_id);
  };
  Spawn(executor, "ACP permission server leg",
        [](std::shared_ptr<IAcpPermissionServer> server, AcpInteractionRequest request,
           std::function<void(const std::string&)> on_request_id, CancelToken token,
           std::shared_ptr<SurfaceRace> race) -> asio::awaitable<void> {
          Result<AcpInteractionDecision> answer =
              co_await server->RequestAsync(std::move(request), std::move(on_request_id), token);
          // Stored before the race is finished, because the waiter dereferences it as soon as it
          // sees kServer.
          race->server = std::move(answer);
          race->Finish(SurfaceRace::Winner::kServer);
        }(std::move(server), request, on_request_id, token, race));
  Spawn(executor, "ACP permission local leg",
        [](Completion<PermissionSettlement> local, CancelToken token,
           std::shared_ptr<SurfaceRace> race) -> asio::awaitable<void> {
          // A wait ended by the token has no value and does not finish the race, so after a cancel
          // it is the server leg's return that wakes RequestAsync.
          if ((co_await local.Wait(token)).has_value()) race->Finish(SurfaceRace::Winner::kLocal);
        }(std::move(local), token, race));
}

}  // namespace

AcpPermissionSurface::AcpPermissionSurface(Options options, const Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

asio::awaitable<Result<AcpInteractionDecision>> AcpPermissionRoute::RequestInteractionAsync(
    AcpInteractionRequest request, CancelToken cancel) {
  if (request.kind != "permission") co_return co_await inner_->RequestInteractionAsync(std::move(request), cancel);
  co_return co_await surface_->RequestAsync(std::move(request), cancel);
}

bool AcpPermissionSurface::HasSingleAddressableOption(const std::vector<AcpInteractionOption>& options,
                                                      std::string_view kind) {
  const AcpInteractionOption* only = nullptr;
  for (const AcpInteractionOption& option : options) {
    if (option.kind != kind) continue;
    if (only != nullptr) return false;
    only = &option;
  }
  if (only == nullptr) return false;
  // An empty id counts as blank too, since all_of is true for an empty range.
  const bool blank = std::all_of(only->option_id.begin(), only->option_id.end(),
                                 [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  if (blank) return false;
  // Counts across all kinds, not just the requested one. If an allow_once option and a reject_once
  // option both have the id "a", the count is 2 and the result is false, because the id alone
  // could not tell them apart.
  return std::count_if(options.begin(), options.end(),
                       [&](const AcpInteractionOption& option) { return option.option_id == only->option_id; }) == 1;
}

// The first option of each group wins. Given allow_always and allow_once, the result is
// allow_once, or allow_always when prefer_always is set. Given allow_always alone and no
// preference, the result is null, which MapSettlement turns into a denial.
const AcpInteractionOption* AcpPermissionSurface::PickAllow(const std::vector<AcpInteractionOption>& options,
                                                            bool prefer_always) {
  const AcpInteractionOption* once = nullptr;
  const AcpInteractionOption* always = nullptr;
  const AcpInteractionOption* other = nullptr;
  for (const AcpInteractionOption& option : options) {
    if (option.kind == "allow_once") {
      if (once == nullptr) once = &option;
    } else if (option.kind == "allow_always") {
      // This branch must stay ahead of the prefix test below, which would otherwise file a lasting
      // grant under other and let a one-time approval pick it.
      if (always == nullptr) always = &option;
    } else if (!option.kind || option.kind->starts_with("allow")) {
      if (other == nullptr) other = &option;
    }
  }
  if (prefer_always && always != nullptr) return always;
  return once != nullptr ? once : other;
}

bool AcpPermissionSurface::IsAffirmative(const std::optional<std::string>& outcome) {
  // Exact matches only, unlike the prefix test in PickAllow: "allow_session" or a missing outcome
  // is not affirmative, so SettleServerAnswer settles the prompt as a denial.
  return outcome == "allow" || outcome == "allow_once" || outcome == "allow_always" || outcome == "answered";
}

bool AcpPermissionSurface::AsksToRemember(const PermissionSettlement& settlement) {
  const std::optional<json::JsonElement>& value = settlement.decision.apply_permissions;
  // An absent value means a one-time approval.
  return value && value->text() == "true";
}

AcpInteractionDecision AcpPermissionSurface::MapSettlement(const PermissionSettlement& settlement,
                                                           const std::vector<AcpInteractionOption>& options) {
  if (settlement.outcome == "allow") {
    if (const AcpInteractionOption* chosen = PickAllow(options, AsksToRemember(settlement))) {
      // The option's own kind becomes the outcome. An option with id "y" and no kind gives outcome
      // "allow" with selected id "y".
      return AcpInteractionDecision{.outcome = chosen->kind.value_or("allow"),
                                    .selected_option_id = chosen->option_id,
                                    .selected_option_label = chosen->label};
    }
  }
  // Reached for every outcome other than "allow", and for an "allow" that no option can carry out.
  return AcpInteractionDecision{.outcome = "deny"};
}

std::optional<PermissionPendingDto> AcpPermissionSurface::BuildPending(const std::string& request_id,
                                                                       const AcpInteractionRequest& request) const {
  std::optional<PermissionPendingDto> pending = BuildPermissionPending(PendingPromptFields{
      .request_id = request_id,
      .agent_id = request.agent_id,
      .session_id = request.acp_session_id,
      .vendor = options_.vendor,
      .tool_name = request.tool_name.value_or(""),
      .tool_input = request.tool_input,
      .suggestions = std::nullopt,
      .requested_at = FormatRoundTripUtc(clock_.UtcNow()),
      .tool_use_id = request.tool_call_id,
  });
  // No record means no local prompt: RequestAsync then leaves the decision to the server.
  if (!pending) return std::nullopt;
  static const std::vector<AcpInteractionOption> kNoOptions;
  // Both arms are lvalues, so this refers to the request's own vector or to the static empty one
  // without a copy. With no options both flags below come out false.
  const std::vector<AcpInteractionOption>& options = request.options ? *request.options : kNoOptions;
  pending->supports_allow_once = HasSingleAddressableOption(options, "allow_once");
  pending->supports_allow_always = HasSingleAddressableOption(options, "allow_always");
  return pending;
}

void AcpPermissionSurface::Record(const AcpInteractionRequest& request, std::string outcome,
                                  std::string source) const {
  options_.log->Record(PermissionDecisionRecord{.decided_at = FormatRoundTripUtc(clock_.UtcNow()),
                                                .agent_id = request.agent_id,
                                                .session_id = request.acp_session_id,
                                                .vendor = options_.vendor,
                                                .tool_name = request.tool_name.value_or(""),
                                                .outcome = std::move(outcome),
                                                .source = std::move(source)});
}

asio::awaitable<void> AcpPermissionSurface::ResolveServer(const PermissionSettlement& settlement,
                                                          const AcpInteractionRequest& request,
                                                          const AcpInteractionDecision& decision,
                                                          const std::optional<std::string>& server_request_id) const {
  // In either case nothing is sent here; the caller's cancel of the linked source afterwards ends
  // the server leg instead.
  if (settlement.outcome == "withdrawn" || !server_request_id) co_return;
  // The local answer stands whatever the server says.
  try {
    (void)co_await options_.server->ResolveAsync(request.acp_session_id, *server_request_id, decision);
  } catch (const std::exception&) {
  }
}

Result<AcpInteractionDecision> AcpPermissionSurface::SettleServerAnswer(IPermissionPromptBroker& broker,
                                                                        const std::string& local_id,
                                                                        const AcpInteractionRequest& request,
                                                                        Result<AcpInteractionDecision> answer,
                                                                        CancelSource& linked) const {
  // A failed server lane closes the prompt and is logged as a denial, yet the caller receives the
  // error itself rather than a "deny" decision.
  if (!answer) {
    broker.TrySettle(local_id, SurfaceVerdict("deny"), "deny", std::string(kSurfaceServerSource));
    linked.Cancel();
    Record(request, "deny", std::string(kSurfaceServerSource));
    return answer.error();
  }
  // The verdict is only for the prompt and the log. An answer of "allow_once" settles and records
  // "allow", while the returned decision keeps "allow_once" and its selected option.
  const std::string verdict = IsAffirmative(answer->outcome) ? "allow" : "deny";
  broker.TrySettle(local_id, SurfaceVerdict(verdict), verdict, std::string(kSurfaceServerSource));
  linked.Cancel();
  Record(request, verdict, std::string(kSurfaceServerSource));
  return answer;
}

asio::awaitable<Result<AcpInteractionDecision>> AcpPermissionSurface::RequestAsync(AcpInteractionRequest request,
                                                                                  CancelToken cancel) {
  if (request.kind != "permission") co_return co_await options_.server->RequestAsync(std::move(request), {}, cancel);
  // The prompt needs an id before the server has issued one; the server's id is tied to it later
  // through TryCorrelate.
  const std::string local_id = RandomHex(32);
  std::optional<PermissionPendingDto> pending = BuildPending(local_id, request);
  // This path and the one above pass no id callback and write nothing to the decision log.
  if (!pending) co_return co_await options_.server->RequestAsync(std::move(request), {}, cancel);

  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Cancelling the linked source stops both legs without touching the caller's token, so the check
  // after the wait still tells a caller's cancel from a finished race.
  CancelSource linked = CancelSource::LinkedTo(cancel);
  auto race = std::make_shared<SurfaceRace>(executor);
  std::shared_ptr<IPermissionPromptBroker> broker = options_.broker;

  // Registered before the legs start, so the prompt already exists when the server leg tries to
  // correlate or settle it. If registration fails, the server is never asked.
  Result<Completion<PermissionSettlement>> registered = broker->Register(std::move(*pending), std::nullopt);
  if (!registered) co_return registered.error();
  const Completion<PermissionSettlement> local = *registered;

  StartLegs(executor, options_.server, broker, local_id, request, local, linked.Token(), race);

  co_await race->finished.Wait();

  // Tested before the winner, because a cancel also ends the server leg, whose error would
  // otherwise be settled and logged as a denial. A local answer that is already in is not
  // withdrawn.
  if (cancel.IsCancelled() && !local.IsDone()) {
    // The agent's request ended unanswered (the agent stopped or gave it
    // up): nobody denied it, the prompt is withdrawn.
    broker->TrySettle(local_id, PermissionSettlements::PlainDeny(), "withdrawn", "agent_gone");
    linked.Cancel();
    Record(request, "withdrawn", "agent_gone");
    co_return Error::Cancelled();
  }
  if (race->winner == SurfaceRace::Winner::kServer) {
    co_return SettleServerAnswer(*broker, local_id, request, std::move(*race->server), linked);
  }

  // The local leg finishes the race only once a value is there, so the completion can be read
  // without waiting.
  const PermissionSettlement settlement = local.Peek()->value();
  static const std::vector<AcpInteractionOption> kNoOptions;
  const AcpInteractionDecision decision = MapSettlement(settlement, request.options ? *request.options : kNoOptions);
  // Comes before the cancel below: the other way round, the server's wait would end as cancelled
  // instead of with this decision.
  co_await ResolveServer(settlement, request, decision, race->server_request_id);
  // Ends the server leg if it still runs: a withdrawn prompt's wait, given
  // up, is settled on the server as cancelled; a told server's wait has
  // ended already. The leg's result is dropped by its task.
  linked.Cancel();
  Record(request, settlement.outcome, settlement.source);
  co_return decision;
}

// The checks run in order of vendor, launch kind, borrowed checkout and preset name, and the first
// that fails supplies the text. A launch without a preset passes whatever its other fields hold.
std::optional<std::string> AcpPermissionPresetPolicy::RejectionReason(const LaunchAgentCommand& command) {
  if (!command.acp_permission_preset) return std::nullopt;
  const std::vector<std::string>& vendors = AcpPermissionPresets::Vendors();
  // A missing vendor is looked up as an empty name and shows as '' in the message.
  const std::string vendor = command.vendor.value_or("");
  if (std::find(vendors.begin(), vendors.end(), vendor) == vendors.end()) {
    return "acp_preset_wrong_vendor: a permission preset was supplied for vendor '" + vendor +
           "' — presets apply only to ACP-hosted agents.";
  }
  switch (command.kind) {
    case LaunchKind::kDefault:
      break;
    case LaunchKind::kReview:
      return std::string("acp_preset_not_overridable: PR-review launches use a fixed containment; preset selection "
                         "applies only to interactive launches.");
    case LaunchKind::kReviewFlow:
      return std::string("acp_preset_not_overridable: review-flow reviewers run under their own containment "
                         "posture, so a permission preset does not apply.");
    // Only kDefault gets past this switch, so a launch kind added later is refused, with its
    // numeric value in the text, until it is given a case.
    default:
      return "acp_preset_not_overridable: launch kind '" + std::to_string(static_cast<int>(command.kind)) +
             "' is not an interactive launch; preset selection applies only to interactive launches.";
  }
  if (command.borrowed) {
    return std::string("acp_preset_not_overridable: a borrowed launch runs in the requester's real checkout, so a "
                       "permission preset does not apply.");
  }
  if (AcpPermissionPresets::IsKnown(command.acp_permission_preset)) return std::nullopt;
  std::string known;
  for (const std::string& name : AcpPermissionPresets::Names()) {
    // The separator goes in front of every name but the first, so names x and y read "x, y".
    if (!known.empty()) known += ", ";
    known += name;
  }
  return "acp_preset_invalid: unknown preset '" + *command.acp_permission_preset + "'. Valid values: " + known + ".";
}

}  // namespace drav
