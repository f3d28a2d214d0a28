/*
 * Turns control-socket frames into bytes and back. The frame type picks a payload kind in one
 * switch, KindOf, which both the writer (Payload, under Encode and EncodeFrame) and the reader
 * (Decode) follow, so the two directions agree. Types whose payload has fields inside pass through
 * that switch as raw bytes: a builder such as BuildSpawn fills them, and a parser such as
 * ParseSpawn takes them apart later. Parsers move a byte offset forward and check what is left
 * before reading, because Be16 and Be32 check nothing. No state is kept between calls, and
 * refusals come back as Error values.
 */
#include "core/control/local_frame.h"

#include <fmt/format.h>

#include "core/base/utf16_length.h"
#include "core/base/utf8.h"

namespace drav {
namespace {

// Indexed by the raw type byte. With 256 entries, a uint8_t index needs no bounds check. Entries
// never set stay empty, and that is what makes a byte unknown: 64 gives "Attached", while 9 has no
// enumerator and stays empty. A new enumerator needs its own set line here, or Payload and Decode
// refuse it.
constexpr std::array<std::string_view, 256> kNames = [] {
  std::array<std::string_view, 256> names{};
  auto set = [&](FrameType t, std::string_view n) { names[static_cast<uint8_t>(t)] = n; };
  set(FrameType::kSpawn, "Spawn");
  set(FrameType::kAttach, "Attach");
  set(FrameType::kStdin, "Stdin");
  set(FrameType::kResize, "Resize");
  set(FrameType::kDetach, "Detach");
  set(FrameType::kList, "List");
  set(FrameType::kRestart, "Restart");
  set(FrameType::kStop, "Stop");
  set(FrameType::kStopV2, "StopV2");
  set(FrameType::kConsentSubscribe, "ConsentSubscribe");
  set(FrameType::kConsentResolve, "ConsentResolve");
  set(FrameType::kConsentRulesGet, "ConsentRulesGet");
  set(FrameType::kConsentRulesPut, "ConsentRulesPut");
  set(FrameType::kHello, "Hello");
  set(FrameType::kStatusSubscribe, "StatusSubscribe");
  set(FrameType::kConsentSubscribeV2, "ConsentSubscribeV2");
  set(FrameType::kConsentResolveV2, "ConsentResolveV2");
  set(FrameType::kConsentRulesPutV2, "ConsentRulesPutV2");
  set(FrameType::kPermissionSubscribe, "PermissionSubscribe");
  set(FrameType::kPermissionResolve, "PermissionResolve");
  set(FrameType::kSendText, "SendText");
  set(FrameType::kDaemonSettingsPut, "DaemonSettingsPut");
  set(FrameType::kSendTextWithAttachments, "SendTextWithAttachments");
  set(FrameType::kAdmissionFenceAcquire, "AdmissionFenceAcquire");
  set(FrameType::kAdmissionFenceCommit, "AdmissionFenceCommit");
  set(FrameType::kAdmissionFenceAbort, "AdmissionFenceAbort");
  set(FrameType::kShutdown, "Shutdown");
  set(FrameType::kAgentResume, "AgentResume");
  set(FrameType::kAttachWithRuntime, "AttachWithRuntime");
  set(FrameType::kAgentSession, "AgentSession");
  set(FrameType::kAccountsSubscribe, "AccountsSubscribe");
  set(FrameType::kSessionRename, "SessionRename");
  set(FrameType::kHandoffProbe, "HandoffProbe");
  set(FrameType::kHandoffOutcomeQuery, "HandoffOutcomeQuery");
  set(FrameType::kResumeProbe, "ResumeProbe");
  set(FrameType::kRecordSource, "RecordSource");
  set(FrameType::kFinishSource, "FinishSource");
  set(FrameType::kDisableSession, "DisableSession");
  set(FrameType::kRecordTerminalSource, "RecordTerminalSource");
  set(FrameType::kSteeringSet, "SteeringSet");
  set(FrameType::kAgentCommands, "AgentCommands");
  set(FrameType::kAttached, "Attached");
  set(FrameType::kStdout, "Stdout");
  set(FrameType::kExited, "Exited");
  set(FrameType::kError, "Error");
  set(FrameType::kAgentList, "AgentList");
  set(FrameType::kRestartAck, "RestartAck");
  set(FrameType::kStopAck, "StopAck");
  set(FrameType::kAttachedReadOnly, "AttachedReadOnly");
  set(FrameType::kConsentPending, "ConsentPending");
  set(FrameType::kConsentRules, "ConsentRules");
  set(FrameType::kConsentAck, "ConsentAck");
  set(FrameType::kHelloReply, "HelloReply");
  set(FrameType::kDaemonStatus, "DaemonStatus");
  set(FrameType::kPermissionPending, "PermissionPending");
  set(FrameType::kPermissionResolved, "PermissionResolved");
  set(FrameType::kPermissionAck, "PermissionAck");
  set(FrameType::kSendTextAck, "SendTextAck");
  set(FrameType::kDaemonSettingsAck, "DaemonSettingsAck");
  set(FrameType::kAdmissionFenceAck, "AdmissionFenceAck");
  set(FrameType::kShutdownAck, "ShutdownAck");
  set(FrameType::kAgentResumeAck, "AgentResumeAck");
  set(FrameType::kRuntimeStarted, "RuntimeStarted");
  set(FrameType::kAgentSessionReply, "AgentSessionReply");
  set(FrameType::kAccountsSnapshot, "AccountsSnapshot");
  set(FrameType::kSessionRenameAck, "SessionRenameAck");
  set(FrameType::kHandoffProbeReply, "HandoffProbeReply");
  set(FrameType::kHandoffOutcomeReply, "HandoffOutcomeReply");
  set(FrameType::kResumeProbeReply, "ResumeProbeReply");
  set(FrameType::kRecordSourceAck, "RecordSourceAck");
  set(FrameType::kFinishSourceAck, "FinishSourceAck");
  set(FrameType::kDisableSessionAck, "DisableSessionAck");
  set(FrameType::kSteeringSetAck, "SteeringSetAck");
  set(FrameType::kAgentCommandsReply, "AgentCommandsReply");
  return names;
}();

// The requests, in the order the refusal text lists them.
constexpr FrameType kRequests[] = {
    FrameType::kSpawn,
    FrameType::kAttach,
    FrameType::kAttachWithRuntime,
    FrameType::kList,
    FrameType::kStop,
    FrameType::kStopV2,
    FrameType::kRestart,
    FrameType::kConsentSubscribe,
    FrameType::kConsentResolve,
    FrameType::kConsentRulesGet,
    FrameType::kConsentRulesPut,
    FrameType::kConsentSubscribeV2,
    FrameType::kConsentResolveV2,
    FrameType::kConsentRulesPutV2,
    FrameType::kPermissionSubscribe,
    FrameType::kPermissionResolve,
    FrameType::kHello,
    FrameType::kStatusSubscribe,
    FrameType::kSendText,
    FrameType::kSendTextWithAttachments,
    FrameType::kDaemonSettingsPut,
    FrameType::kAdmissionFenceAcquire,
    FrameType::kShutdown,
    FrameType::kAgentResume,
    FrameType::kAgentSession,
    FrameType::kAccountsSubscribe,
    FrameType::kSessionRename,
    FrameType::kHandoffProbe,
    FrameType::kHandoffOutcomeQuery,
    FrameType::kResumeProbe,
    FrameType::kRecordSource,
    FrameType::kRecordTerminalSource,
    FrameType::kFinishSource,
    FrameType::kDisableSession,
    FrameType::kSteeringSet,
    FrameType::kAgentCommands,
};

// The layouts a payload can have: kSize is two 16-bit numbers, kExitCode one 32-bit number and
// kInstant one 64-bit tick count. kRaw goes into `bytes` and kText into `text`.
enum class PayloadKind { kRaw, kSize, kExitCode, kInstant, kEmpty, kText };

// The single place that ties a type to its layout. Moving a type to another kind changes what both
// ends of the socket write and expect.
PayloadKind KindOf(FrameType type) {
  switch (type) {
    case FrameType::kSpawn:
    case FrameType::kStdin:
    case FrameType::kStopV2:
    case FrameType::kAttached:
    case FrameType::kStdout:
    case FrameType::kAttachedReadOnly: return PayloadKind::kRaw;
    case FrameType::kResize: return PayloadKind::kSize;
    case FrameType::kExited: return PayloadKind::kExitCode;
    case FrameType::kRuntimeStarted: return PayloadKind::kInstant;
    case FrameType::kDetach:
    case FrameType::kStatusSubscribe:
    case FrameType::kAccountsSubscribe: return PayloadKind::kEmpty;
    // Also catches bytes that are no frame type, so Payload and Decode test IsFrameType before
    // they ask for the kind. A new type with a binary payload must be listed above, or its bytes
    // would go through UTF-8 repair.
    default: return PayloadKind::kText;
  }
}

Error Malformed(std::string text) { return Error::Make(ErrorReason::kInvalid, std::move(text)); }

// Carries the reason kArgument, unlike Malformed with kInvalid, so a caller that branches on the
// reason sees a short Resize or Exited payload as a different case from other refusals.
Error OutOfRange(std::string_view what) {
  return Error::Make(ErrorReason::kArgument, fmt::format("{} payload is shorter than 4 bytes", what));
}

}  // namespace

std::string_view FrameTypeName(uint8_t type) { return kNames[type]; }

bool IsFrameType(uint8_t type) { return !kNames[type].empty(); }

// Having a name is not enough: Stdin, Resize, Detach, AdmissionFenceCommit and AdmissionFenceAbort
// are known types but are not in kRequests, so they give false.
bool IsRequestFrame(FrameType type) {
  for (FrameType r : kRequests) {
    if (r == type) return true;
  }
  return false;
}

std::string ExpectedRequestText(FrameType got) {
  std::string text = "expected ";
  for (size_t i = 0; i < std::size(kRequests); ++i) {
    if (i > 0) text += '/';
    text += FrameTypeName(static_cast<uint8_t>(kRequests[i]));
  }
  text += ", got ";
  std::string_view name = FrameTypeName(static_cast<uint8_t>(got));
  // A type without a name is shown as its number, so byte 9 ends the text with "got 9".
  text += name.empty() ? std::to_string(static_cast<int>(got)) : std::string(name);
  return text;
}

// Fills `text` only and does not check that the type has a text payload. Payload picks the member
// by type, so Text(kStdin, "x") would encode as an empty payload, because Stdin is read from
// `bytes`.
LocalFrame LocalFrame::Text(FrameType type, std::string text) {
  LocalFrame frame;
  frame.type = type;
  frame.text = std::move(text);
  return frame;
}

LocalFrame LocalFrame::Raw(FrameType type, std::string bytes) {
  LocalFrame frame;
  frame.type = type;
  frame.bytes = std::move(bytes);
  return frame;
}

LocalFrame LocalFrame::NoSuchAgent(std::string_view agent_id) {
  // Inside the class, Error names the static function that builds an Error frame, not the
  // drav::Error type.
  return Error("no such agent " + EchoedAgentName(agent_id));
}

std::string LocalFrame::EchoedAgentName(std::string_view agent_id) {
  // Measured in UTF-16 units, not bytes. A name of 128 ASCII letters comes back whole; one of 200
  // comes back as its first 128 letters and the ellipsis.
  if (Utf16Length(agent_id) <= kMaxEchoedNameUnits) return std::string(agent_id);
  return std::string(Utf16Prefix(agent_id, kMaxEchoedNameUnits)) + "\u2026";
}

LocalFrame LocalFrame::AgentSessionReply(std::optional<std::string> text) {
  // An absent text and an empty one give the same frame, so the receiver cannot tell them apart.
  return Text(FrameType::kAgentSessionReply, text.value_or(std::string()));
}

std::string LocalFrame::ToString() const {
  std::string_view name = FrameTypeName(static_cast<uint8_t>(type));
  // `bytes` is shown by its size only, but `text` is printed in full, whatever its length.
  return fmt::format(
      "LocalFrame {{ Type = {}, Bytes = {} bytes, Text = {}, Cols = {}, Rows = {}, Work = {}, ExitCode = {}, "
      "StartedAt = {} }}",
      name.empty() ? std::to_string(static_cast<int>(type)) : std::string(name), bytes.size(), text, cols, rows,
      static_cast<int>(work), exit_code, started_at.ToString());
}

FrameHeader FrameCodec::ParseHeader(const std::array<uint8_t, kHeaderSize>& bytes) {
  // Widened to 32 bits unsigned before shifting: a plain uint8_t would be promoted to int, where a
  // high byte moved by 24 reaches the sign bit. The bytes 00 00 01 02 give 258.
  const uint32_t length =
      (uint32_t{bytes[1]} << 24) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 8) | uint32_t{bytes[4]};
  // No range check happens here. FF FF FF FF becomes -1, so the length must go through CheckLength
  // before a buffer is sized with it.
  return {bytes[0], static_cast<int32_t>(length)};
}

