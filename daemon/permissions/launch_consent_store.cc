/*
 * Loads the owner's consent policy from its file, keeps it in memory and writes changes back. Text
 * becomes a document through Parse and a policy through ToPolicy; held_ keeps the document with
 * its source and steering switch, current_ the policy in force. Both change together in Persist,
 * and only after the file is written. A missing file gives the upgrade-safe policy, while a
 * damaged or unreadable one gives the fail-closed policy and leaves held_ empty. That empty held_
 * makes the writing methods look at the file again and move damaged bytes aside before they write.
 */
#include "daemon/permissions/launch_consent_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/control/control_json.h"
#include "core/fs/atomic_write.h"
#include "core/fs/exclusive_publish.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/secure_random.h"
#include "core/fs/shared_read.h"
#include "core/json/codec.h"
#include "core/json/reader.h"
#include "core/json/values.h"

DRAV_JSON_INSTANTIATE(LaunchConsentRuleDoc)
DRAV_JSON_INSTANTIATE(LaunchConsentPolicyDoc)

namespace drav {
namespace {

// The steering switch is read tolerantly: anything but a string there reads
// as absent instead of making the whole file unreadable.
struct LaunchConsentPolicyDocRead {
  std::optional<std::string> default_verdict;
  std::optional<int32_t> prompt_timeout_seconds;
  // Read with its nulls so that a null rule makes the file unreadable.
  std::optional<std::vector<std::optional<LaunchConsentRuleDoc>>> rules;
  std::optional<std::string> default_source;
  std::optional<json::JsonElement> steering;

  static constexpr auto kJson = json::Record(
      "LaunchConsentPolicyDoc", json::Member("default", &LaunchConsentPolicyDocRead::default_verdict),
      json::Member("prompt_timeout_seconds", &LaunchConsentPolicyDocRead::prompt_timeout_seconds),
      json::Member("rules", &LaunchConsentPolicyDocRead::rules),
      json::Member("default_source", &LaunchConsentPolicyDocRead::default_source),
      json::Member("steering", &LaunchConsentPolicyDocRead::steering));
};

// The switch again, once it is known to be a string.
struct LaunchConsentSteeringRead {
  std::optional<std::string> steering;

  static constexpr auto kJson =
      json::Record("LaunchConsentSteering", json::Member("steering", &LaunchConsentSteeringRead::steering));
};

}  // namespace
}  // namespace drav

DRAV_JSON_INSTANTIATE(LaunchConsentPolicyDocRead)
DRAV_JSON_INSTANTIATE(LaunchConsentSteeringRead)

