#include "daemon/host/composition.h"
#include "daemon/eval/eval_context_cache.h"
#include "eval/eval_service.h"

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/pfr/detail/core17_generated.hpp>
#include <gtest/gtest.h>

#include "core/base/shared.h"
#include "core/harness/claude/claude_command_probe.h"
#include "core/http/brindaval_server.h"
#include "core/recording/transcript_journal_sweep.h"
#include "core/resume/resume_ledger.h"
#include "daemon/acp/runtime/acp_runtime_factory.h"
#include "daemon/host/acp_launch_wiring.h"
#include "daemon/host/attachment_fetching.h"
#include "daemon/host/daemon_recorder_wiring.h"
#include "daemon/host/handoff_wiring.h"
#include "daemon/host/headless_prompt_answers.h"
#include "daemon/host/orchestrator_hub_adapter.h"
#include "daemon/host/orchestrator_steering_binding.h"
#include "daemon/host/orchestrator_title_agents.h"
#include "daemon/host/orchestrator_wiring.h"
#include "daemon/host/spool_drain_work.h"
#include "daemon/host/startup_vendors.h"
#include "daemon/hub/repo_matcher.h"
#include "daemon/hub/server_connection.h"
#include "daemon/lifecycle/daemon_status_ipc.h"
#include "daemon/orchestrator/handoff/handoff_probe.h"
#include "daemon/orchestrator/handoff_outcome_store.h"
#include "daemon/orchestrator/in_place/in_place_launch.h"
#include "daemon/orchestrator/launch/launch_dispatch.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"
#include "daemon/orchestrator/launch/output_pump.h"
#include "daemon/orchestrator/local/local_agent_control.h"
#include "daemon/orchestrator/resume/agent_resume_ledger.h"
#include "daemon/orchestrator/resume/boot_resume.h"
#include "daemon/orchestrator/resume/handoff_session_followers.h"
#include "daemon/orchestrator/resume/in_place_resume_probe.h"
#include "daemon/orchestrator/stop/failed_launch_records.h"
#include "daemon/permissions/local_permission_bridge.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"
#include "daemon/steering/mod_attachments.h"
#include "daemon/steering/steering_endpoint.h"
#include "daemon/steering/steering_routes.h"
#include "daemon/steering/steering_switch.h"
#include "daemon/vendors/claude/claude_launcher.h"
#include "eval/evidence_eval_route.h"
#include "eval/judge_tools_command.h"
#include "eval/repo_eval_context_source.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"
#include "transcripts/claude/claude_transcript_events.h"
#include "transcripts/claude/claude_transcript_judge_declarations.h"
#include "transcripts/codex/codex_rollout_events.h"
#include "transcripts/mistral_vibe/mistral_vibe_transcript_events.h"
#include "transcripts/muse/muse_assistant_transcript_events.h"
#include "transcripts/muse/muse_transcript_events.h"
#include "transcripts/transcript_projection.h"

namespace drav {
namespace {

// The PATH refresh the composition's discovery service runs: the real one,
// over the process's own PATH.
Shared<AgentPathEnvironment> TestAgentPath() {
  return MakeShared<AgentPathEnvironment>(MakeShared<ProcessRunner>(), SearchPath::FromProcessEnvironment(),
                                          MakeShared<EnvironmentTable>(std::map<std::string, std::string>{}),
                                          SystemClock());
}

TEST(CompositionTest, ComposedHostStartsAndStopsAndItsPartsFollowTheConfiguration) {
  boost::asio::io_context io;
  // Starting the host makes the daemon's folders: in a scratch folder.
  const testing_support::TempDir root;
  DaemonConfig config;
  config.hub.name = "box";
  config.paths.store = DaemonStore(root / "daemons");
  config.paths.config_root = ConfigRoot(root / "config");
  config.paths.home = UserHome{root / "home"};
  config.hub.server_url = "https://team.example.com/";
  config.start.profiles = ProfileContext{};
  // Start-up resolves the program probe before the composition.
  config.paths.binaries = std::make_shared<const BinaryProbe>(std::vector<std::string>{});
  StopCause stop_cause;
  Result<DaemonComposition> composed =
      ComposeDaemon(io, config, testing_support::TestHarnessRegistry(), TestAgentPath(), stop_cause);
  ASSERT_TRUE(composed) << composed.error().message;
  const DaemonComposition& composition = *composed;
  ServiceHost& host = *composition.host;
  // The Grok Bot watcher starts last and stops first; the boot resume stops
  // before the services it uses.
  const std::vector<std::string> names = host.ServiceNames();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.back(), "GrokBotWatcherService");
  EXPECT_EQ(names[names.size() - 2], "BootResume");
  EXPECT_TRUE(testing_support::AwaitInTest(io, [](ServiceHost& h, AgentOrchestrator& o) -> boost::asio::awaitable<int> {
                co_await h.StartAsync();
                co_await o.DisposeAsync();
                co_await h.StopAsync();
                co_return 0;
              }(host, *composition.orchestration.orchestrator)));
  EXPECT_EQ(composition.control->control_socket->Path(), root / "daemons/box.sock");
  // The HTTP services are registered, and the server description is built
  // from the configuration when first asked for.
  EXPECT_EQ(composition.hub.services->Get<BrindavalServer>()->Url(), "https://team.example.com");
}

// The dynamic type's name of `object`, demangled.
template <typename T>
std::string TypeName(const T& object) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(object).name(), nullptr, nullptr, &status);
  std::string text = status == 0 && name ? name : typeid(object).name();
  std::free(name);
  return text;
}

