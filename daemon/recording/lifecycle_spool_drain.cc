#include "daemon/recording/lifecycle_spool_drain.h"

#include <memory>
#include <utility>

#include "core/contracts/vendor_facts.h"
#include "core/harness/disabled_sessions.h"
#include "core/harness/vendor_tables/unlabelled_records.h"
#include "core/http/retry.h"
#include "core/json/element_access.h"
#include "core/recording/spool_drain_lease.h"
#include "core/recording/unanswered_posts.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// A string member of a JSON text; none when the text is no object or the
// member no string.
std::optional<std::string> StringMemberOfText(std::string_view text, std::string_view name) {
  Result<json::JsonElement> element = json::ParseElement(text, json::VendorInputOptions());
  if (!element) return std::nullopt;
  return json::StringMemberOf(*element, name);
}

constexpr LogMessage kLogNeedsImport{201150, LogLevel::kWarning, "LogNeedsImport",
                                     "Part of a session's transcript was not sent; to send it, run: drav import "
                                     "--session {SessionId}"};
constexpr LogMessage kLogRouteRefused{201151, LogLevel::kWarning, "LogSpooledRouteRefused",
                                      "A spooled hook entry of session {SessionId} names the route {Route}, which is "
                                      "no hook route; dropping it"};
constexpr LogMessage kLogEndedMarkerUnwritten{
    201154, LogLevel::kWarning, "LogEndedMarkerUnwritten",
    "The end of session {Session} was delivered but could not be marked: {Reason}"};

bool IsRouteChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

struct LifecycleSpoolDrain::Pass {
  HttpClient client;
  std::unique_ptr<SpooledTranscriptRoutes> routes;
  Clock::SteadyTime started;
  std::chrono::nanoseconds budget;
  CancelToken cancel;
  const Clock& clock;

  bool OutOfTime() const { return cancel.IsCancelled() || clock.SteadyNow() - started >= budget; }
};

LifecycleSpoolDrain::LifecycleSpoolDrain(ConfigRoot root, std::string server_url, const HookSpool& hooks,
                                         const TranscriptSpool& transcripts, const Clock& clock,
                                         const ICursorSessionMarkers& cursor, IHookPostWatch& watch,
                                         IWhatsDoneGenerator& whats_done, const LineCaptureDecider& capture,
                                         const TranscriptRoots& roots, Logger logger)
    : root_(std::move(root)),
      server_url_(std::move(server_url)),
      hooks_(hooks),
      transcripts_(transcripts),
      clock_(clock),
      cursor_(cursor),
      watch_(watch),
      whats_done_(whats_done),
      capture_(capture),
      roots_(roots),
      logger_(std::move(logger)) {}

std::vector<std::string> LifecycleSpoolDrain::OrderedSessions(const HookSpool& hooks,
                                                              const TranscriptSpool& transcripts,
                                                              const std::optional<std::string>& first_session) {
  std::vector<std::string> ordered;
  auto add = [&ordered](const std::string& id) {
    if (std::find(ordered.begin(), ordered.end(), id) == ordered.end()) ordered.push_back(id);
  };
  if (first_session) add(*first_session);
  for (const std::string& id : hooks.SessionIdsWithBacklog()) add(id);
  for (const std::string& id : transcripts.SessionIdsWithBacklog()) add(id);
  return ordered;
}

std::string LifecycleSpoolDrain::VendorOf(std::string_view route) {
  const size_t slash = route.find('/');
  return std::string(slash == std::string_view::npos ? UnlabelledRecordsVendorId() : route.substr(slash + 1));
}

std::optional<TranscriptBatch> LifecycleSpoolDrain::Spooled(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  JsonLines<TranscriptBatch> read = ReadTranscriptBatchLines(text);
  if (read.records.size() != 1 || !read.failures.empty()) return std::nullopt;
  return std::move(read.records.front());
}

bool LifecycleSpoolDrain::IsPlainRoute(std::string_view route) {
  const size_t slash = route.find('/');
  auto plain = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), IsRouteChar);
  };
  if (slash == std::string_view::npos) return plain(route);
  return plain(route.substr(0, slash)) && plain(route.substr(slash + 1));
}

