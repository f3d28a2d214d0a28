#pragma once

// Frames of the control socket, shared by the daemon and its clients.
//
// On the wire a frame is a type byte, the payload length as a signed 32-bit
// big-endian integer, then the payload. Every integer inside a payload is
// big-endian too. The frame type alone decides how a payload is read:
// raw bytes (kept as they are), a terminal size, an exit code, an instant,
// nothing, or UTF-8 text (most of it one JSON document). Reading and writing
// on a stream is in frame_io.h.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/json/values.h"

namespace drav {

enum class FrameType : uint8_t {
  kSpawn = 1,
  kAttach = 2,
  kStdin = 3,
  kResize = 4,
  kDetach = 5,
  kList = 6,
  kRestart = 7,
  kStop = 8,
  kStopV2 = 10,
  kConsentSubscribe = 11,
  kConsentResolve = 12,
  kConsentRulesGet = 13,
  kConsentRulesPut = 14,
  kHello = 15,
  kStatusSubscribe = 16,
  kConsentSubscribeV2 = 17,
  kConsentResolveV2 = 18,
  kConsentRulesPutV2 = 19,
  kPermissionSubscribe = 20,
  kPermissionResolve = 21,
  kSendText = 22,
  kDaemonSettingsPut = 23,
  kSendTextWithAttachments = 24,
  kAdmissionFenceAcquire = 25,
  kAdmissionFenceCommit = 26,
  kAdmissionFenceAbort = 27,
  kShutdown = 28,
  kAgentResume = 29,
  kAttachWithRuntime = 30,
  kAgentSession = 31,
  kAccountsSubscribe = 32,
  kSessionRename = 33,
  kHandoffProbe = 34,
  kHandoffOutcomeQuery = 35,
  kResumeProbe = 36,
  kRecordSource = 37,
  kFinishSource = 38,
  kDisableSession = 39,
  kRecordTerminalSource = 40,
  kSteeringSet = 41,
  kAgentCommands = 42,
  kAttached = 64,
  kStdout = 65,
  kExited = 66,
  kError = 67,
  kAgentList = 68,
  kRestartAck = 69,
  kStopAck = 70,
  kAttachedReadOnly = 71,
  kConsentPending = 72,
  kConsentRules = 73,
  kConsentAck = 74,
  kHelloReply = 75,
  kDaemonStatus = 76,
  kPermissionPending = 77,
  kPermissionResolved = 78,
  kPermissionAck = 79,
  kSendTextAck = 80,
  kDaemonSettingsAck = 81,
  kAdmissionFenceAck = 82,
  kShutdownAck = 83,
  kAgentResumeAck = 84,
  kRuntimeStarted = 85,
  kAgentSessionReply = 86,
  kAccountsSnapshot = 87,
  kSessionRenameAck = 88,
  kHandoffProbeReply = 89,
  kHandoffOutcomeReply = 90,
  kResumeProbeReply = 91,
  kRecordSourceAck = 92,
  kFinishSourceAck = 93,
  kDisableSessionAck = 94,
  kSteeringSetAck = 95,
  kAgentCommandsReply = 96,
};

// The member name ("HelloReply"), or empty for a byte that is no frame type.
std::string_view FrameTypeName(uint8_t type);
bool IsFrameType(uint8_t type);
// A type a client may send as the first frame of a connection.
bool IsRequestFrame(FrameType type);
// The answer to a first frame that is no request: "expected Spawn/.../
// AgentCommands, got <Name>".
std::string ExpectedRequestText(FrameType got);

// Where a started agent works.
enum class WorkLocation : uint8_t {
  kBorrowedCwd = 0,    // the given directory, which the daemon does not own
  kOwnedWorktree = 1,  // a worktree the daemon creates and owns
  kInPlace = 2,
};

struct LocalFrame {
  FrameType type = FrameType::kError;
  // Raw-byte frames: the payload itself. Attached and AttachedReadOnly built
  // by Attached()/AttachedReadOnly(): their encoded payload.
  std::string bytes;
  // Text frames: the payload, invalid UTF-8 replaced by U+FFFD. Attached
  // and AttachedReadOnly built here also carry the agent id.
  std::string text;
  uint16_t cols = 0;  // Resize
  uint16_t rows = 0;  // Resize
  WorkLocation work = WorkLocation::kBorrowedCwd;  // carried by no payload
  int32_t exit_code = 0;                           // Exited
  json::UtcDateTime started_at;                    // RuntimeStarted

  bool operator==(const LocalFrame&) const = default;