// A test double, or a null object standing in for a collaborator.
bool IsStandIn(const std::string& type) {
  for (const char* word : {"Fake", "Stub", "Mock", "Test", "::No", "Null", "Placeholder"}) {
    if (type.find(word) != std::string::npos) return true;
  }
  return false;
}

// One part a builder made: where it sits (the builder's name for it, and
// the path of fields that leads there) and its dynamic type ("null" when
// the field is empty).
struct MadePart {
  std::string where;
  std::string type;
  // A part a builder named in its result, not one of a part's own parts.
  bool builder_field = false;
};

template <typename T>
struct IsSmartPointer : std::false_type {};
template <typename T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};
template <typename T>
struct IsShared : std::false_type {};
template <typename T>
struct IsShared<Shared<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsPointerList : std::false_type {};
template <typename T>
struct IsPointerList<std::vector<std::shared_ptr<T>>> : std::true_type {};

// A builder's result that names its parts (daemon/host/made_parts.h).
template <typename T>
concept NamesItsParts = requires {
  T::kMadePartCount;
};
// A class that shows the parts it was composed with.
template <typename T>
concept ShowsItsParts = requires(const T& object) {
  object.Parts();
};

// An aggregate's fields, found without Boost.PFR's field count: for an
// aggregate with a field that has no default (a reference, a Shared<>), PFR
// tries every brace-initialisation up to eight initialisers per byte of the
// struct, which for the composition's parts was millions of template
// instantiations and over 16 GB of compiler memory. Here the count is the
// largest brace-initialisation up to kMaxPartFields, more than any parts
// struct holds, and the fields are tied with PFR's structured bindings.
inline constexpr size_t kMaxPartFields = 100;

struct AnyPartLvalue {
  size_t ignore;
  template <typename U>
  operator U&() const&& {  // NOLINT: converts to any field; only ever named, never called
    std::abort();
  }
};
struct AnyPartRvalue {
  size_t ignore;
  template <typename U>
  operator U() const&& {  // NOLINT: likewise, for a field that is only moved
    std::abort();
  }
};

template <typename T, size_t... I>
constexpr bool BraceInitializableWith(std::index_sequence<I...>) {
  if constexpr (std::is_copy_constructible_v<T>) {
    return requires { T{AnyPartLvalue{I}...}; };
  } else {
    return requires { T{AnyPartRvalue{I}...}; };
  }
}

template <typename T, size_t N = kMaxPartFields>
constexpr size_t PartFieldCount() {
  if constexpr (N == 0) {
    return 0;
  } else if constexpr (BraceInitializableWith<T>(std::make_index_sequence<N>{})) {
    static_assert(N < kMaxPartFields, "a parts struct holds more fields than the walk counts");
    return N;
  } else {
    return PartFieldCount<T, N - 1>();
  }
}

// Calls `visit(field, index)` on each field of the aggregate `value`.
template <typename T, typename Visit>
void ForEachPartField(const T& value, Visit&& visit) {
  constexpr size_t kCount = PartFieldCount<T>();
  if constexpr (kCount > 0) {
    const auto fields = boost::pfr::detail::tie_as_tuple(value, boost::pfr::detail::size_t_<kCount>{});
    [&]<size_t... I>(std::index_sequence<I...>) {
      (visit(boost::pfr::detail::sequence_tuple::get<I>(fields), I), ...);
    }(std::make_index_sequence<kCount>{});
  }
}

// Walks what the builders made: each builder's result by the names it gives
// its parts, each part's own parts where the part shows them (by their
// place in its parts' struct, down through the structs, optionals and
// collaborators held by reference in them), and each pointer list's
// elements.
class PartWalk {
 public:
  explicit PartWalk(std::vector<MadePart>& out) : out_(out) {}