asio::awaitable<void> LifecycleSpoolDrain::RunAsync(HttpClient client, std::optional<std::string> first_session,
                                                    std::chrono::nanoseconds budget, CancelToken cancel) {
  std::optional<SpoolDrainLease> lease = SpoolDrainLease::TryTake(hooks_.Partition().directory);
  if (!lease) co_return;  // another drain runs
  Pass pass{client, nullptr, clock_.SteadyNow(), budget, cancel, clock_};
  pass.routes = std::make_unique<SpooledTranscriptRoutes>(
      client, server_url_, std::chrono::duration_cast<std::chrono::milliseconds>(budget / 2), clock_, capture_, roots_);
  hooks_.AdoptLegacyFiles();
  transcripts_.AdoptLegacyFiles();
  for (const std::string& session_id : OrderedSessions(hooks_, transcripts_, first_session)) {
    if (pass.OutOfTime()) break;
    co_await DrainSessionAsync(pass, session_id);
  }
}

asio::awaitable<void> LifecycleSpoolDrain::DrainSessionAsync(Pass& pass, const std::string& session_id) {
  if (DisabledSessions::IsDisabledByPerson(session_id, root_)) {
    hooks_.Discard(session_id);
    transcripts_.Discard(session_id);
    co_return;
  }
  auto stop = [&pass] { return pass.OutOfTime(); };
  auto post = [this, &pass, session_id](std::string route, std::string body) {
    return HookPostAsync(pass, session_id, std::move(route), std::move(body));
  };
  const bool settled =
      co_await hooks_.SettleEarlierRunsAsync(session_id, &HookSpool::NewOrderedTempName, post, stop, pass.cancel);
  if (!settled) co_return;
  if (hooks_.Markers().IsMarkedEnded(session_id)) {
    // Its end went out earlier: what is left of its transcript is not posted,
    // but its loss is reported, once.
    if (transcripts_.HasBacklog(session_id) && reported_ended_.insert(session_id).second) {
      transcripts_.MarkNeedsImport(session_id, "transcript spooled after the session ended");
    }
    ReportNeedsImport(session_id);
    co_return;
  }
  (void)co_await hooks_.DrainRoutesAsync(session_id, false, post, stop, pass.cancel);
  if (pass.OutOfTime()) co_return;
  co_await transcripts_.DrainAsync(
      session_id,
      [this, &pass, session_id](std::string line) { return TranscriptPostAsync(pass, session_id, std::move(line)); },
      stop, pass.cancel);
  if (transcripts_.HasBacklog(session_id)) co_return;  // the end waits for the transcript
  ReportNeedsImport(session_id);
  if (pass.OutOfTime()) co_return;
  auto last_end = std::make_shared<std::optional<std::string>>();
  auto remembering = [this, &pass, session_id, last_end](std::string route,
                                                         std::string body) -> asio::awaitable<DrainOutcome> {
    std::string kept = body;
    const DrainOutcome outcome = co_await HookPostAsync(pass, session_id, std::move(route), std::move(body));
    if (outcome != DrainOutcome::kTransientStop) *last_end = std::move(kept);
    co_return outcome;
  };
  const int passed = co_await hooks_.DrainRoutesAsync(session_id, true, remembering, stop, pass.cancel);
  if (passed == 0) co_return;
  const Result<void> marked = hooks_.Markers().MarkEnded(
      session_id, *last_end ? std::optional<std::string_view>(**last_end) : std::optional<std::string_view>());
  // Without its marker the session is not taken as ended: a later pass
  // posts what is spooled for it still, and a new run needs no lifting.
  if (!marked) logger_.Log(kLogEndedMarkerUnwritten, session_id, marked.error().message);
}

void LifecycleSpoolDrain::ReportNeedsImport(const std::string& session_id) {
  transcripts_.ReportNeedsImport(session_id,
                                 [this](std::string_view id) { logger_.Log(kLogNeedsImport, std::string(id)); });
}