// The inverse of ParseHeader: Hello (15) with a length of 258 becomes 0F 00 00 01 02.
std::array<uint8_t, FrameCodec::kHeaderSize> FrameCodec::Header(FrameType type, int32_t length) {
  const auto u = static_cast<uint32_t>(length);
  return {static_cast<uint8_t>(type), static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
}

// Takes 64 bits so that a payload size can be tested before it is narrowed to the 32-bit header
// field. Both ends are allowed: 0 and exactly 8388608 pass.
Result<void> FrameCodec::CheckLength(int64_t length) {
  if (length >= 0 && length <= kMaxPayload) return {};
  return Malformed("frame len " + std::to_string(length));
}

// The returned view points into `frame` or into `scratch`, so both must outlive it and stay
// unchanged while it is in use.
Result<std::string_view> FrameCodec::Payload(const LocalFrame& frame, std::string& scratch) {
  const auto type = static_cast<uint8_t>(frame.type);
  if (!IsFrameType(type)) return Malformed("unencodable frame " + std::to_string(type));
  std::string_view payload;
  switch (KindOf(frame.type)) {
    case PayloadKind::kRaw: payload = frame.bytes; break;
    // The assignment runs right to left: `scratch` takes over the built string first, and the view
    // is then made from `scratch`. A view of the temporary itself would dangle.
    case PayloadKind::kSize: payload = scratch = Dims(frame.cols, frame.rows); break;
    case PayloadKind::kExitCode: payload = scratch = BeInt(frame.exit_code); break;
    case PayloadKind::kInstant: payload = scratch = BeLong(frame.started_at.utc_ticks); break;
    case PayloadKind::kEmpty: break;
    case PayloadKind::kText:
      // Repair can lengthen the text, since U+FFFD takes three bytes and may stand for a single
      // bad one. For that reason the length is checked after the switch, on the bytes that will
      // really be sent.
      if (json::IsValidUtf8(frame.text)) {
        payload = frame.text;
      } else {
        payload = scratch = json::ToValidUtf8(frame.text);
      }
      break;
  }
  // Refused here rather than by the peer, so that the connection stays usable.
  if (auto checked = CheckLength(static_cast<int64_t>(payload.size())); !checked) return checked.error();
  return payload;
}

Result<std::string> FrameCodec::Encode(const LocalFrame& frame) {
  std::string scratch;
  auto payload = Payload(frame, scratch);
  if (!payload) return payload.error();
  // Must be a copy, because the view may point into the local `scratch`.
  return std::string(*payload);
}

Result<std::string> FrameCodec::EncodeFrame(const LocalFrame& frame) {
  std::string scratch;
  auto payload = Payload(frame, scratch);
  if (!payload) return payload.error();
  // The narrowing cast loses nothing, because Payload has already refused anything above 8 MiB.
  const auto header = Header(frame.type, static_cast<int32_t>(payload->size()));
  std::string out;
  out.reserve(kHeaderSize + payload->size());
  out.append(reinterpret_cast<const char*>(header.data()), header.size());
  out.append(*payload);
  return out;
}

Result<LocalFrame> FrameCodec::Decode(uint8_t type, std::string payload) {
  if (!IsFrameType(type)) return Malformed("undecodable frame " + std::to_string(type));
  LocalFrame frame;
  frame.type = static_cast<FrameType>(type);
  switch (KindOf(frame.type)) {
    // For Attached and AttachedReadOnly only `bytes` is filled. The agent id that the builders
    // also put in `text` is not restored here, so a decoded frame with a non-empty id does not
    // compare equal to the one that was built; ParseAttached gets the id.
    case PayloadKind::kRaw: frame.bytes = std::move(payload); break;
    case PayloadKind::kSize:
      // Only a short payload is refused. Bytes after the fourth are ignored, and the same holds
      // for Exited.
      if (payload.size() < 4) return OutOfRange("Resize");
      frame.cols = Be16(payload, 0);
      frame.rows = Be16(payload, 2);
      break;
    case PayloadKind::kExitCode:
      if (payload.size() < 4) return OutOfRange("Exited");
      frame.exit_code = Be32(payload, 0);
      break;
    case PayloadKind::kInstant: {
      auto at = StartedAt(payload);
      if (!at) return at.error();
      frame.started_at = *at;
      break;
    }
    // Whatever bytes came with such a frame are dropped, not refused.
    case PayloadKind::kEmpty: break;
    case PayloadKind::kText:
      if (json::IsValidUtf8(payload)) {
        frame.text = std::move(payload);
      } else {
        frame.text = json::ToValidUtf8(payload);
      }
      break;
  }
  return frame;
}

Result<void> FrameCodec::Require(std::string_view payload, int64_t offset, int64_t count) {
  // The test subtracts instead of computing offset + count, which could overflow for a huge count.
  // Checking the offset first keeps the difference from going negative. An offset equal to the
  // size passes with a count of 0.
  if (offset < 0 || count < 0 || offset > static_cast<int64_t>(payload.size()) ||
      static_cast<int64_t>(payload.size()) - offset < count) {
    return Malformed("Frame payload truncated");
  }
  return {};
}

// The caller must have made sure that two bytes exist at `offset`. The casts to uint8_t matter
// where char is signed: a byte of 0x80 or more would otherwise be sign-extended and spoil the
// upper half. The bytes 01 2C give 300.
uint16_t FrameCodec::Be16(std::string_view payload, size_t offset) {
  return static_cast<uint16_t>((static_cast<uint8_t>(payload[offset]) << 8) | static_cast<uint8_t>(payload[offset + 1]));
}

int32_t FrameCodec::Be32(std::string_view payload, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(payload[offset + i]);
  return static_cast<int32_t>(value);
}

void FrameCodec::AppendBe32(std::string& out, int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xff));
}