  template <typename T>
  void Walk(const T& value, const std::string& where, bool builder_field) {
    if constexpr (NamesItsParts<T>) {
      // A field added to a builder's result without its name.
      static_assert(T::kMadePartCount == PartFieldCount<T>(), "every part of a builder's result is named");
      value.VisitParts([&](std::string_view name, const auto& field) {
        Walk(field, where.empty() ? std::string(name) : where + "." + std::string(name), true);
      });
    } else if constexpr (IsShared<T>::value) {
      out_.push_back({where, TypeName(*value), builder_field});
      Object(*value, where);
    } else if constexpr (IsSmartPointer<T>::value || std::is_pointer_v<T>) {
      if (!value) {
        out_.push_back({where, "null", builder_field});
        return;
      }
      out_.push_back({where, TypeName(*value), builder_field});
      Object(*value, where);
    } else if constexpr (IsPointerList<T>::value) {
      for (size_t i = 0; i < value.size(); ++i) Walk(value[i], where + "[" + std::to_string(i) + "]", builder_field);
    } else if constexpr (IsOptional<T>::value) {
      if (value) Walk(*value, where, builder_field);
    } else if constexpr (std::is_polymorphic_v<T>) {
      // A collaborator held by reference (or by value) inside a parts
      // struct: its dynamic type, and its own parts where it shows them.
      out_.push_back({where, TypeName(value), builder_field});
      Object(value, where);
    } else if constexpr (std::is_aggregate_v<T> && std::is_class_v<T>) {
      ForEachPartField(value,
                       [&](const auto& field, size_t index) { Walk(field, where + "#" + std::to_string(index), false); });
    }
  }

 private:
  // A part's own parts, once per object.
  template <typename T>
  void Object(const T& object, const std::string& where) {
    if constexpr (ShowsItsParts<T>) {
      if (!seen_.insert(static_cast<const void*>(&object)).second) return;
      Walk(object.Parts(), where, false);
    }
  }

  std::vector<MadePart>& out_;
  std::set<const void*> seen_;
};

// What the builders made, read off their results by the names they give
// their parts (no list of names kept here), with the parts that the
// composed classes show: the orchestrator, the output pump, local control,
// the process recovery's resume plans, the restart coordinator's vendor
// watch and each runtime factory.
std::vector<MadePart> PartsOf(const DaemonComposition& c) {
  std::vector<MadePart> parts;
  PartWalk walk(parts);
  walk.Walk(c, "", true);
  parts.push_back({"process_recovery resume plans", TypeName(c.process_recovery->ResumePlans()), false});
  parts.push_back(
      {"control.restart_coordinator vendor watch", TypeName(c.control->restart_coordinator->VendorWatch()), false});
  for (const auto& factory : c.runtimes.factories) {
    if (const auto* acp = dynamic_cast<const AcpHostedAgentRuntimeFactory*>(factory.get())) {
      walk.Walk(acp->Parts(), std::string(acp->Vendor()), false);
      walk.Walk(acp->Services(), std::string(acp->Vendor()), false);
    } else if (const auto* pty = dynamic_cast<const PtyHostedAgentRuntimeFactory*>(factory.get())) {
      walk.Walk(pty->Parts(), std::string(pty->Vendor()), false);
    }
  }
  return parts;
}

// A null object's type: "No" and a capital after the namespace, or a null
// or placeholder in the name.
bool IsNullObject(const std::string& type) {
  static const std::regex kNull("(^|::)No[A-Z]|Null|Placeholder");
  return std::regex_search(type, kNull);
}

// The null objects the composition still chooses, each with why it stands
// there: the daemon's own choice, or the work not built yet that replaces
// it. No other null object may stand among the parts: the configuration
// asked for the real one.
const std::map<std::string, std::string>& RemainingNullObjects() {
  static const std::map<std::string, std::string> kRemaining = {
      {"drav::NoSnapshotBarrier",
       "the daemon's own choice: its snapshots never pause; the pause points serve only the standalone snapshot path"},
      {"drav::NoVendorInstallWatch",
       "the restart that advertises a newly installed coding-agent program, not built yet: it needs the provider of "
       "the vendors installed now"},
  };
  return kRemaining;
}

class ComposedCollaboratorsTest : public testing_support::ScratchDirTest {
 protected:
  // Composes the daemon for the loopback test server over the temporary
  // root.
  Result<DaemonComposition> Compose() {
    EXPECT_TRUE(server_.Start());
    Configure(config_, server_.base_url());
    return ComposeDaemon(io_, config_, testing_support::TestHarnessRegistry(), TestAgentPath(), stop_cause_);
  }

  // Whether the composed host starts and stops (with its orchestrator)
  // within the test's patience.
  bool StartsAndStops(const DaemonComposition& c) {
    return testing_support::AwaitInTest(io_, [](ServiceHost& h, AgentOrchestrator& o) -> boost::asio::awaitable<int> {
             co_await h.StartAsync();
             co_await o.DisposeAsync();
             co_await h.StopAsync();
             co_return 0;
           }(*c.host, *c.orchestration.orchestrator))
        .has_value();
  }

  test_server::TestHubServer server_;
  StopCause stop_cause_;  // outlives the compositions
  boost::asio::io_context io_;
  DaemonConfig config_;