namespace drav {
namespace {

// A file that exists but cannot be used fails closed: every launch is
// prompted until the owner replaces the policy.
constexpr LogMessage kLogCorrupt{1301908992, LogLevel::kWarning, "LogCorruptConsentPolicy",
                                 "Corrupt consent policy at {Path}; prompting for every launch until it is replaced"};
constexpr LogMessage kLogUnreadable{
    112410113, LogLevel::kWarning, "LogUnreadableConsentPolicy",
    "Corrupt consent policy at {Path}; prompting for every launch until it is replaced: {Failure}"};
constexpr LogMessage kLogQuarantinedForSteering{
    1613783724, LogLevel::kWarning, "LogConsentQuarantinedForSteering",
    "Unparseable consent policy at {Path} moved to {Quarantine} before writing the steering switch"};
constexpr LogMessage kLogSteeringUnread{
    361267830, LogLevel::kWarning, "LogConsentSteeringUnread",
    "Consent policy at {Path} could not be read; steering left as it was: {Failure}"};
constexpr LogMessage kLogQuarantinedBeforeReplace{
    544012646, LogLevel::kWarning, "LogConsentQuarantinedBeforeReplace",
    "Unparseable consent policy at {Path} moved to {Quarantine} before writing the new policy"};
constexpr LogMessage kLogQuarantineFailed{1079308271, LogLevel::kWarning, "LogConsentQuarantineFailed",
                                          "Failed to quarantine consent policy at {Path}: {Failure}"};
constexpr LogMessage kLogSeedUnreadable{1504595812, LogLevel::kWarning, "LogConsentSeedUnreadable",
                                        "Unreadable/malformed consent policy at {Path} during boot seed: {Failure}"};
constexpr LogMessage kLogUnknownSteering{
    1631069323, LogLevel::kWarning, "LogConsentUnknownSteering",
    "Consent policy at {Path} sets steering to '{Steering}', which is neither 'on' nor 'off'; steering stays off"};
constexpr LogMessage kLogPersistFailed{236289726, LogLevel::kWarning, "LogConsentPersistFailed",
                                       "Failed to persist consent policy to {Path}: {Failure}"};

// The same words LaunchConsentEngine::KindToken produces; a rule with another kind would match no
// launch.
constexpr std::string_view kKindTokens[] = {"agent", "review", "review-flow"};

bool IsKindToken(std::string_view kind) {
  return std::find(std::begin(kKindTokens), std::end(kKindTokens), kind) != std::end(kKindTokens);
}

bool IsRuleAction(std::string_view action) { return action == "allow" || action == "deny"; }
bool IsDefaultToken(std::string_view verdict) { return verdict == "allow" || verdict == "deny" || verdict == "prompt"; }

// Whether the document or one of its rules names a member twice: the later
// one would win silently, so a policy that says "deny" and then "allow" is
// read as neither.
bool RepeatsAMember(std::string_view text) {
  json::Reader reader(text, json::ContextOptions());
  // One list of names per open object, innermost last. Two rules may therefore both have "action",
  // while {"default":"deny","default":"allow"} is caught at its second name.
  std::vector<std::vector<std::string>> names;
  while (reader.Read()) {
    const json::Token token = reader.token();
    if (token == json::Token::kBeginObject) {
      names.emplace_back();
    } else if (token == json::Token::kEndObject) {
      names.pop_back();
    } else if (token == json::Token::kPropertyName) {
      std::string name(reader.Text());
      if (std::find(names.back().begin(), names.back().end(), name) != names.back().end()) return true;
      // The steering switch is read tolerantly, whatever it holds.
      if (names.size() == 1 && name == "steering" && !reader.Skip()) return false;
      // The switch's name is stored too, after its value was skipped, so a second "steering"
      // counts as a repeat although the contents of the first are not looked at.
      names.back().push_back(std::move(name));
    }
    if (names.empty()) break;  // the top-level value is read
  }
  // Also reached when the reader stops on malformed text. Parse calls this last, after its typed
  // read has succeeded, so such text was refused before.
  return false;
}

// Applied both when a document becomes a policy and when a policy becomes a document, so an
// out-of-range number moves to the nearest bound instead of being refused.
int32_t ClampTimeout(int32_t seconds) {
  return std::clamp(seconds, LaunchConsentStore::kMinPromptTimeoutSeconds,
                    LaunchConsentStore::kMaxPromptTimeoutSeconds);
}

// The "seed" source marks a default that no operator chose; BootSeed and TryReplace are the places
// that set a source.
LaunchConsentPolicyDoc FreshSeedDoc() {
  return {"prompt", LaunchConsentPolicy::kDefaultPromptTimeoutSeconds, std::vector<LaunchConsentRuleDoc>{}, "seed",
          std::nullopt};
}

// The document of a policy, with no source and no steering switch.
LaunchConsentPolicyDoc DocOf(const LaunchConsentPolicy& policy) {
  LaunchConsentPolicyDoc doc;
  doc.default_verdict = std::string(LaunchConsentDefaultToken(policy.default_verdict));
  doc.prompt_timeout_seconds = ClampTimeout(policy.prompt_timeout_seconds);
  // An empty list rather than an absent one, even when the policy has no rules.
  doc.rules.emplace();
  for (const LaunchConsentRule& rule : policy.rules) {
    doc.rules->push_back({rule.action, rule.requester, rule.kind, rule.repo, rule.vendor});
  }
  return doc;
}

// Stricter than Parse, which checks the action but not the kind: a rule with the kind "job" is
// loaded at start, yet makes BootSeed set the file aside.
bool RulesStructurallyValid(const std::optional<std::vector<LaunchConsentRuleDoc>>& rules) {
  if (!rules) return true;
  return std::all_of(rules->begin(), rules->end(), [](const LaunchConsentRuleDoc& rule) {
    return rule.action && IsRuleAction(*rule.action) && (!rule.kind || IsKindToken(*rule.kind));
  });
}

// Shared by BootSeed's failures, whether the old file could not be moved or the new one could not
// be written.
const LaunchConsentStore::SeedResult kUnwritable{LaunchConsentStore::SeedOutcome::kRefusedUnwritable,
                                                 "consent_seed_unwritable"};

}  // namespace

LaunchConsentStore::LaunchConsentStore(std::string state_directory, Logger logger, AtomicWriteCalls& writes,
                                       const Clock& clock)
    : directory_(std::move(state_directory)),
      path_((std::filesystem::path(directory_) / kFileName).string()),
      logger_(std::move(logger)),
      writes_(writes),
      clock_(clock) {
  // A directory that cannot be made private is left to fail the first write.
  (void)OwnerOnlyDirectory::Ensure(directory_);
  // Remains in force only if ReadFile finds no file; each other result below replaces it.
  current_ = LaunchConsentPolicy::UpgradeSafe();
  Result<ReadOutcome> read = ReadFile();
  if (!read) {
    logger_.Log(kLogUnreadable, path_, read.error().message);
    current_ = FailClosed();
  } else if (read->state == FileRead::kUnparseable) {
    logger_.Log(kLogCorrupt, path_);
    current_ = FailClosed();
  } else if (read->state == FileRead::kRead) {
    // Filled only from a document that parsed. Later calls take an empty held_ to mean that the
    // file was missing or unusable.
    held_ = std::move(read->doc);
    current_ = ToPolicy(*held_);
    // An unknown word is logged but kept in held_. SteeringOn compares with "on" alone, so the
    // word counts as off.
    if (held_->steering && *held_->steering != "on" && *held_->steering != "off") {
      logger_.Log(kLogUnknownSteering, path_, *held_->steering);
    }
  }
}

std::optional<LaunchConsentPolicyDoc> LaunchConsentStore::Parse(std::string_view text) {
  // The tolerant record is used here, so {"default":"prompt","steering":5} still gives a policy,
  // only without a switch.
  auto read = json::Read<LaunchConsentPolicyDocRead>(text);
  if (!read) return std::nullopt;
  // The literal null reads as a record of absent members; it is no policy.
  if (IsJsonNullDocument(text)) return std::nullopt;
  LaunchConsentPolicyDoc doc{std::move(read->default_verdict), read->prompt_timeout_seconds, std::nullopt,
                             std::move(read->default_source), std::nullopt};
  if (read->rules) {
    doc.rules.emplace();
    for (std::optional<LaunchConsentRuleDoc>& rule : *read->rules) {
      // One null rule refuses the whole document: leaving it out would silently change what the
      // owner wrote.
      if (!rule) return std::nullopt;
      doc.rules->push_back(std::move(*rule));
    }
  }
  // Only a string gets the second, typed read; a number, an object or null leaves the switch
  // absent.
  if (read->steering && read->steering->kind() == json::JsonElement::Kind::kString) {
    if (auto steering = json::Read<LaunchConsentSteeringRead>(text)) doc.steering = std::move(steering->steering);
  }
  // What the document says must be one of the words it may say: a default or
  // an action it does not know ("Deny", "refuse", none at all) is damage, and
  // damage fails closed instead of reading as allow.
  if (!doc.default_verdict || !IsDefaultToken(*doc.default_verdict)) return std::nullopt;
  // A missing rules member is accepted and means no rules; a rule without an action is not.
  if (doc.rules && !std::all_of(doc.rules->begin(), doc.rules->end(), [](const LaunchConsentRuleDoc& rule) {
        return rule.action && IsRuleAction(*rule.action);
      })) {
    return std::nullopt;
  }
  if (RepeatsAMember(text)) return std::nullopt;
  return doc;
}

std::string LaunchConsentStore::Serialize(const LaunchConsentPolicyDoc& doc) {
  auto text = json::Write(doc, json::IndentedOptions());
  return text ? std::move(*text) : std::string("null");
}

LaunchConsentPolicy LaunchConsentStore::ToPolicy(const LaunchConsentPolicyDoc& doc) {
  LaunchConsentPolicy policy;
  if (doc.default_verdict == "deny") {
    policy.default_verdict = LaunchConsentDefault::kDeny;
  } else if (doc.default_verdict == "prompt") {
    policy.default_verdict = LaunchConsentDefault::kPrompt;
  }
  // An absent time-out gets the default, a present one is clamped, so zero or a negative number
  // never passes below the minimum.
  policy.prompt_timeout_seconds = doc.prompt_timeout_seconds ? ClampTimeout(*doc.prompt_timeout_seconds)
                                                             : LaunchConsentPolicy::kDefaultPromptTimeoutSeconds;
  if (doc.rules) {
    for (const LaunchConsentRuleDoc& rule : *doc.rules) {
      // Parse already refuses a document with such a rule, so this skips nothing that came from
      // the file and the rule indexes in the decision log match the file's order.
      if (!rule.action || !IsRuleAction(*rule.action)) continue;
      policy.rules.push_back({*rule.action, rule.requester, rule.kind, rule.repo, rule.vendor});
    }
  }
  return policy;
}

// Keeps four cases apart: an error for a file that cannot be read, and outcomes for no file,
// damaged text and a usable document. Callers depend on the difference, because only "no file" may
// lead to the upgrade-safe policy.
Result<LaunchConsentStore::ReadOutcome> LaunchConsentStore::ReadFile() const {
  Result<std::string> text = SharedFileText::ReadAllTextShared(path_);
  if (!text) {
    // A link whose target is gone is something in the file's place, not
    // "no file": it must not read as the upgrade-safe allow.
    struct stat facts {};
    // lstat looks at the link itself. For a dangling link the read reports a missing path but
    // lstat succeeds, so the error is returned and the constructor fails closed.
    if (IsMissingPath(text.error().system) && ::lstat(path_.c_str(), &facts) != 0) return ReadOutcome{};
    return text.error();
  }
  std::optional<LaunchConsentPolicyDoc> doc = Parse(*text);
  if (!doc) return ReadOutcome{FileRead::kUnparseable, std::nullopt};
  return ReadOutcome{FileRead::kRead, std::move(doc)};
}

// Writes first and updates memory after. If the write fails, the policy in force and held_ stay as
// they were, so callers can return the error without undoing anything.
Result<void> LaunchConsentStore::Persist(const LaunchConsentPolicyDoc& doc) {
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  options.temporary_name = DashedTemporaryName;
  if (auto written = WriteFileAtomicWith(writes_, path_, Serialize(doc), options); !written) {
    logger_.Log(kLogPersistFailed, path_, written.error().message);
    return Error::Make(LaunchConsentReason::kConsentPersistFailed, "failed to persist consent policy: " + written.error().message);
  }
  // Derived from the document rather than taken from the caller, so the running daemon applies the
  // same clamped values that it would read back after a restart.
  current_ = ToPolicy(doc);
  held_ = doc;
  return {};
}

Result<std::string> LaunchConsentStore::Quarantine() {
  // "<path>.quarantined-<ticks of 100 ns since 0001-01-01 UTC>"; a name
  // already taken is never replaced: the next tick is tried instead.
  int64_t ticks = json::DateTimeOffset::FromSystemTime(clock_.UtcNow()).utc_ticks;
  // This error is what remains if all eight names turn out to be taken.
  Result<std::string> moved = Error::Make(ErrorReason::kIo, "Could not move " + path_ + " aside.");
  for (int attempt = 0; attempt < 8; ++attempt, ++ticks) {
    const std::string aside = path_ + ".quarantined-" + std::to_string(ticks);
    // An error ends the search at once; false means the name is taken and the loop goes on with
    // the next tick, so a taken name ending in 500 leads to 501.
    Result<bool> published = ExclusivePublish::TryMove(path_, aside);
    if (!published) {
      moved = published.error();
      break;
    }
    if (*published) {
      moved = aside;
      break;
    }
  }
  if (!moved) logger_.Log(kLogQuarantineFailed, path_, moved.error().message);
  return moved;
}

// Reads the file again, since it may have changed after start. A missing or now usable file needs
// no move. A file that cannot be read at all is moved like a damaged one, whereas TrySetSteering
// reports that case as an error and leaves the file.
Result<void> LaunchConsentStore::SetAsideUnusableFile() {
  Result<ReadOutcome> read = ReadFile();
  if (read && read->state != FileRead::kUnparseable) return {};
  Result<std::string> moved = Quarantine();
  if (!moved) {
    return Error::Make(LaunchConsentReason::kConsentUnreadable,
                       "could not set aside the unparseable " + path_ + ": " + moved.error().message);
  }
  logger_.Log(kLogQuarantinedBeforeReplace, path_, *moved);
  return {};
}

Result<void> LaunchConsentStore::TryReplace(const LaunchConsentPolicy& policy) {
  // The whole list is checked before the disk is touched, so a bad rule leaves both the file and
  // the policy in force unchanged.
  for (const LaunchConsentRule& rule : policy.rules) {
    if (!IsRuleAction(rule.action)) {
      return Error::Make(LaunchConsentReason::kInvalidConsentRule, "invalid rule action '" + rule.action + "' (allow|deny)");
    }
    if (rule.kind && !IsKindToken(*rule.kind)) {
      return Error::Make(LaunchConsentReason::kInvalidConsentRule,
                         "invalid rule kind '" + *rule.kind + "' (agent|review|review-flow)");
    }
  }
  LaunchConsentPolicyDoc doc = DocOf(policy);
  // Marks the policy as chosen, so that BootSeed respects even a plain allow without rules.
  doc.default_source = "operator";
  if (held_) {
    // The switch is not part of LaunchConsentPolicy; without this copy, replacing the policy would
    // drop it.
    doc.steering = held_->steering;
  } else if (Result<void> aside = SetAsideUnusableFile(); !aside) {
    // The bytes of a file that could not be read are kept for a person.
    return aside.error();
  }
  return Persist(doc);
}

// False as well when no usable document is held or the document has no switch.
bool LaunchConsentStore::SteeringOn() const { return held_ && held_->steering == "on"; }

Result<void> LaunchConsentStore::TrySetSteering(bool on) {
  // A copy, so that a failed Persist leaves the held document with its old switch.
  std::optional<LaunchConsentPolicyDoc> doc = held_;
  if (!doc) {
    Result<ReadOutcome> read = ReadFile();
    if (!read) {
      logger_.Log(kLogSteeringUnread, path_, read.error().message);
      return Error::Make(LaunchConsentReason::kConsentUnreadable, "could not read " + path_ + ": " + read.error().message);
    }
    if (read->state == FileRead::kUnparseable) {
      Result<std::string> moved = Quarantine();
      if (!moved) {
        return Error::Make(LaunchConsentReason::kConsentUnreadable,
                           "could not set aside the unparseable " + path_ + ": " + moved.error().message);
      }
      logger_.Log(kLogQuarantinedForSteering, path_, *moved);
    }
    // Still empty after a missing or quarantined file; filled if a usable file has appeared since
    // start, whose policy then takes effect together with the switch.
    doc = std::move(read->doc);
  }
  // No usable file: the switch is written beside the policy in force, so a
  // damaged file that fails closed stays closed.
  if (!doc) doc = DocOf(current_);
  // A document made by DocOf has no source, so turning the switch does not make an allow look like
  // the operator's choice.
  doc->steering = on ? "on" : "off";
  return Persist(*doc);
}

LaunchConsentStore::SeedResult LaunchConsentStore::BootSeed(std::optional<std::string_view> directive) {
  // An absent directive compares unequal too, so it is refused before the file is read.
  if (directive != "prompt") return {SeedOutcome::kRefusedInvalidDirective, "consent_seed_invalid"};
  Result<std::string> text = SharedFileText::ReadAllTextShared(path_);
  if (!text && IsMissingPath(text.error().system)) {
    if (!Persist(FreshSeedDoc())) return kUnwritable;
    return {SeedOutcome::kSeeded, std::nullopt};
  }
  std::optional<LaunchConsentPolicyDoc> doc;
  if (!text) {
    logger_.Log(kLogSeedUnreadable, path_, text.error().message);
  } else {
    doc = Parse(*text);
    if (!doc) logger_.Log(kLogSeedUnreadable, path_, "the document cannot be read");
  }
  // An unreadable file leaves doc empty and so counts as invalid, which leads to the quarantine
  // below.
  const bool valid = doc && (doc->default_verdict == "allow" || doc->default_verdict == "deny" ||
                             doc->default_verdict == "prompt") &&
                     RulesStructurallyValid(doc->rules);
  if (valid) {
    // The three checks look for signs that somebody chose this policy: a default other than allow,
    // at least one rule, or the operator as source. One is enough to leave the file untouched.
    if (doc->default_verdict != "allow") return {SeedOutcome::kRespected, std::nullopt};
    if (doc->rules && !doc->rules->empty()) return {SeedOutcome::kRespected, std::nullopt};
    if (doc->default_source == "operator") return {SeedOutcome::kRespected, std::nullopt};
    // An allow nobody chose, as older versions wrote it.
    doc->default_verdict = "prompt";
    // The time-out and the switch are kept from the file. On the next boot the default is
    // "prompt", so the file is respected and not rewritten again.
    doc->default_source = "seed";
    if (!Persist(*doc)) return kUnwritable;
    return {SeedOutcome::kRewritten, std::nullopt};
  }
  // The move must come first, because Persist would overwrite the only copy of the damaged bytes.
  // If it fails, nothing is written.
  if (!Quarantine()) return kUnwritable;
  // The fresh document carries nothing over from the damaged one, neither rules nor steering
  // switch.
  if (!Persist(FreshSeedDoc())) return kUnwritable;
  return {SeedOutcome::kQuarantined, std::nullopt};
}

}  // namespace drav
