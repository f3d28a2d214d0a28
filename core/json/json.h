#pragma once

// The JSON contract: every wire and state record is written and read through
// one generic codec driven by the record's compile-time table (record.h).
//
//   auto text = json::Write(ack, json::ContextOptions());   // Result<std::string>
//   auto ack = json::Read<TranscriptBatchAck>(text, json::HubOptions());
//   if (!ack) log(ack.error().message);
//
// A failure is an Error with the reason "invalid", the message
// "<what> Path: $.x | LineNumber: 0 | BytePositionInLine: 7." (line and byte
// zero-based) and the JSON path of the value being read ("$" at the root) as
// its subject.
//
// Member kinds: bool, int32_t, int64_t, uint64_t, double, std::string,
// json::Bytes, json::DateTimeOffset, json::UtcDateTime, json::Guid, json::JsonElement,
// json::JsonObject, enumerations with a JsonEnum table, records with a kJson
// table, std::vector<T>, json::Map<T> and std::optional<T> of any of them.
//
// Null: std::optional<T> holds JSON null as nullopt and writes nullopt as
// null. A plain std::string, Bytes, JsonObject, std::vector, Map or
// (non-value) record member reads null as its empty/default value, so input
// that carries null where the contract does not enforce non-null still reads;
// declare the member std::optional when the null must survive a round trip.
// A plain bool, number, date-time, GUID, enumeration or value record refuses
// null ("The JSON value could not be converted to Int64.").
//
// Instantiation: this header only declares Read and Write. A family header
// declares its records and includes this header; one .cc file per family
// (25-50 records) includes "core/json/codec.h" and instantiates the codec:
//
//   #include "core/json/codec.h"
//   DRAV_JSON_INSTANTIATE(TranscriptBatch)
//   DRAV_JSON_INSTANTIATE(TranscriptBatchAck)
//
// Callers anywhere then call json::Read<TranscriptBatch> / json::Write with
// only this header included. A nested record needs no instantiation of its
// own unless it is also read or written at the top level.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/json/record.h"
#include "core/json/values.h"

namespace drav::json {

// A free-form value a record carries (a tool call's input) may nest as deep
// as a protobuf Struct allows.
inline constexpr int kMaxValueDepth = 100;
// The deepest nesting of containers read or written: such a value with room
// for the records around it (the transcript line or agent message that holds
// it, the canonical batch event, the hub message). Every reader and writer
// of the daemon, the hub's and the loopback test server's, uses this one
// limit, so that what one side writes the other reads.
inline constexpr int kMaxDepth = kMaxValueDepth + 28;

enum class Escaping : uint8_t {
  // Files, spools, HTTP bodies: everything outside printable ASCII and the
  // characters " & ' + < > ` are written as \uXXXX.
  kConservative,
  // Hub messages: only controls, invisible separators, private-use,
  // unassigned and non-BMP characters are escaped.
  kRelaxed,
};

struct Options {
  // Member names matched ignoring (ASCII) case on read.
  bool case_insensitive_names = false;
  Escaping escaping = Escaping::kConservative;
  // Two-space indentation, for files meant for people.
  bool indented = false;
  // Copy each record member's pre-encoded name instead of escaping it. Only
  // compact output uses them; the bytes are the same either way (wire names
  // hold nothing that either escaping changes).
  bool direct_writers = true;
  // A lone UTF-16 surrogate escape reads as U+FFFD instead of failing: hub
  // peers and vendors' programs write them (a JavaScript string cut in the
  // middle of an emoji, which JSON.stringify escapes half by half).
  bool lone_surrogates_as_replacement = false;
  // Containers nested deeper than this are refused (reader and writer).
  int max_depth = kMaxDepth;
  // The reader reports `//` and `/* */` comments, wherever white space may
  // stand, as comment tokens instead of refusing them.
  bool comments_as_tokens = false;
  // Members of the kinds that read null as empty (strings, byte strings,
  // arrays, maps, objects, reference records) must be present and not null,
  // also as array elements and map values: a missing or null one fails the
  // read. For files whose usability rests on those values being there.
  bool values_present = false;
};

// Files, spools, HTTP bodies, child-process messages.
constexpr Options ContextOptions() { return {}; }
// Every control-socket message: exact names, conservative escaping, compact
// output. The same set as ContextOptions, named for the control socket's
// callers so that a change to one is a decision about the other.
constexpr Options ControlSocketOptions() { return ContextOptions(); }
// JSON that a vendor's program wrote: its transcripts and the stores the
// daemon tails, its ACP or app-server frames, its hook bodies and command
// output. The context's rules, except that a lone surrogate escape reads as
// U+FFFD: a text cut between the halves of a pair keeps the rest of its line.
constexpr Options VendorInputOptions() {
  Options options = ContextOptions();
  options.lone_surrogates_as_replacement = true;
  return options;
}
// Both hub connections.
constexpr Options HubOptions() { return {true, Escaping::kRelaxed, false, true, true}; }
// Files written for people (config.json).
constexpr Options IndentedOptions() { return {false, Escaping::kConservative, true, false}; }

// The error of a failed read or write, as described above.
Error MakeError(std::string_view message, std::string path, int64_t line_number, int64_t byte_position_in_line);

template <class T>
Result<std::string> Write(const T& value, const Options& options = ContextOptions());

template <class T>
Result<T> Read(std::string_view json, const Options& options = ContextOptions());

// Parses any JSON value into a raw element.
Result<JsonElement> ParseElement(std::string_view json, const Options& options = ContextOptions());

// The naming policy for members without an explicit wire name:
// "HighestAcceptedSeq" -> "highest_accepted_seq", "XMLReader" -> "xml_reader".
std::string ToSnakeCaseLower(std::string_view name);

}  // namespace drav::json

// Instantiates json::Read<T> and json::Write<T>; use at global scope in a .cc
// file that includes "core/json/codec.h". The type is looked up from inside
// namespace drav::json, so a name in namespace drav needs no qualification.
#define DRAV_JSON_INSTANTIATE(...)                                                                  \
  namespace drav::json {                                                                           \
  template Result<std::string> Write<__VA_ARGS__>(const __VA_ARGS__&, const Options&);               \
  template Result<__VA_ARGS__> Read<__VA_ARGS__>(std::string_view, const Options&);                 \
  }