asio::awaitable<DrainOutcome> LifecycleSpoolDrain::HookPostAsync(Pass& pass, std::string session_id, std::string route,
                                                                 std::string body) {
  if (DisabledSessions::IsDisabledByPerson(session_id, root_)) co_return DrainOutcome::kDrop;
  if (!IsPlainRoute(route)) {
    logger_.Log(kLogRouteRefused, session_id, route);
    co_return DrainOutcome::kDrop;
  }
  co_return co_await UnansweredPosts::TrackAsync(
      hooks_.Partition().directory, session_id, [this, &pass, route, body]() -> asio::awaitable<Result<DrainOutcome>> {
        if (watch_.HeldForWatcher(route, body)) co_return DrainOutcome::kTransientStop;
        Result<DrainOutcome> outcome = co_await PostOnceAsync(pass.client, route, body, pass.cancel);
        if (outcome && !watch_.NoteOutcome(route, body, *outcome)) co_return DrainOutcome::kTransientStop;
        co_return outcome;
      });
}

asio::awaitable<DrainOutcome> LifecycleSpoolDrain::TranscriptPostAsync(Pass& pass, std::string session_id,
                                                                       std::string line) {
  if (DisabledSessions::IsDisabledByPerson(session_id, root_)) co_return DrainOutcome::kDrop;
  co_return co_await UnansweredPosts::TrackAsync(
      hooks_.Partition().directory, session_id,
      [this, &pass, line = std::move(line)]() { return PostTranscriptAsync(pass, line); });
}

asio::awaitable<Result<DrainOutcome>> LifecycleSpoolDrain::PostOnceAsync(const HttpClient& client, std::string route,
                                                                         std::string body, CancelToken cancel) {
  std::string request_body = body;
  Result<HttpResponse> response = co_await drav::PostOnceAsync(
      client, server_url_ + "/hooks/" + route, std::move(request_body), clock_, kPostTimeout, cancel, kJsonContentType);
  if (!response) {
    if (!UnansweredPosts::Sent(response.error())) co_return DrainOutcome::kTransientStop;
    co_return response.error();
  }
  if (IsSuccessStatus(response->status)) {
    if (HookSpool::IsTerminalRoute(route)) {
      Result<json::JsonElement> reply = json::ParseElement(response->body);
      std::optional<json::JsonElement> asked =
          reply ? json::MemberOf(*reply, "generate_whats_done") : std::optional<json::JsonElement>();
      std::optional<std::string> id = StringMemberOfText(body, "session_id");
      if (asked && json::BoolOf(*asked) == true && id) whats_done_.Start(*id, VendorOf(route));
    }
    co_return DrainOutcome::kDelivered;
  }
  co_return HookSpool::IsRetryable(response->status) ? DrainOutcome::kTransientStop : DrainOutcome::kDrop;
}

asio::awaitable<Result<DrainOutcome>> LifecycleSpoolDrain::PostTranscriptAsync(Pass& pass, std::string line) {
  // One read of the line serves the cursor check, the route and the post;
  // a line that is no batch is looked into only for its two members.
  std::optional<TranscriptBatch> batch = Spooled(line);
  const std::optional<std::string> vendor = batch ? batch->vendor : StringMemberOfText(line, "vendor");
  const std::optional<std::string> session_id =
      batch ? std::optional<std::string>(batch->session_id) : StringMemberOfText(line, "session_id");
  if (vendor && HostedVendorTraits::Of(*vendor).spool_barrier && session_id) {
    if (cursor_.IsQuarantined(*session_id)) co_return DrainOutcome::kDrop;
    if (cursor_.BarrierPending(*session_id, clock_.UtcNow())) {
      co_return DrainOutcome::kTransientStop;
    }
  }
  if (!batch) co_return co_await PostOnceAsync(pass.client, "transcript", std::move(line), pass.cancel);
  Result<std::shared_ptr<CanonicalRoute>> route = co_await pass.routes->ForAsync(*batch, pass.cancel);
  if (!route) co_return DrainOutcome::kTransientStop;
  Result<HttpResponse> response = co_await TranscriptPost::SendOnceAsync(
      pass.client, server_url_, *batch, std::move(line), route->get(), clock_, kPostTimeout, pass.cancel);
  if (!response) {
    if (!UnansweredPosts::Sent(response.error())) co_return DrainOutcome::kTransientStop;
    co_return response.error();
  }
  if (IsSuccessStatus(response->status)) co_return DrainOutcome::kDelivered;
  co_return HookSpool::IsRetryable(response->status) ? DrainOutcome::kTransientStop : DrainOutcome::kDrop;
}

}  // namespace drav
