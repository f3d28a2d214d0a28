/*
 * Checks the table of ACP vendors from three sides. Rows are first built by hand through Create,
 * to see which broken combinations it refuses and with what error. The registered rows are then
 * compared column by column with literal tables, so a changed vendor setting has to be changed
 * here as well. Last, the function pointers in two rows are compared with the vendors' own
 * functions, and one vendor's trust arguments are held against its admission set.
 */
#include "daemon/acp/acp_vendor_descriptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "daemon/acp/grok/grok_questions.h"
#include "daemon/acp/grok/grok_reviewer_launch.h"
#include "daemon/acp/grok/grok_session_updates.h"
#include "daemon/acp/grok/grok_tool_admission.h"
#include "daemon/acp/kiro/kiro_reviewer_trust_list.h"
#include "daemon/acp/vendor_tables/acp_vendor_notes.h"
#include "daemon/acp/vendor_tables/acp_vendor_table.h"

namespace drav {
namespace {

using Policy = AcpUnattendedInteractionPolicy;
using Transport = AcpReviewFlowMcpTransport;
using Containment = AcpBorrowedReviewContainment;

// Only its address matters: the cases need a builder that is not null, and the list it returns is
// not looked at.
Result<std::vector<std::string>> DescriptorTestBuilder(const std::vector<AcpMcpServerSpec>&, const LaunchIdentity&) {
  return std::vector<std::string>{"--trust-tools"};
}

// A valid attended-only row to break one rule at a time.
AcpVendorDescriptor::Members PlainRow() {
  AcpVendorDescriptor::Members m;
  // This harness is why each expected message ends in "(vendor: mistral-vibe)".
  m.harness = HarnessId::kMistralVibe;
  // Set because several rules refuse a row for lacking it. Cases that test those rules switch it
  // off again.
  m.supports_mcp_servers = true;
  return m;
}

// When a row breaks more than one rule, the error names the first in Create's order. Moving a rule
// can thus change the message for a row that is refused either way.
TEST(AcpVendorDescriptorTest, TheTenRulesRefuseInTheirOrder) {
  struct Case {
    const char* name;
    // Applied to a fresh valid row, so a case lists just the settings that matter to it.
    std::function<void(AcpVendorDescriptor::Members&)> change;
    std::string member;  // "" when the row is valid
    std::string message;
  };
  // Both members are set together because the flag alone is refused: an unattended row needs an
  // explicit policy. Cases use this to get past that rule and reach the one they are about.
  const auto unattended = [](AcpVendorDescriptor::Members& m) {
    m.supports_unattended = true;
    m.unattended_interaction_policy = Policy::kFail;
  };
  const std::vector<Case> cases = {
      {"trust arguments without unattended", [](auto& m) { m.unattended_trust_argv = {"--yolo"}; },
       "UnattendedTrustArgv",
       "UnattendedTrustArgv must be empty when SupportsUnattended is false (vendor: mistral-vibe)."},
      {"a builder without unattended", [](auto& m) { m.unattended_trust_argv_builder = &DescriptorTestBuilder; },
       "UnattendedTrustArgvBuilder",
       "UnattendedTrustArgvBuilder must be null when SupportsUnattended is false (vendor: mistral-vibe)."},
      {"a builder and fixed trust arguments",
       [&](auto& m) {
         // Either kind of trust argument is allowed on an unattended row, but not both at once.
         // The next case keeps the builder, drops the fixed list and is valid.
         unattended(m);
         m.unattended_trust_argv_builder = &DescriptorTestBuilder;
         m.unattended_trust_argv = {"--trust"};
       },
       "UnattendedTrustArgvBuilder",
       "UnattendedTrustArgvBuilder and a non-empty UnattendedTrustArgv are mutually exclusive (vendor: mistral-vibe)."},
      {"a builder alone", [&](auto& m) {
         unattended(m);
         m.unattended_trust_argv_builder = &DescriptorTestBuilder;
       }, "", ""},
      {"borrowed review without unattended",
       [](auto& m) {
         m.supports_borrowed_review_flow = true;
         // The containment is filled in so that the missing unattended support is the only thing
         // wrong with this row.
         m.borrowed_review_containment = Containment::kIndependentSnapshot;
       },
       "SupportsBorrowedReviewFlow", "SupportsBorrowedReviewFlow requires SupportsUnattended (vendor: mistral-vibe)."},
      {"borrowed review without a boundary",
       [&](auto& m) {
         unattended(m);
         // The containment keeps its default here, which does not count as a boundary.
         m.supports_borrowed_review_flow = true;
       },
       "BorrowedReviewContainment",
       "SupportsBorrowedReviewFlow requires an explicit borrowed-checkout containment boundary (vendor: "
       "mistral-vibe)."},
      {"unattended with the attended policy", [](auto& m) { m.supports_unattended = true; },
       "UnattendedInteractionPolicy",
       "UnattendedInteractionPolicy must be explicit when SupportsUnattended is true (vendor: mistral-vibe)."},
      {"attended with an unattended policy", [](auto& m) { m.unattended_interaction_policy = Policy::kAutoApprove; },
       "UnattendedInteractionPolicy",
       "UnattendedInteractionPolicy must be Disabled when SupportsUnattended is false (vendor: mistral-vibe)."},
      {"allowlisted without an admitter, before the transport rules",
       [](auto& m) {
         m.supports_unattended = true;
         // The helper above is not used since the policy differs. This row breaks two rules,
         // having no admitter and asking for session/new servers without MCP support, and the
         // admitter must be the one reported.
         m.unattended_interaction_policy = Policy::kAllowlistedAutoApprove;
         m.supports_mcp_servers = false;
         m.review_flow_mcp_transport = Transport::kSessionNew;
       },
       "ToolAdmitter", "AllowlistedAutoApprove requires a ToolAdmitter (vendor: mistral-vibe)."},
      {"session/new servers without MCP support",
       [](auto& m) {
         m.supports_mcp_servers = false;
         // The same transport fault as in the case before, now alone, so this time it is the one
         // reported.
         m.review_flow_mcp_transport = Transport::kSessionNew;
       },
       "ReviewFlowMcpTransport", "SessionNew requires SupportsMcpServers (vendor: mistral-vibe)."},
      {"injected servers without MCP support",
       [](auto& m) {
         m.supports_mcp_servers = false;
         m.injects_drav_mcp_servers = true;
       },
       "InjectsDravMcpServers", "InjectsDravMcpServers requires SupportsMcpServers (vendor: mistral-vibe)."},
      {"a configuration file without its directory",
       [](auto& m) { m.review_flow_mcp_transport = Transport::kAdditionalConfigFile; }, "ReviewerConfigDirectory",
       "AdditionalConfigFile requires a ReviewerConfigDirectory (vendor: mistral-vibe)."},
      {"a configuration directory without the file", [](auto& m) { m.reviewer_config_directory = "reviewers"; },
       "ReviewerConfigDirectory",
       "ReviewerConfigDirectory requires the AdditionalConfigFile transport (vendor: mistral-vibe)."},
      {"a configuration file in its directory",
       [](auto& m) {
         // The file transport and its directory are valid only as a pair. The two cases before
         // this one each set one half and are refused.
         m.review_flow_mcp_transport = Transport::kAdditionalConfigFile;
         m.reviewer_config_directory = "reviewers";
       },
       "", ""},
      {"Default without MCP support is stored as Unsupported", [](auto& m) { m.supports_mcp_servers = false; }, "",
       ""},
  };
  for (const Case& c : cases) {
    // Built anew for every case, so that one case's changes cannot leak into the next.
    AcpVendorDescriptor::Members m = PlainRow();
    c.change(m);
    Result<AcpVendorDescriptor> made = AcpVendorDescriptor::Create(m);
    if (c.member.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // row that was made.
      EXPECT_TRUE(made.has_value()) << c.name << ": " << made.error().message;
      continue;
    }
    ASSERT_FALSE(made.has_value()) << c.name;
    EXPECT_EQ(made.error().code, "argument") << c.name;
    // The subject is the bare member name, which tells apart refusals that share the code
    // "argument".
    EXPECT_EQ(made.error().subject, c.member) << c.name;
    EXPECT_EQ(made.error().message, c.message) << c.name;
  }

  // The transport is left at its default here. Create resolves it, so a reader of the descriptor
  // sees Unsupported and need not look at the MCP flag as well.
  AcpVendorDescriptor::Members no_mcp = PlainRow();
  no_mcp.supports_mcp_servers = false;
  EXPECT_EQ(AcpVendorDescriptor::Create(no_mcp)->ReviewFlowMcpTransport(), Transport::kUnsupported);
  // Rows compare by their values: two made separately from the same members are equal, and the
  // missing MCP support alone makes them differ.
  EXPECT_EQ(*AcpVendorDescriptor::Create(PlainRow()), *AcpVendorDescriptor::Create(PlainRow()));
  EXPECT_NE(*AcpVendorDescriptor::Create(PlainRow()), *AcpVendorDescriptor::Create(no_mcp));
}

TEST(AcpVendorDescriptorTest, TheSevenRows) {
  // The rows below fill this by position. A new field in the middle shifts every value after it,
  // and between neighbouring bools a swap still compiles, so change the struct and all seven rows
  // together.
  struct Row {
    const AcpVendorDescriptor* d;
    std::string vendor;
    std::vector<std::string> argv;
    std::vector<std::string> trust;
    // Whether a builder is set, not which one. Of the seven only Kiro's row has one.
    bool builder;
    Policy policy;
    // Empty for a vendor without model selection, which here is Gemini alone.
    std::optional<AcpModelHook> hook;
    bool mcp;
    bool injects;
    Transport transport;
    bool borrowed;
    Containment containment;
    bool reconnect;
    bool restart;
    bool admitter;
    bool completes;
  };
  using K = AcpModelHook;
  // One vendor a row.
  // clang-format off
  const std::vector<Row> rows = {
      {&AcpVendorDescriptors::Cursor(), "cursor", {"acp"}, {"--force", "--approve-mcps", "--trust"}, false,
       Policy::kFail, K::kConfigOption, true, false, Transport::kSessionNew, true, Containment::kIndependentSnapshot,
       true, true, false, false},
      {&AcpVendorDescriptors::Copilot(), "copilot", {"--acp", "--stdio"},
       {"--allow-all-tools", "--no-ask-user", "--no-custom-instructions", "--disable-builtin-mcps"}, false,
       Policy::kAutoApprove, K::kConfigOption, false, false, Transport::kAdditionalConfigFile, false,
       Containment::kNone, true, true, false, false},
      {&AcpVendorDescriptors::Kiro(), "kiro", {"acp"}, {}, true, Policy::kAllowlistedAutoApprove, K::kSetModel, true,
       false, Transport::kSessionNew, false, Containment::kNone, false, false, true, false},
      {&AcpVendorDescriptors::OpenCode(), "opencode", {"acp"}, {}, false, Policy::kFail, K::kConfigOption, true, false,
       Transport::kSessionNew, false, Containment::kNone, false, true, false, false},
      {&AcpVendorDescriptors::Grok(), "grok", {"agent", "--no-leader", "stdio"}, {}, false,
       Policy::kAllowlistedAutoApprove, K::kConfigOption, true, true, Transport::kSessionNew, false,
       Containment::kNone, false, false, true, false},
      {&AcpVendorDescriptors::Gemini(), "gemini",
       {"--experimental-acp", "--skip-trust", "--allowed-mcp-server-names", "__drav_unmatchable_mcp_name__"},
       {"--approval-mode", "yolo"}, false, Policy::kFail, std::nullopt, true, false, Transport::kSessionNew, false,
       Containment::kNone, true, false, false, false},
      {&AcpVendorDescriptors::MistralVibe(), "mistral-vibe", {}, {}, false, Policy::kDisabled, K::kConfigOption, true,
       false, Transport::kSessionNew, false, Containment::kNone, true, true, false, true},
  };
  // clang-format on
  for (const Row& r : rows) {
    const AcpVendorDescriptor& d = *r.d;
    // Names the vendor in a failure, since the checks below are the same for every row.
    SCOPED_TRACE(r.vendor);
    EXPECT_EQ(d.Vendor(), r.vendor);
    EXPECT_EQ(d.Argv(), r.argv);
    EXPECT_EQ(d.UnattendedTrustArgv(), r.trust);
    EXPECT_EQ(d.UnattendedTrustArgvBuilder() != nullptr, r.builder);
    // Not a column of its own: Create ties the flag to the policy, so the flag follows from it.
    // Mistral Vibe is the one row with the Disabled policy and thus the one without unattended
    // support.
    EXPECT_EQ(d.SupportsUnattended(), r.policy != Policy::kDisabled);
    EXPECT_EQ(d.UnattendedInteractionPolicy(), r.policy);
    EXPECT_EQ(d.ModelHook(), r.hook);
    // Derived in the same way, from the presence of a hook.
    EXPECT_EQ(d.SupportsModelSelection(), r.hook.has_value());
    EXPECT_EQ(d.SupportsMcpServers(), r.mcp);
    EXPECT_EQ(d.InjectsDravMcpServers(), r.injects);
    EXPECT_EQ(d.ReviewFlowMcpTransport(), r.transport);
    EXPECT_EQ(d.SupportsBorrowedReviewFlow(), r.borrowed);
    EXPECT_EQ(d.BorrowedReviewContainment(), r.containment);
    EXPECT_EQ(d.SupportsReconnectResume(), r.reconnect);
    EXPECT_EQ(d.SupportsRestartResume(), r.restart);
    EXPECT_EQ(d.ToolAdmitter().has_value(), r.admitter);
    EXPECT_EQ(d.CompletesPermissionToolCall(), r.completes);
  }
  // The two orders are separate and both are fixed here. Registration puts gemini fourth, before
  // opencode, while the permission presets list it fifth, after opencode.
  std::vector<std::string> order;
  for (const AcpVendorDescriptor* d : AcpVendorDescriptors::RegistrationOrder()) order.emplace_back(d->Vendor());
  EXPECT_EQ(order, (std::vector<std::string>{"cursor", "copilot", "kiro", "gemini", "opencode", "grok", "mistral-vibe"}));
  EXPECT_EQ(AcpPermissionPresets::Vendors(),
            (std::vector<std::string>{"cursor", "copilot", "kiro", "opencode", "gemini", "grok", "mistral-vibe"}));
  // Functions are printed by a fixed type name and not by address, so the text is the same in
  // every run. Unset members leave nothing after the equals sign, as SessionNewMeta does here.
  EXPECT_EQ(ToString(AcpVendorDescriptors::Kiro()),
            "AcpVendorDescriptor { Harness = Kiro, Vendor = kiro, Argv = [acp], UnattendedTrustArgv = [], "
            "UnattendedTrustArgvBuilder = TrustArgvBuilder, SupportsUnattended = true, UnattendedInteractionPolicy = "
            "AllowlistedAutoApprove, ModelSelector = SetModelSelector, SupportsMcpServers = true, "
            "InjectsDravMcpServers = false, ReviewFlowMcpTransport = SessionNew, SupportsBorrowedReviewFlow = false, "
            "BorrowedReviewContainment = None, SupportsReconnectResume = false, SupportsRestartResume = false, "
            "SessionNewMeta = , ToolAdmitter = UnattendedToolAdmitter, TurnUsageReader = , SubagentReader = , "
            "QuestionProtocol = , CompletesPermissionToolCall = false }");
}

// What shared code once asked of a vendor's identity is each row's column:
// the reviewer version gate, the reviewer launch deadline's hint, the
// isolated reviewer home, the program passed over and the review servers'
// home.
TEST(AcpVendorDescriptorsTest, EachRowCarriesItsReviewerAndProgramColumns) {
  struct Row {
    HarnessId harness;
    bool gated;
    bool launch_hint;
    // Compared as a pointer, so the descriptor must hand out the very object that ReviewerHome::Of
    // returns. Null means that the vendor has no isolated home.
    const ReviewerHome* home;
    bool skips_program;
    bool review_servers;
  };
  // The order matters: each row is matched by its index against kHarnesses and the registration
  // order.
  const Row rows[] = {
      {HarnessId::kCursor, false, false, nullptr, false, false},
      {HarnessId::kCopilot, false, false, nullptr, true, false},
      {HarnessId::kKiro, true, true, ReviewerHome::Of(HarnessId::kKiro), false, false},
      {HarnessId::kGemini, true, false, nullptr, false, false},
      {HarnessId::kOpenCode, true, true, ReviewerHome::Of(HarnessId::kOpenCode), false, true},
      {HarnessId::kGrok, true, false, nullptr, false, false},
      {HarnessId::kMistralVibe, false, false, nullptr, false, false},
  };
  // Fatal, because the loop indexes kHarnesses with the same counter. It also fails when a harness
  // is added without a row here.
  ASSERT_EQ(std::size(rows), AcpVendorDescriptors::kHarnesses.size());
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const AcpVendorDescriptor& d = AcpVendorDescriptors::Of(r.harness);
    SCOPED_TRACE(std::string(d.Vendor()));
    EXPECT_EQ(AcpVendorDescriptors::kHarnesses[i], r.harness);
    // Comparing addresses shows that lookup by harness and the registration list share one
    // descriptor and do not keep copies.
    EXPECT_EQ(AcpVendorDescriptors::RegistrationOrder()[i], &d);
    EXPECT_EQ(d.Harness(), r.harness);
    EXPECT_EQ(d.GatesReviewerVersion(), r.gated);
    // The hint is looked up in the notes by vendor name, not read from the descriptor. The name is
    // the only link between the two tables.
    EXPECT_EQ(AcpVendorNotes::ReviewerBoundOf(d.Vendor()).has_value(), r.launch_hint);
    EXPECT_EQ(d.IsolatedReviewerHome(), r.home);
    EXPECT_EQ(d.PassedOverProgram() != nullptr, r.skips_program);
    EXPECT_EQ(d.ReviewServers() != nullptr, r.review_servers);
  }
  // These harness ids exist but have no ACP descriptor. The lookup throws for them, so a caller
  // that may hold any harness must check first.
  EXPECT_THROW(AcpVendorDescriptors::Of(HarnessId::kClaude), std::out_of_range);
  EXPECT_THROW(AcpVendorDescriptors::Of(HarnessId::kMuse), std::out_of_range);
}

// Kiro's and Grok's rows carry their vendors' own seams: Kiro's trust list
// is its admission, Grok's row reads and answers the CLI's own messages.
TEST(AcpVendorDescriptorTest, KiroAndGrokRowsCarryTheirVendorsSeams) {
  const LaunchIdentity identity = LaunchIdentity::ForLaunch(true);
  AcpMcpServerSpec result;
  // The wire name comes from the same identity that is passed to the builder and the admitter
  // below. That is what makes this server one they accept, while "github" is one they do not know.
  result.name = identity.ResultChannelWireName();
  AcpMcpServerSpec unknown;
  unknown.name = "github";

  const AcpVendorDescriptor& kiro = AcpVendorDescriptors::Kiro();
  // An admitter is a pair of functions and equals another when both pointers match. Kiro brings
  // its own admission set but uses the shared IsAdmitted.
  EXPECT_EQ(*kiro.ToolAdmitter(),
            (UnattendedToolAdmitter{&KiroReviewerTrustList::AdmittedFor, &UnattendedToolAdmission::IsAdmitted}));
  Result<std::vector<std::string>> argv = kiro.UnattendedTrustArgvBuilder()({result}, identity);
  ASSERT_TRUE(argv.has_value());
  // Fatal, since the second argument is read below. It holds the trusted tools as one
  // comma-separated list.
  ASSERT_EQ(argv->size(), 2u);
  Result<ToolKindSet> admitted = kiro.ToolAdmitter()->admitted_for({result}, identity);
  ASSERT_TRUE(admitted.has_value());
  ToolKindSet listed;
  // Splits the list at its commas. A failed find gives npos, which min cuts down to the length, so
  // the last piece is taken too. For "a,b" the pieces start at 0 and 2, then from becomes 4, past
  // the length 3, and the loop ends. A trailing comma would yield an empty piece and so fail the
  // comparison.
  for (size_t from = 0; from <= (*argv)[1].size();) {
    const size_t comma = std::min((*argv)[1].find(',', from), (*argv)[1].size());
    listed.insert((*argv)[1].substr(from, comma - from));
    from = comma + 1;
  }
  // Compared as sets, so the order of the tools in the argument does not matter. What the command
  // line trusts and what is admitted during the run have to be the same tools.
  EXPECT_EQ(listed, *admitted) << (*argv)[1];
  // One unknown server fails the whole call in both functions. It is not quietly left out of the
  // list.
  EXPECT_FALSE(kiro.UnattendedTrustArgvBuilder()({unknown}, identity).has_value());
  EXPECT_FALSE(kiro.ToolAdmitter()->admitted_for({unknown}, identity).has_value());

  const AcpVendorDescriptor& grok = AcpVendorDescriptors::Grok();
  // Comparing the pointers pins which function each member of the row calls, without running any
  // of them.
  EXPECT_EQ(grok.SessionNewMeta(), &GrokReviewerLaunch::SessionNewMeta);
  EXPECT_EQ(grok.TurnUsageReader(), &GrokTurnUsage::Read);
  EXPECT_EQ(grok.SubagentReader(), &GrokSubagentSignals::Read);
  // Protocol() returns a reference, and the row must point at that same object.
  EXPECT_EQ(grok.QuestionProtocol(), &GrokQuestions::Protocol());
  // Unlike Kiro's row, this one takes both halves of the admitter from the vendor's own class.
  EXPECT_EQ(*grok.ToolAdmitter(),
            (UnattendedToolAdmitter{&GrokToolAdmission::AdmittedFor, &GrokToolAdmission::IsAdmitted}));
}

}  // namespace
}  // namespace drav