std::string FrameCodec::Dims(uint16_t cols, uint16_t rows) {
  // Columns come first, as Decode and ParseSpawn read them: 80 by 24 becomes 00 50 00 18.
  return {static_cast<char>(cols >> 8), static_cast<char>(cols & 0xff), static_cast<char>(rows >> 8),
          static_cast<char>(rows & 0xff)};
}

std::string FrameCodec::BeInt(int32_t value) {
  std::string out;
  AppendBe32(out, value);
  return out;
}

std::string FrameCodec::BeLong(int64_t value) {
  const auto u = static_cast<uint64_t>(value);
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xff));
  return out;
}

void FrameCodec::AppendLp(std::string& out, std::string_view text) {
  // `valid` stays empty unless a repair was needed, and repaired text is not empty, so emptiness
  // tells which string to write. The prefix counts bytes after the repair: "ab" becomes 00 00 00
  // 02 61 62.
  const std::string valid = json::IsValidUtf8(text) ? std::string() : json::ToValidUtf8(text);
  const std::string_view bytes = valid.empty() ? text : std::string_view(valid);
  AppendBe32(out, static_cast<int32_t>(bytes.size()));
  out.append(bytes);
}

// On success `offset` stands just behind the string and is never beyond the payload. On a refusal
// it may already be past the prefix, so a caller has to stop there, not retry.
Result<std::string> FrameCodec::ReadLp(std::string_view payload, size_t& offset) {
  if (auto ok = Require(payload, static_cast<int64_t>(offset), 4); !ok) return ok.error();
  const int32_t count = Be32(payload, offset);
  offset += 4;
  // Tested before the cast to size_t below, where a negative count would become a huge one.
  if (count < 0) return Malformed("Negative length-prefix: " + std::to_string(count));
  if (auto ok = Require(payload, static_cast<int64_t>(offset), count); !ok) return ok.error();
  std::string_view bytes = payload.substr(offset, static_cast<size_t>(count));
  offset += static_cast<size_t>(count);
  return json::IsValidUtf8(bytes) ? std::string(bytes) : json::ToValidUtf8(bytes);
}

