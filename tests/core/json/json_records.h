/*
 * Gives the tests C++ structs that can be compared as a whole, each carrying a constexpr table
 * that pairs JSON names with member pointers. The enum has its table in a free function instead,
 * since an enum cannot hold a static member. The last struct nests the others, so they must be
 * declared before it.
 */
#pragma once

// Small records used by the JSON contract tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav::json_test {

namespace json = drav::json;

struct Ack {
  int64_t next_line_number = 0;
  bool operator==(const Ack&) const = default;
  // The table must stay below the fields: a static member's initializer sees just the names
  // declared before it. The name passed first is a plain string, so renaming the struct does not
  // change it.
  static constexpr auto kJson = json::ValueRecord("TranscriptBatchAck", json::Member("next_line_number", &Ack::next_line_number));
};

enum class Liveness { kLive = 0, kNotFound = 1, kDefault = 2, kReviewFlow = 4 };
// The parameter is unnamed because its type alone selects this overload.
constexpr auto JsonEnum(Liveness) {
  return json::Enum("AgentLiveness", json::EnumWire(Liveness::kLive, "live"),
                    json::EnumWire(Liveness::kNotFound, "not_found"), json::EnumName(Liveness::kDefault, "Default"),
                    json::EnumName(Liveness::kReviewFlow, "ReviewFlow"));
}

struct Line {
  int64_t line_number = 0;
  std::string text;
  bool operator==(const Line&) const = default;
  static constexpr auto kJson =
      json::Record("Line", json::Member("line_number", &Line::line_number), json::Member("text", &Line::text));
};

// One member of every kind, with the leave-out conditions.
struct Everything {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> note;
  bool flag = false;
  int32_t count = 0;
  uint64_t big = 0;
  double ratio = 0;
  std::optional<int64_t> maybe;
  json::DateTimeOffset at;
  std::optional<json::Guid> guid;
  json::Bytes data;
  json::JsonElement raw;
  std::optional<json::JsonObject> extra;
  Liveness liveness = Liveness::kLive;
  std::vector<Line> lines;
  // An element can be null, which stays distinct from an empty string.
  std::vector<std::optional<std::string>> tags;
  json::Map<int64_t> counters;
  json::Map<json::JsonElement> meta;
  std::optional<Ack> ack;
  int64_t skipped = 0;
  int32_t sparse = 0;
  // Compares skipped too, although the table marks it Ignored, so two values that differ just
  // there are unequal. A NaN in ratio makes a value unequal even to itself.
  bool operator==(const Everything&) const = default;
  // title and note have the same type and differ in OmitWhenNull alone, which puts both treatments
  // of a null side by side. sparse has its condition on the default, 0, as it cannot be null.
  static constexpr auto kJson = json::Record(
      "Everything", json::Member("id", &Everything::id).Required(), json::Member("title", &Everything::title),
      json::Member("note", &Everything::note).OmitWhenNull(), json::Member("flag", &Everything::flag),
      json::Member("count", &Everything::count), json::Member("big", &Everything::big),
      json::Member("ratio", &Everything::ratio), json::Member("maybe", &Everything::maybe),
      json::Member("at", &Everything::at), json::Member("guid", &Everything::guid),
      json::Member("data", &Everything::data), json::Member("raw", &Everything::raw),
      json::Member("extra", &Everything::extra).OmitWhenNull(), json::Member("liveness", &Everything::liveness),
      json::Member("lines", &Everything::lines), json::Member("tags", &Everything::tags),
      json::Member("counters", &Everything::counters), json::Member("meta", &Everything::meta),
      json::Member("ack", &Everything::ack).OmitWhenNull(), json::Member("skipped", &Everything::skipped).Ignored(),
      json::Member("sparse", &Everything::sparse).OmitWhenDefault());
};

}  // namespace drav::json_test
