#pragma once

// The value types that records hold beside the plain C++ ones (bool,
// int32_t, int64_t, uint64_t, double, std::string, std::optional,
// std::vector): date-times with offsets, GUIDs, byte strings, raw JSON
// values, editable JSON objects and insertion-ordered string-keyed maps.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drav::json {

// How a writer escapes strings (json.h).
enum class Escaping : uint8_t;

// A point in time with the UTC offset it was expressed in, in ticks of
// 100 ns since 0001-01-01T00:00:00 UTC. The zero value is that instant at
// offset +00:00. Equality compares both the instant and the offset.
struct DateTimeOffset {
  static constexpr int64_t kTicksPerSecond = 10'000'000;
  static constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
  // Ticks of 1970-01-01T00:00:00Z.
  static constexpr int64_t kUnixEpochTicks = 621'355'968'000'000'000;

  int64_t utc_ticks = 0;
  int16_t offset_minutes = 0;

  // The clock time in the value's own offset, in ticks.
  constexpr int64_t LocalTicks() const { return utc_ticks + offset_minutes * kTicksPerMinute; }

  // Nanoseconds below 100 are dropped.
  static DateTimeOffset FromUnixNanos(int64_t unix_nanos, int offset_minutes = 0);
  // A system clock reading (Clock::UtcNow), in UTC.
  static DateTimeOffset FromSystemTime(std::chrono::system_clock::time_point at) {
    return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  }
  int64_t ToUnixNanos() const;

  // 2024-05-01T12:00:00.12+02:00: the clock time in the value's offset, the
  // fraction without trailing zeros (none when zero), never "Z".
  std::string ToString() const;
  // The ISO 8601 shapes of the wire: a date alone; or date, T, hh:mm, then
  // optional :ss and .fraction (1-16 digits, 7 kept), then an optional
  // offset (Z, +hh or +hh:mm, at most 14 hours). Without an offset the text
  // is local time, taken at the machine's offset for that time (or UTC, for
  // records whose writers mean UTC). Hour 24 with zero minutes, seconds and
  // fraction is midnight of the next day.
  enum class WithoutOffset { kLocal, kUtc };
  static std::optional<DateTimeOffset> Parse(std::string_view text,
                                             WithoutOffset without_offset = WithoutOffset::kLocal);

  bool operator==(const DateTimeOffset&) const = default;
};

// A UTC instant in ticks of 100 ns since 0001-01-01T00:00:00 UTC, written
// with "Z" (the control socket's date-times): 2025-03-04T05:06:07.25Z, the
// fraction without trailing zeros (none when zero). Reads every shape that
// DateTimeOffset reads and keeps only the instant.
struct UtcDateTime {
  int64_t utc_ticks = 0;

  static UtcDateTime FromUnixNanos(int64_t unix_nanos) { return {DateTimeOffset::FromUnixNanos(unix_nanos).utc_ticks}; }
  int64_t ToUnixNanos() const { return DateTimeOffset{utc_ticks, 0}.ToUnixNanos(); }

  std::string ToString() const;
  static std::optional<UtcDateTime> Parse(std::string_view text);

  bool operator==(const UtcDateTime&) const = default;
};

// A 128-bit identifier, bytes in the order of its text form.
struct Guid {
  std::array<uint8_t, 16> bytes{};

  // Lower-case hex in groups of 8-4-4-4-12.
  std::string ToString() const;
  // Exactly 36 characters in that grouping, hex digits in either case.
  static std::optional<Guid> Parse(std::string_view text);

  bool operator==(const Guid&) const = default;
};

// A byte string, written as standard padded base64.
struct Bytes {
  std::vector<uint8_t> data;
  bool operator==(const Bytes&) const = default;
};

// A read-only JSON value kept as compact text: numbers keep the digits they
// were read with (1.50 stays 1.50), member order and duplicates are kept.
// Written back token by token, strings re-escaped by the output's rules.
// A default-constructed element holds no value at all (not even null) and
// cannot be written.
//
// The text is canonical (strings escaped minimally, as reading keeps them)
// unless the element was made from a writer's output for one escaping
// (FromWrittenText): a compact output with that escaping then copies it as
// it stands, so a value made to be sent is escaped once.
class JsonElement {
 public:
  enum class Kind { kUndefined, kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

  JsonElement() = default;
  static JsonElement Null();
  // Text its writer made in the form reading it would keep (compact, strings
  // escaped minimally, well-formed UTF-8, nested no deeper than a reader
  // takes), taken without a second reading. Debug builds read it again.
  static JsonElement FromCanonicalText(std::string text);
  // Compact text that a Writer with `escaping` wrote (from well-formed UTF-8),
  // its containers nested `depth` deep, no deeper than a reader takes. Debug
  // builds read it again and check that writing it makes the same text.
  static JsonElement FromWrittenText(std::string text, Escaping escaping, int depth);

  Kind kind() const;
  bool IsDefined() const { return !text_.empty(); }
  // Compact JSON text of the value; empty when undefined. Its strings are
  // escaped as written_for() says (minimally when it says none).
  std::string_view text() const { return text_; }
  // The escaping of a writer's text; none for canonical text.
  std::optional<Escaping> written_for() const;
  // How deep a written text's containers nest (0 for canonical text).
  int depth() const { return depth_; }

  // The same value: equal texts of one form, or equal canonical texts.
  bool operator==(const JsonElement& other) const;

 private:
  friend class ElementCopy;  // a reader's copy of a value, canonical as read
  static constexpr uint8_t kCanonical = 0xFF;
  explicit JsonElement(std::string text) : text_(std::move(text)) {}
  std::string text_;
  uint8_t form_ = kCanonical;
  uint8_t depth_ = 0;
};

// An editable JSON object: members in order, names compared exactly.
class JsonObject {
 public:
  using Entry = std::pair<std::string, JsonElement>;

  // Replaces the value of an existing member in place, else appends.
  void Set(std::string_view name, JsonElement value);
  const JsonElement* Find(std::string_view name) const;
  bool Remove(std::string_view name);

  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }

  bool operator==(const JsonObject&) const = default;

 private:
  std::vector<Entry> members_;
};

// A string-keyed map that keeps insertion order, as the wire requires
// (entries are written in the order they were added; replacing a value
// keeps its position). Look-up is linear: these maps are small.
template <class T>
class Map {
 public:
  using Entry = std::pair<std::string, T>;

  Map() = default;
  Map(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) Set(e.first, e.second);
  }

  void Set(std::string_view key, T value) {
    if (T* found = Find(key)) {
      *found = std::move(value);
    } else {
      entries_.emplace_back(std::string(key), std::move(value));
    }
  }
  T& operator[](std::string_view key) {
    if (T* found = Find(key)) return *found;
    return entries_.emplace_back(std::string(key), T{}).second;
  }
  T* Find(std::string_view key) {
    for (auto& e : entries_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  const T* Find(std::string_view key) const { return const_cast<Map*>(this)->Find(key); }
  bool Erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.erase(it);
        return true;
      }
    }
    return false;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }

  // Used by the reader, which removes duplicate keys once at the end.
  std::vector<Entry>& entries() { return entries_; }

  bool operator==(const Map&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace drav::json