  static LocalFrame Text(FrameType type, std::string text);
  static LocalFrame Raw(FrameType type, std::string bytes);
  static LocalFrame Error(std::string text) { return Text(FrameType::kError, std::move(text)); }
  // "no such agent <name>", the name as EchoedAgentName gives it.
  static LocalFrame NoSuchAgent(std::string_view agent_id);
  // A name a client sent, as a reply repeats it: its first
  // kMaxEchoedNameUnits UTF-16 units, then "…" when it was longer.
  static constexpr size_t kMaxEchoedNameUnits = 128;
  static std::string EchoedAgentName(std::string_view agent_id);
  static LocalFrame AgentSessionReply(std::optional<std::string> text);

  // "LocalFrame { Type = Hello, Bytes = 0 bytes, Text = ..., ... }".
  std::string ToString() const;
};

// The start title of a Spawn request: given as it is, or derived from the
// first prompt.
struct SpawnStartTitle {
  std::string text;
  bool derived = false;
  bool operator==(const SpawnStartTitle&) const = default;
};

// The Spawn request a client sends (named apart from the process spawner's
// SpawnRequest).
struct LocalSpawnRequest {
  std::string vendor;
  WorkLocation work = WorkLocation::kBorrowedCwd;
  bool is_private = true;
  std::string cwd;
  std::vector<std::string> args;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::optional<std::string> account;  // none for an empty or absent field
  std::optional<SpawnStartTitle> start_title;
  bool operator==(const LocalSpawnRequest&) const = default;
};

struct StopV2Request {
  std::string agent_id;
  bool force = false;
  bool operator==(const StopV2Request&) const = default;
};

struct FrameHeader {
  uint8_t type = 0;
  int32_t length = 0;
};

// Stateless reader and writer of frame payloads. Every refusal is an Error
// with the reason "invalid" (malformed data) and the protocol's own text;
// its `subject` is empty.
struct FrameCodec {
  static constexpr size_t kHeaderSize = 5;
  static constexpr int32_t kMaxPayload = 8 * 1024 * 1024;
  static constexpr int32_t kMaxSpawnArgs = 4096;
  // 9999-12-31T23:59:59.9999999 in ticks.
  static constexpr int64_t kMaxTicks = 3'155'378'975'999'999'999;

  static FrameHeader ParseHeader(const std::array<uint8_t, kHeaderSize>& bytes);
  static std::array<uint8_t, kHeaderSize> Header(FrameType type, int32_t length);
  // "frame len <length>" for a length that is negative or above 8 MiB.
  static Result<void> CheckLength(int64_t length);

  // The payload of a frame. Raw and text payloads are returned as views of
  // the frame's own members (no copy) unless the text needs repair;
  // fixed-size payloads are built in `scratch`. Refuses an undefined type
  // ("unencodable frame N") and a payload above 8 MiB ("frame len N").
  static Result<std::string_view> Payload(const LocalFrame& frame, std::string& scratch);
  // The payload alone, as a copy.
  static Result<std::string> Encode(const LocalFrame& frame);
  // Header and payload, for writers without gathered writes.
  static Result<std::string> EncodeFrame(const LocalFrame& frame);
  // The frame of a type byte and its payload; the payload is moved, not
  // copied, into `bytes` or (when it is valid UTF-8) into `text`.
  static Result<LocalFrame> Decode(uint8_t type, std::string payload);

  static Result<LocalSpawnRequest> ParseSpawn(std::string_view payload);
  // The payload a client sends; fields after the arguments are written in
  // full (private flag, a title tag, and the account when one is given).
  static std::string BuildSpawn(const LocalSpawnRequest& request);
  static Result<StopV2Request> StopV2(const LocalFrame& frame);
  static std::string BuildStopV2(const StopV2Request& request);
  static LocalFrame Attached(std::string_view agent_id, std::string_view replay);
  static LocalFrame AttachedReadOnly(std::string_view agent_id, std::string_view reason, std::string_view replay);
  // The agent id and what follows it in an Attached / AttachedReadOnly
  // payload.
  struct AttachedParts {
    std::string agent_id;
    std::optional<std::string> reason;  // AttachedReadOnly only
    std::string replay;
  };
  static Result<AttachedParts> ParseAttached(const LocalFrame& frame);
  static Result<json::UtcDateTime> StartedAt(std::string_view payload);

  static std::string Dims(uint16_t cols, uint16_t rows);
  static std::string BeInt(int32_t value);
  static std::string BeLong(int64_t value);
  static uint16_t Be16(std::string_view payload, size_t offset);
  static int32_t Be32(std::string_view payload, size_t offset);
  static void AppendBe32(std::string& out, int32_t value);
  // A length-prefixed string appended to `out`.
  static void AppendLp(std::string& out, std::string_view text);
  // Reads a length-prefixed string at `offset` and advances it.
  static Result<std::string> ReadLp(std::string_view payload, size_t& offset);
  // "Frame payload truncated" unless `count` bytes exist at `offset`.
  static Result<void> Require(std::string_view payload, int64_t offset, int64_t count);
};

}  // namespace drav