// Reads one work byte, two 16-bit sizes, vendor, cwd, a 32-bit argument count and the arguments.
// What follows is optional: private flag, title tag with its title, account. The order has to
// match BuildSpawn, as the fields carry no names.
Result<LocalSpawnRequest> FrameCodec::ParseSpawn(std::string_view payload) {
  if (auto ok = Require(payload, 0, 5); !ok) return ok.error();
  LocalSpawnRequest request;
  request.work = static_cast<WorkLocation>(static_cast<uint8_t>(payload[0]));
  request.cols = Be16(payload, 1);
  request.rows = Be16(payload, 3);
  size_t offset = 5;
  auto vendor = ReadLp(payload, offset);
  if (!vendor) return vendor.error();
  request.vendor = std::move(*vendor);
  auto cwd = ReadLp(payload, offset);
  if (!cwd) return cwd.error();
  request.cwd = std::move(*cwd);
  if (auto ok = Require(payload, static_cast<int64_t>(offset), 4); !ok) return ok.error();
  const int32_t count = Be32(payload, offset);
  offset += 4;
  if (count < 0 || count > kMaxSpawnArgs) return Malformed("Spawn arg count out of range: " + std::to_string(count));
  // Each argument takes at least its 4-byte prefix: a count the payload
  // cannot hold is refused before anything is reserved for it.
  if (int64_t{count} * 4 > static_cast<int64_t>(payload.size() - offset)) {
    return Malformed("Spawn arg count exceeds payload");
  }
  request.args.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    auto arg = ReadLp(payload, offset);
    if (!arg) return arg.error();
    request.args.push_back(std::move(*arg));
  }
  // A payload that ends after the arguments counts as private. If the flag is there, any non-zero
  // byte means private.
  request.is_private = offset < payload.size() ? payload[offset] != 0 : true;
  // When the flag was absent this steps one past the end, so the next test uses >= and not ==.
  ++offset;
  if (offset >= payload.size()) return request;
  const auto tag = static_cast<uint8_t>(payload[offset]);
  if (tag > 2) return request;  // an unknown tag ends the payload before it
  ++offset;
  // Tag 0 means no title, 1 a title given as it is, 2 a derived one. Only 1 and 2 are followed by
  // a string.
  if (tag != 0) {
    auto title = ReadLp(payload, offset);
    if (!title) return title.error();
    request.start_title = SpawnStartTitle{std::move(*title), tag == 2};
  }
  if (offset < payload.size()) {
    auto account = ReadLp(payload, offset);
    if (!account) return account.error();
    // An empty account reads the same as an absent one.
    if (!account->empty()) request.account = std::move(*account);
  }
  return request;
}