 private:
  // Configures a daemon for `server_url` over the temporary root.
  void Configure(DaemonConfig& config, const std::string& server_url) const {
    config.hub.name = "composed";
    config.paths.store = DaemonStore((root_ / "daemons").string());
    config.paths.config_root = ConfigRoot((root_ / "config").string());
    config.paths.home = UserHome{(root_ / "home").string()};
    config.hub.server_url = server_url;
    config.start.profiles = ProfileContext{};
    config.programs.claude_path = (root_ / "bin" / "my-claude").string();
    config.paths.binaries = std::make_shared<const BinaryProbe>(std::vector<std::string>{(root_ / "bin").string()});
  }
};

// Composed over a temporary root for the loopback test server, every
// collaborator a launch, the status or local control needs is the real one:
// no test double, and no null object but those the configuration asks for
// or whose subsystem is not built (named below).
TEST_F(ComposedCollaboratorsTest, EveryRequiredCollaboratorIsTheRealOne) {
  Result<DaemonComposition> composed = Compose();
  ASSERT_TRUE(composed) << composed.error().message;
  const DaemonComposition& c = *composed;
  const DaemonConfig& config = config_;

  // The named absence: the vendor CLI watcher that tells newly installed
  // programs. The permission decision log sits in the state directory.
  EXPECT_EQ(TypeName(c.control->restart_coordinator->VendorWatch()), "drav::NoVendorInstallWatch");
  // Borrowed snapshots are not built: no snapshot is waited for.
  EXPECT_EQ(TypeName(*c.worktrees.snapshot_barrier), "drav::NoSnapshotBarrier");
  EXPECT_EQ(c.permissions.permission_log->Path(),
            (std::filesystem::path(config.paths.store->StateDirectory(config.hub.name)) / "permission-decisions.jsonl").string());

  for (const auto& [what, type] : std::initializer_list<std::pair<const char*, std::string>>{
           {"status sources", TypeName(*c.local.status_sources)},
           {"server connection", TypeName(*c.hub.connection)},
           {"registration source", TypeName(*c.hub.registration_source)},
           {"launch pipeline", TypeName(*c.runs.launch_pipeline)},
           {"consent", TypeName(*c.orchestration.orchestrator_consent)},
           {"orchestrator hub", TypeName(*c.orchestration.orchestrator_hub)},
           {"local control", TypeName(*c.local.local_control)}}) {
    EXPECT_FALSE(IsStandIn(type)) << what << " is " << type;
  }
  // Terminal sessions attached for steering are the real registry's, and
  // it is the orchestrator's for re-registration after a reconnect.
  static_assert(std::is_same_v<decltype(c.steering.attachments), Shared<ModAttachments>>, "never empty, by type");
  EXPECT_EQ(TypeName(*c.steering.attachments), "drav::ModAttachments");
  // The connection's registration answers are the orchestrator's: its
  // epoch and active count, not a daemon without agents.
  EXPECT_EQ(c.hub.registration_source->Epoch(), c.orchestration.orchestrator->Epoch());
  EXPECT_TRUE(c.hub.registration_source->ActiveCount().has_value());
  EXPECT_TRUE(c.hub.registration_source->TakeRecoverySnapshot().has_value());
  const auto* pipeline = dynamic_cast<const LaunchPipeline*>(c.runs.launch_pipeline.get());
  ASSERT_NE(pipeline, nullptr);
  // The pipeline's own collaborators, the output pump's and each ACP
  // factory's: all real.
  {
    const LaunchPipelineServices& services = pipeline->Services();
    ASSERT_NE(&*services.reviewer_certification, nullptr);
    ASSERT_NE(&services.termination, nullptr);
    ASSERT_NE(&services.policy_snapshots, nullptr);
    EXPECT_EQ(&services.recorder, &c.recording.recording->ports.get());
    EXPECT_EQ(&services.reviewer_floors, &c.runtimes.reviewer_floors.get());
    ASSERT_NE(&services.acp_transcripts, nullptr);
    ASSERT_NE(&*services.flow_submissions, nullptr);
    EXPECT_EQ(&services.bridge, &c.permissions.permission_bridge.get());
    // The allow-list is the daemon's own configuration.
    EXPECT_EQ(&services.repo_checks.allow_list, &config);
    ASSERT_NE(c.runs.output_pump, nullptr);
    const OutputPumpParts& pump = c.runs.output_pump->Parts();
    ASSERT_NE(&*pump.screen_notes, nullptr);
    ASSERT_NE(&*pump.consent_wedges, nullptr);
    ASSERT_NE(c.recording.recording, nullptr);
    ASSERT_NE(c.recording.recording->warmup, nullptr);
    std::vector<std::tuple<std::string, std::string, std::string>> rows = {
        // The recorder reads a Claude Code session ahead for the policy judge.
        {"judge read-ahead", TypeName(*c.recording.recording->warmup), "drav::ClaudeJudgeRecordingWarmup"},
        {"reviewer certification", TypeName(*services.reviewer_certification),
         "drav::DaemonReviewerCertificationFacts"},
        // Claude Code's certification compares the program installed now.
        {"installed version", TypeName(services.installed_versions->For("claude")), "drav::ClaudeInstalledVersion"},
        {"policy snapshots", TypeName(services.policy_snapshots), "drav::PolicySnapshotProvider"},
        {"recording claims", TypeName(services.recorder), "drav::DaemonRecorderPorts"},
        {"ACP transcripts", TypeName(services.acp_transcripts), "drav::AcpTranscriptBinder"},
        {"flow submissions", TypeName(*services.flow_submissions), "drav::ServerFlowSubmissions"},
        {"screen notes", TypeName(*pump.screen_notes), "drav::ClaudeScreenNotes"},
        // The reason of a session's end is the orchestrator's.
        {"end reasons", TypeName(c.orchestration.orchestrator_hub->EndReasons()), "drav::OrchestratorEndReasons"},
        {"consent wedges", TypeName(*pump.consent_wedges), "drav::ClaudeConsentWedgeWatch"},
        {"Claude Code's policy seam", TypeName(*c.permissions.claude_policy_seam), "drav::ClaudeHostedPolicySeam"},
        {"Codex's policy seam", TypeName(*c.permissions.codex_policy_seam), "drav::CodexPtyPolicySeam"},
        {"judge declarations", TypeName(*c.permissions.claude_judge_declarations),
         "drav::ClaudeTranscriptJudgeDeclarations"},
        {"permission server", TypeName(*c.permissions.permission_server), "drav::HubPermissionRequestServer"},
        {"policy decision events", TypeName(*c.permissions.policy_decision_events), "drav::HubPolicyDecisionEvents"}};
    for (const auto& factory : c.runtimes.factories) {
      const auto* acp = dynamic_cast<const AcpHostedAgentRuntimeFactory*>(factory.get());
      if (acp == nullptr) continue;
      const AcpFactoryServices& services = acp->Services();
      const AcpFactoryParts& parts = acp->Parts();
      const std::string vendor(acp->Vendor());
      // An attended agent's permission prompts meet the hooks' approval policy.
      EXPECT_EQ(&*parts.policy_judge, &*c.permissions.policy_judge) << vendor;
      EXPECT_EQ(&*parts.policy_decisions, &*c.permissions.policy_decision_events) << vendor;
      EXPECT_EQ(&*parts.policy_redactor, &*c.permissions.policy_redactor) << vendor;
      ASSERT_NE(&*parts.policy_judge, nullptr) << vendor;
      // No spawner: the factory starts the vendor's real program.
      EXPECT_EQ(services.spawner, nullptr) << vendor;
      rows.emplace_back(vendor + " runtime", TypeName(*parts.construct_runtime),
                        "drav::AcpRuntimeConstructorOf<drav::AcpHostedRuntime>");
      rows.emplace_back(vendor + " redactor", TypeName(*parts.stderr_redactor), "drav::SecretLineRedactor");
      rows.emplace_back(vendor + " surface monitors", TypeName(*parts.mcp_surface_monitors),
                        "drav::KiroMcpSurfaceMonitors");
    }
    for (const auto& [what, type, expected] : rows) {
      EXPECT_EQ(type, expected) << what;
      EXPECT_FALSE(IsStandIn(type)) << what << " is the stand-in " << type;
    }
    // No other vendor's certification compares an installed version.
    for (const HarnessNameRow& names : kHarnessNameRows) {
      if (names.id == HarnessId::kClaude) continue;
      EXPECT_EQ(TypeName(services.installed_versions->For(names.vendor_id)), "drav::NoInstalledVersion")
          << names.vendor_id;
    }
  }
  // The one policy judge gateway, over the hook lane's server client.
  EXPECT_NE(dynamic_cast<const PolicyJudgeGateway*>(&*c.permissions.policy_judge), nullptr);
  const ICaptureScope* scope = &pipeline->Services().repo_checks.capture_scope;
  ASSERT_NE(scope, nullptr);
  EXPECT_NE(dynamic_cast<const ProfileCaptureScope*>(scope), nullptr) << TypeName(*scope);
  EXPECT_EQ(&pipeline->Services().repo_checks.borrow, c.worktrees.borrow_authorizer.get());
  // Each launch's transcript journal is built, and discarded after a failed
  // launch, under the process's one table of journal paths.
  ASSERT_NE(&*pipeline->Services().journals, nullptr);
  EXPECT_EQ(TypeName(*pipeline->Services().journals), "drav::LaunchJournals");
  // Slash commands: Claude Code's probe runs the configured program, and
  // what it learns goes to the agent table and the server; vendor
  // transcript files link agents to their sessions.
  const auto* probe = dynamic_cast<const ClaudeCommandProbe*>(&pipeline->Services().claude_command_probe.get());
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->Program(), config.programs.claude_path);
  ASSERT_NE(pipeline->CommandReports(), nullptr);
  EXPECT_EQ(TypeName(*pipeline->CommandReports()), "drav::AgentCommandReports");
  EXPECT_EQ(TypeName(*pipeline->SessionIds()), "drav::TranscriptSessionDetection");
  // Launch models reach the server.
  ASSERT_NE(pipeline->ModelReports(), nullptr);
  EXPECT_EQ(TypeName(*pipeline->ModelReports()), "drav::ServerLaunchModelReports");
  // The server's requests: the daemon answers about its own machine and
  // runs headless prompts and evaluations, whose runner is the one the
  // composition holds. The server's commands reach the orchestrator.
  const auto* connection = dynamic_cast<const ServerConnection*>(c.hub.connection.get());
  ASSERT_NE(connection, nullptr);
  const ServerRequestAnswerers& answerers = c.catalogs.request_answerers;
  EXPECT_EQ(TypeName(*answerers.local_sources), "drav::LocalSourceAnswers");
  EXPECT_EQ(TypeName(*answerers.evaluations), "drav::EvalRunner");
  EXPECT_EQ(&answerers.evaluations.get(), &c.evaluations.runner.get());
  EXPECT_EQ(TypeName(*answerers.headless_prompts), "drav::HeadlessPromptAnswers");
  EXPECT_TRUE(connection->HasCompactSubscriber());
  // A settings change re-advertises through the capability refresh.
  EXPECT_EQ(TypeName(c.control->settings_ipc->CapabilityRefresh()), "drav::CapabilityRefreshRequests");
  // Every ACP vendor's runtime advances the agent's activity clock, keeps
  // its pid record across reconnects and relays its interactions to the
  // server; every vendor but Mistral Vibe keeps the models its sessions
  // report.
  size_t acp_factories = 0;
  for (const auto& factory : c.runtimes.factories) {
    const auto* acp = dynamic_cast<const AcpHostedAgentRuntimeFactory*>(factory.get());
    if (acp == nullptr) continue;
    ++acp_factories;
    SCOPED_TRACE(acp->Vendor());
    const AcpFactoryServices& services = acp->Services();
    const AcpFactoryParts& parts = acp->Parts();
    EXPECT_EQ(TypeName(*parts.activity), "drav::AgentClockActivitySource");
    EXPECT_EQ(TypeName(*parts.pid_records), "drav::AcpReconnectPidRecordSource");
    EXPECT_EQ(TypeName(*parts.interactions), "drav::ServerInteractionRoute");
    EXPECT_EQ(TypeName(*parts.journals), "drav::AgentTranscriptJournals");
    // Every ACP agent's permission surface puts its prompts to the daemon's
    // one broker and logs to its one decision log.
    EXPECT_EQ(&*parts.prompts, static_cast<IPermissionPromptBroker*>(&*c.permissions.permission_prompts));
    EXPECT_EQ(&*parts.decisions, static_cast<IPermissionDecisionLog*>(&*c.permissions.permission_log));
    EXPECT_EQ(TypeName(*parts.permission_server), "drav::ServerInteractionRoute");
    // Each launch runs where the pipeline put it, on the daemon's program
    // lookup, behind the reviewer gates over the state directory, with the
    // vendors' own variables.
    EXPECT_EQ(TypeName(*parts.launch.site), "drav::PipelineLaunchSite");
    EXPECT_EQ(TypeName(*parts.launch.programs), "drav::ProbedPrograms");
    EXPECT_EQ(TypeName(*parts.launch.reviewer_gates), "drav::StoredReviewerGates");
    EXPECT_EQ(TypeName(*parts.launch.vendor_environment), "drav::AcpVendorLaunchEnvironment");
    if (acp->Vendor() != "mistral-vibe") {
      ASSERT_NE(services.models, nullptr);
      EXPECT_FALSE(IsStandIn(TypeName(*services.models))) << TypeName(*services.models);
    }
  }
  EXPECT_GT(acp_factories, 0u);
  // Renames reach the server's title hook, and the title resolution holds
  // each one applied.
  EXPECT_EQ(TypeName(c.local.local_control->Titles()), "drav::DisabledSessionTitles");
  EXPECT_EQ(TypeName(dynamic_cast<const DisabledSessionTitles&>(c.local.local_control->Titles()).Inner()),
            "drav::TitleServerPort");
  EXPECT_EQ(TypeName(c.local.local_control->Renames()), "drav::TitleResolveLoop");
  // Typed text goes through the orchestrator's input delivery.
  EXPECT_EQ(TypeName(c.local.local_control->Input()), "drav::OrchestratorOwnerInput");
  // Local control: sizes over the hub's registration calls, handed sources
  // judged against this daemon's profile, server and Claude Code home, and a
  // local spawn that starts Claude Code's configured program and runs the
  // agent as a server launch does; handed sources go to the daemon's
  // recorder; a spawn for an account runs in that account's directory.
  const LocalControlParts& local = c.local.local_control->Parts();
  EXPECT_EQ(&local.hub.get(), &c.runs.registration_hub.get());
  EXPECT_EQ(&local.fence.get(), &c.orchestration.admission_fence.get());
  EXPECT_EQ(&local.ledger_agents.get(), &c.boot.boot_resume.get());
  EXPECT_EQ(TypeName(*local.sources), "drav::HandedSourceChecks");
  EXPECT_EQ(TypeName(*local.spawn.run), "drav::PipelineAgentRun");
  EXPECT_EQ(TypeName(*local.recorder), "drav::DaemonRecorderPorts");
  EXPECT_EQ(TypeName(*local.spawn.accounts), "drav::RegistrySpawnAccounts");
  EXPECT_EQ(TypeName(*local.spawn.account_homes), "drav::AccountVendorHomes");
  EXPECT_EQ(TypeName(*local.spawn.person_text), "drav::PersonRowClassifier");
  // Local spawns and server launches hand their agents the same bridge.
  EXPECT_EQ(TypeName(*local.spawn.bridge), "drav::LocalPermissionBridge");
  EXPECT_EQ(&local.spawn.bridge.get(), &c.permissions.permission_bridge.get());
  // ... and the same approval policy.
  EXPECT_EQ(&local.spawn.policy_snapshots.get(), &c.permissions.policy_snapshots.get());
  EXPECT_EQ(&local.spawn.policy_uploads.get(), &c.orchestration.orchestrator_hub.get());
  EXPECT_EQ(&local.spawn.pty_factory.get(), &c.hub.services->Get<IPtyProcessFactory>().get());
  ASSERT_EQ(local.spawn.vendors.size(), 1u);
  ASSERT_TRUE(local.spawn.vendors.contains("claude"));
  EXPECT_EQ(&local.spawn.vendors.at("claude").launcher.get(), &c.runtimes.claude_launcher.get());
  EXPECT_EQ(local.spawn.vendors.at("claude").program->Program(), config.programs.claude_path);
  // Start-up probes the configured Codex program's version.
  const auto* codex_version = dynamic_cast<const ProbedCodexVersion*>(&c.runtimes.codex_version.get());
  ASSERT_NE(codex_version, nullptr) << TypeName(*c.runtimes.codex_version);
  EXPECT_EQ(codex_version->Program(), config.programs.codex_path);
  // Claude Code runs the configured program.
  ASSERT_FALSE(c.runtimes.factories.empty());
  EXPECT_EQ(c.runtimes.factories.front()->Vendor(), "claude");
  EXPECT_EQ(c.runtimes.factories.front()->CliPath(), config.programs.claude_path);
  // ... in the pipeline's worktree, with the accounts' home variables.
  const auto* claude = dynamic_cast<const PtyHostedAgentRuntimeFactory*>(c.runtimes.factories.front().get());
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(TypeName(*claude->Parts().workspace), "drav::PipelineWorkspace");
  EXPECT_EQ(TypeName(*claude->Parts().reviews), "drav::ReviewLaunchPlans");
  EXPECT_EQ(TypeName(*claude->Parts().account_homes), "drav::AccountVendorHomes");
  // Launches resolve their account against the registry.
  EXPECT_EQ(&c.runs.launch_pipeline->Services().accounts, &c.orchestration.account_chooser.get());
  // The server's launches go through that pipeline, under the daemon's
  // consent gate.
  EXPECT_EQ(&c.runs.launch_dispatch->Parts().pipeline, c.runs.launch_pipeline.get());
  EXPECT_EQ(&c.runs.launch_dispatch->Parts().consent, c.orchestration.orchestrator_consent.get());
  // Typed texts are entered in the input log as the transcript reads them.
  EXPECT_EQ(TypeName(*claude->Parts().person_text), "drav::PersonRowClassifier");

  // The orchestrator's parts: status sends over the hub's report sink,
  // start-up failures redacted and captured, the unlinked-agent warning,
  // resizes through the output pump's mirrors, the profile's sign-in.
  const AgentOrchestratorParts& parts = c.orchestration.orchestrator->Parts();
  for (const auto& [what, type, expected] : std::initializer_list<std::tuple<const char*, std::string, const char*>>{
           {"status send", TypeName(*parts.status_send), "drav::ServerAgentStatusSend"},
           {"failed launches", TypeName(*parts.failed_launches), "drav::StoredFailedLaunches"},
           {"unlinked warning", TypeName(*parts.unlinked_warning), "drav::UnlinkedSessionWarning"},
           {"terminal mirrors", TypeName(*parts.terminal_mirrors), "drav::OutputPumpMirrors"},
           {"sign-in", TypeName(*parts.sign_in), "drav::StoredSignInRefresh"},
           // The agents' traces the resume ledger keeps, and the terminal
           // sessions attached through the steering plug-in.
           {"traces", TypeName(*parts.traces), "drav::LedgerAgentTraces"},
           {"attached sessions", TypeName(*parts.attached_sessions), "drav::ModAttachments"},
           // Admission: the configured limit, the hub's command lane, the
           // account the hub link negotiated; the status report's
           // inventory of the harness registry.
           {"limit", TypeName(*parts.limit), "drav::ConfiguredAgentLimit"},
           {"lanes", TypeName(*parts.lanes), "drav::ServerCommandLanes"},
           {"user", TypeName(c.runs.launch_dispatch->Parts().user), "drav::NegotiatedUserSubject"},
           {"harness inventory", TypeName(*parts.harness_inventory), "drav::RegistryHarnessInventory"},
           // The daemon's one permission prompt broker.
           {"prompts", TypeName(*parts.prompts), "drav::BrokerPromptWithdrawals"},
           // The agents' resume entries, in the main ledger.
           {"resume ledger", TypeName(*parts.resume_ledger), "drav::AgentResumeLedger"},
           // The named absences of subsystems not built yet: the transcript
           // spool and title resolution, the transcript follower and
           // takeovers, the steering journal, borrowed
           // snapshots (worktrees) and the attachment store.
           {"spool drain", TypeName(*parts.spool_drain), "drav::SpoolDrainWork"},
           // A what's-done summary the drain hears of starts the CLI.
           {"spool drain what's done", TypeName(dynamic_cast<const SpoolDrainWork&>(*parts.spool_drain).WhatsDone()),
            "drav::CliHandOff"},
           {"title resolution", TypeName(*parts.title_resolution), "drav::TitleResolveLoop"},
           {"session followers", TypeName(*parts.session_followers), "drav::HandoffSessionFollowers"},
           {"input journal", TypeName(*parts.input_journal), "drav::AgentJournalInput"},
           {"borrowed snapshots", TypeName(*parts.borrowed_snapshots), "drav::RefreshedBorrowedSnapshots"},
           {"attachments", TypeName(*parts.attachments), "drav::DaemonAttachmentFetcher"},
           // Resume in place, and the account registry.
           {"in place", TypeName(c.runs.launch_dispatch->Parts().in_place), "drav::InPlaceLaunch"},
           {"account labels", TypeName(*parts.account_labels), "drav::RegistryAccountLabels"}}) {
    EXPECT_EQ(type, expected) << what;
  }
  const auto* failed = dynamic_cast<const StoredFailedLaunches*>(&parts.failed_launches.get());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Log().Directory(), config.paths.store->StateDirectory(config.hub.name) + "/agents/failed");

  // The vendor projectors are in the registry that the canonical route
  // asks, whatever the case of the vendor key.
  EXPECT_EQ(TranscriptProjection::For("claude"), &ClaudeTranscriptEvents::Instance());
  EXPECT_EQ(TranscriptProjection::For("codex"), &CodexRolloutEvents::Instance());
  EXPECT_EQ(TranscriptProjection::For("Codex"), &CodexRolloutEvents::Instance());
  EXPECT_EQ(TranscriptProjection::For("muse"), &MuseTranscriptEvents::Instance());
  EXPECT_EQ(TranscriptProjection::For("mistral-vibe"), &MistralVibeTranscriptEvents::Instance());
  EXPECT_EQ(TranscriptProjection::For("muse-assistant"), &MuseAssistantTranscriptEvents::Instance());

  // The status shows the orchestrator's (empty) table, the fence's busy
  // flag and the hub link's headless vendors, never null.
  const DaemonStatusDto status = c.local.status_ipc->Build();
  EXPECT_TRUE(status.agents.empty());
  EXPECT_EQ(status.busy, false);
  EXPECT_EQ(status.daemon.headless_vendors, std::vector<std::string>{});

  EXPECT_TRUE(StartsAndStops(c));
}