std::string FrameCodec::BuildSpawn(const LocalSpawnRequest& request) {
  std::string out;
  out.push_back(static_cast<char>(request.work));
  out += Dims(request.cols, request.rows);
  AppendLp(out, request.vendor);
  AppendLp(out, request.cwd);
  AppendBe32(out, static_cast<int32_t>(request.args.size()));
  for (const auto& arg : request.args) AppendLp(out, arg);
  out.push_back(request.is_private ? 1 : 0);
  if (request.start_title) {
    out.push_back(request.start_title->derived ? 2 : 1);
    AppendLp(out, request.start_title->text);
  } else {
    // Written even without a title. If it were left out, ParseSpawn would take the first byte of
    // the account's length prefix for the tag.
    out.push_back(0);
  }
  if (request.account) AppendLp(out, *request.account);
  return out;
}

Result<StopV2Request> FrameCodec::StopV2(const LocalFrame& frame) {
  if (auto ok = Require(frame.bytes, 0, 1); !ok) return ok.error();
  size_t offset = 1;
  auto id = ReadLp(frame.bytes, offset);
  if (!id) return id.error();
  // Only the value 1 forces; any other byte reads as false.
  return StopV2Request{std::move(*id), frame.bytes[0] == 1};
}

std::string FrameCodec::BuildStopV2(const StopV2Request& request) {
  std::string out(1, request.force ? 1 : 0);
  AppendLp(out, request.agent_id);
  return out;
}

// The replay has no length prefix: it is whatever follows the id, so nothing can be added behind
// it.
LocalFrame FrameCodec::Attached(std::string_view agent_id, std::string_view replay) {
  std::string payload;
  payload.reserve(4 + agent_id.size() + replay.size());
  AppendLp(payload, agent_id);
  payload.append(replay);
  LocalFrame frame = LocalFrame::Raw(FrameType::kAttached, std::move(payload));
  // For the sender's own use. Payload sends only `bytes` for this type, so `text` never reaches
  // the wire.
  frame.text = agent_id;
  return frame;
}

LocalFrame FrameCodec::AttachedReadOnly(std::string_view agent_id, std::string_view reason, std::string_view replay) {
  std::string payload;
  // The 8 covers the two 4-byte length prefixes.
  payload.reserve(8 + agent_id.size() + reason.size() + replay.size());
  AppendLp(payload, agent_id);
  AppendLp(payload, reason);
  payload.append(replay);
  LocalFrame frame = LocalFrame::Raw(FrameType::kAttachedReadOnly, std::move(payload));
  frame.text = agent_id;
  return frame;
}

Result<FrameCodec::AttachedParts> FrameCodec::ParseAttached(const LocalFrame& frame) {
  AttachedParts parts;
  size_t offset = 0;
  auto id = ReadLp(frame.bytes, offset);
  if (!id) return id.error();
  parts.agent_id = std::move(*id);
  // The layout does not say whether a reason is present; only the type does. With the wrong type,
  // the reason and its prefix would end up at the front of the replay.
  if (frame.type == FrameType::kAttachedReadOnly) {
    auto reason = ReadLp(frame.bytes, offset);
    if (!reason) return reason.error();
    parts.reason = std::move(*reason);
  }
  // ReadLp leaves `offset` at most at the end, so substr cannot throw, and a frame without a
  // replay gives an empty string.
  parts.replay = frame.bytes.substr(offset);
  return parts;
}

Result<json::UtcDateTime> FrameCodec::StartedAt(std::string_view payload) {
  if (auto ok = Require(payload, 0, 8); !ok) return ok.error();
  uint64_t u = 0;
  for (size_t i = 0; i < 8; ++i) u = (u << 8) | static_cast<uint8_t>(payload[i]);
  const auto ticks = static_cast<int64_t>(u);
  // Ticks are collected unsigned, so a set top bit shows up here as a negative number and is
  // refused.
  if (ticks < 0 || ticks > kMaxTicks) return Malformed("RuntimeStarted ticks out of range: " + std::to_string(ticks));
  return json::UtcDateTime{ticks};
}

}  // namespace drav