// Every part the builders made is the real one or a null object named with
// the issue that replaces it; no builder leaves a part of its own empty; and
// every named null object is still chosen (a replaced one leaves the list).
TEST_F(ComposedCollaboratorsTest, EveryPartTheBuildersMadeIsRealOrANamedNullObject) {
  Result<DaemonComposition> composed = Compose();
  ASSERT_TRUE(composed) << composed.error().message;
  const DaemonComposition& c = *composed;

  const std::vector<MadePart> parts = PartsOf(c);
  std::set<std::string> chosen;
  size_t builder_fields = 0;
  for (const MadePart& part : parts) {
    if (part.builder_field) {
      ++builder_fields;
      EXPECT_NE(part.type, "null") << part.where << " was left empty by its builder";
    }
    if (!IsNullObject(part.type)) continue;
    chosen.insert(part.type);
    EXPECT_TRUE(RemainingNullObjects().contains(part.type))
        << part.where << " is the null object " << part.type << " where the real one is built";
  }
  // Every builder's result is read (the walk reaches into each struct).
  EXPECT_GT(builder_fields, 80u);
  for (const auto& [type, why] : RemainingNullObjects()) {
    EXPECT_TRUE(chosen.contains(type)) << type << " is no longer chosen; it stood for " << why;
  }

  EXPECT_TRUE(StartsAndStops(c));
}

}  // namespace
}  // namespace drav
