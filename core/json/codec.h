#pragma once

// The generic codec: reads and writes any record through its kJson table.
// Include only in the .cc files that instantiate it (see json.h).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace drav::json {
namespace internal {

template <class T>
struct Codec;

template <class T>
concept RecordType = requires { T::kJson.members; };

template <class T>
concept EnumType = std::is_enum_v<T> && requires(T t) { JsonEnum(t); };

// Non-template parts of the value codecs (codec.cc).
bool ReadBool(Reader& r, bool& out);
bool ReadInteger(Reader& r, int64_t& out, int64_t min, int64_t max, std::string_view type_name);
bool ReadUInt64(Reader& r, uint64_t& out);
bool ReadDouble(Reader& r, double& out);
// The nearest double of a JSON number's text; false when it is too large.
bool DoubleOfNumberText(std::string_view text, double& out);
bool ReadString(Reader& r, std::string& out);
bool ReadBytes(Reader& r, Bytes& out);
bool ReadDateTime(Reader& r, DateTimeOffset& out);
bool ReadUtcDateTime(Reader& r, UtcDateTime& out);
bool ReadGuid(Reader& r, Guid& out);
bool ReadJsonElement(Reader& r, JsonElement& out);
bool ReadJsonObject(Reader& r, JsonObject& out);
void WriteDateTime(Writer& w, const DateTimeOffset& value);
void WriteUtcDateTime(Writer& w, const UtcDateTime& value);
void WriteGuid(Writer& w, const Guid& value);
void WriteJsonObject(Writer& w, const JsonObject& value);
// Reduces `keys` to its distinct keys in order of first occurrence and sets
// keep[i] to the index of the last occurrence of keys[i]: a repeated key
// keeps its first position and its last value.
void RemoveDuplicateKeys(std::vector<std::string>& keys, std::vector<size_t>& keep);

// "JSON deserialization for type 'X' was missing required properties including: 'a', 'b'."
std::string MissingRequired(std::string_view type_name, std::span<const std::string_view> names,
                            std::span<const bool> required, std::span<const bool> seen);

// A record's table as the non-template reader sees it.
struct RecordTable {
  std::string_view type_name;
  bool value_record;
  std::span<const std::string_view> names;
  std::span<const bool> readable;
  std::span<const bool> required;
  // Members that Options::values_present requires: readable members of the
  // kinds that read null as empty.
  std::span<const bool> must_be_present;
};
// Reads the member at `index` of the record at `out`.
using ReadMemberFn = bool (*)(Reader& r, void* out, size_t index);
// Reads an object into the record at `out`, which holds its default: each
// member by `read_member`, unknown members skipped, then the required check.
// `seen` has one entry per member, all false.
bool ReadRecord(Reader& r, const RecordTable& table, std::span<bool> seen, void* out, ReadMemberFn read_member);
// Writes the member name (its pre-encoded form on a direct writer), or
// returns false when `omit` leaves the member out. Inline, so that each
// member's omission rule and name length are constants where it is written.
inline bool BeginMember(Writer& w, Omit omit, bool is_null, bool is_default, std::string_view name,
                        std::string_view encoded_name) {
  switch (omit) {
    case Omit::kAlways: return false;
    case Omit::kWhenNull:
      if (is_null) return false;
      break;
    case Omit::kWhenDefault:
      if (is_default) return false;
      break;
    case Omit::kNever: break;
  }
  if (w.direct()) {
    w.EncodedName(encoded_name);
  } else {
    w.Name(name);
  }
  return true;
}
// The text `write` produces for the value at `value`, through the thread's
// kept output buffer.
using WriteValueFn = void (*)(Writer& w, const void* value);
Result<std::string> WriteText(const void* value, WriteValueFn write, const Options& options);
template <class T>
void WriteValue(Writer& w, const void* value) {
  Codec<T>::Write(w, *static_cast<const T*>(value));
}

struct EnumEntry {
  int64_t value;
  std::string_view name;
  bool explicit_wire_name;
};
bool ReadEnum(Reader& r, std::span<const EnumEntry> entries, std::string_view type_name, int64_t& out);
// The member's name, or empty when the value is not a declared member.
std::string_view EnumWireName(std::span<const EnumEntry> entries, int64_t value);

// Reads into a value that holds its default, as a new element or the top
// level does: a record then skips resetting itself first.
template <class T>
bool ReadFresh(Reader& r, T& out) {
  if constexpr (RecordType<T>) {
    return Codec<T>::ReadFresh(r, out);
  } else {
    return Codec<T>::Read(r, out);
  }
}

// The kinds whose reader takes null for their empty value (json.h).
template <class T>
inline constexpr bool kReadsNullAsEmpty = [] {
  if constexpr (RecordType<T>) {
    return !T::kJson.value_record;
  } else {
    return std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> || std::is_same_v<T, JsonObject>;
  }
}();
template <class T>
inline constexpr bool kReadsNullAsEmpty<std::vector<T>> = true;
template <class T>
inline constexpr bool kReadsNullAsEmpty<Map<T>> = true;

template <class T>
bool IsNull(const T&) {
  return false;
}
template <class T>
bool IsNull(const std::optional<T>& value) {
  return !value.has_value();
}

// The zero of a kind, for members left out when default. Strings, sequences,
// maps, byte strings, objects and reference records are never null in
// memory, so never default; hold them in std::optional to leave them out.
template <class T>
bool IsDefault(const T& value) {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return value == T{};
  } else if constexpr (std::is_same_v<T, DateTimeOffset> || std::is_same_v<T, UtcDateTime> ||
                       std::is_same_v<T, Guid>) {
    return value == T{};
  } else if constexpr (std::is_same_v<T, JsonElement>) {
    return !value.IsDefined();
  } else if constexpr (RecordType<T>) {
    if (!T::kJson.value_record) return false;
    return T::kJson.members.Apply([&](const auto&... m) { return (IsDefault(value.*(m.pointer)) && ...); });
  } else {
    return false;
  }
}
template <class T>
bool IsDefault(const std::optional<T>& value) {
  return !value.has_value();
}

template <class T, int64_t kMin, int64_t kMax, const char* kName>
struct IntegerCodec {
  static void Write(Writer& w, T value) { w.Int64(value); }
  static bool Read(Reader& r, T& out) {
    int64_t value;
    if (!ReadInteger(r, value, kMin, kMax, kName)) return false;
    out = static_cast<T>(value);
    return true;
  }
};

inline constexpr char kInt32Name[] = "Int32";
inline constexpr char kInt64Name[] = "Int64";

template <>
struct Codec<int32_t> : IntegerCodec<int32_t, INT32_MIN, INT32_MAX, kInt32Name> {};
template <>
struct Codec<int64_t> : IntegerCodec<int64_t, INT64_MIN, INT64_MAX, kInt64Name> {};

template <>
struct Codec<uint64_t> {
  static void Write(Writer& w, uint64_t value) { w.UInt64(value); }
  static bool Read(Reader& r, uint64_t& out) { return ReadUInt64(r, out); }
};

template <>
struct Codec<bool> {
  static void Write(Writer& w, bool value) { w.Bool(value); }
  static bool Read(Reader& r, bool& out) { return ReadBool(r, out); }
};

template <>
struct Codec<double> {
  static void Write(Writer& w, double value) { w.Double(value); }
  static bool Read(Reader& r, double& out) { return ReadDouble(r, out); }
};

template <>
struct Codec<std::string> {
  static void Write(Writer& w, const std::string& value) { w.String(value); }
  static bool Read(Reader& r, std::string& out) { return ReadString(r, out); }
};

template <>
struct Codec<Bytes> {
  static void Write(Writer& w, const Bytes& value) { w.Base64(value.data.data(), value.data.size()); }
  static bool Read(Reader& r, Bytes& out) { return ReadBytes(r, out); }
};

template <>
struct Codec<DateTimeOffset> {
  static void Write(Writer& w, const DateTimeOffset& value) { WriteDateTime(w, value); }
  static bool Read(Reader& r, DateTimeOffset& out) { return ReadDateTime(r, out); }
};

template <>
struct Codec<UtcDateTime> {
  static void Write(Writer& w, const UtcDateTime& value) { WriteUtcDateTime(w, value); }
  static bool Read(Reader& r, UtcDateTime& out) { return ReadUtcDateTime(r, out); }
};

template <>
struct Codec<Guid> {
  static void Write(Writer& w, const Guid& value) { WriteGuid(w, value); }
  static bool Read(Reader& r, Guid& out) { return ReadGuid(r, out); }
};

template <>
struct Codec<JsonElement> {
  static void Write(Writer& w, const JsonElement& value) { w.Element(value); }
  static bool Read(Reader& r, JsonElement& out) { return ReadJsonElement(r, out); }
};

template <>
struct Codec<JsonObject> {
  static void Write(Writer& w, const JsonObject& value) { WriteJsonObject(w, value); }
  static bool Read(Reader& r, JsonObject& out) { return ReadJsonObject(r, out); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Write(Writer& w, const std::optional<T>& value) {
    if (value.has_value()) {
      Codec<T>::Write(w, *value);
    } else {
      w.Null();
    }
  }
  static bool Read(Reader& r, std::optional<T>& out) {
    if (r.token() == Token::kNull) {
      out.reset();
      return true;
    }
    return ReadFresh(r, out.emplace());
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void Write(Writer& w, const std::vector<T>& value) {
    w.BeginArray();
    for (const auto& element : value) Codec<T>::Write(w, element);
    w.EndArray();
  }
  static bool Read(Reader& r, std::vector<T>& out) {
    out.clear();
    if (r.token() == Token::kNull) return !r.values_present() || r.FailConvert("an array");
    if (r.token() != Token::kBeginArray) return r.FailConvert("an array");
    while (true) {
      if (!r.Read()) return false;
      if (r.token() == Token::kEndArray) return true;
      // Read in place (std::vector<bool> has no element to read into).
      bool ok;
      if constexpr (std::is_same_v<T, bool>) {
        bool element = false;
        ok = Codec<T>::Read(r, element);
        out.push_back(element);
      } else {
        ok = ReadFresh(r, out.emplace_back());
      }
      if (!ok) {
        r.PrependIndex(out.size() - 1);
        return false;
      }
    }
  }
};

template <class T>
struct Codec<Map<T>> {
  static void Write(Writer& w, const Map<T>& value) {
    w.BeginObject();
    for (const auto& [key, element] : value) {
      w.Name(key);
      Codec<T>::Write(w, element);
    }
    w.EndObject();
  }
  static bool Read(Reader& r, Map<T>& out) {
    auto& entries = out.entries();
    entries.clear();
    if (r.token() == Token::kNull) return !r.values_present() || r.FailConvert("an object");
    if (r.token() != Token::kBeginObject) return r.FailConvert("an object");
    while (true) {
      if (!r.Read()) return false;
      if (r.token() == Token::kEndObject) break;
      std::string key;
      r.TextTo(key);
      T element{};
      if (!r.Read() || !ReadFresh(r, element)) {
        r.PrependName(key);
        return false;
      }
      entries.emplace_back(std::move(key), std::move(element));
    }
    Deduplicate(entries);
    return true;
  }

 private:
  static void Deduplicate(std::vector<typename Map<T>::Entry>& entries) {
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (auto& e : entries) keys.push_back(e.first);
    std::vector<size_t> keep;
    RemoveDuplicateKeys(keys, keep);
    if (keep.size() == entries.size()) return;
    // keep[i]: the index whose value lands at the i-th distinct key.
    std::vector<typename Map<T>::Entry> unique;
    unique.reserve(keep.size());
    for (size_t i = 0; i < keep.size(); ++i) unique.emplace_back(std::move(keys[i]), std::move(entries[keep[i]].second));
    entries = std::move(unique);
  }
};

template <EnumType E>
struct Codec<E> {
  static constexpr auto kTable = JsonEnum(E{});
  static constexpr auto kEntries = [] {
    std::array<EnumEntry, kTable.members.size()> entries{};
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& m = kTable.members[i];
      entries[i] = {static_cast<int64_t>(m.value), m.name, m.explicit_wire_name};
    }
    return entries;
  }();

  static void Write(Writer& w, E value) {
    std::string_view name = EnumWireName(kEntries, static_cast<int64_t>(value));
    if (name.empty()) {
      w.Int64(static_cast<int64_t>(value));
    } else {
      w.String(name);
    }
  }
  static bool Read(Reader& r, E& out) {
    int64_t value;
    if (!ReadEnum(r, kEntries, kTable.type_name, value)) return false;
    out = static_cast<E>(value);
    return true;
  }
};

// A member of any record whose field has type F (one instantiation per field
// type, shared by every record).
template <class F>
void WriteField(Writer& w, const F& field, Omit omit, std::string_view name, std::string_view encoded_name) {
  bool is_null = omit == Omit::kWhenNull && IsNull(field);
  bool is_default = omit == Omit::kWhenDefault && IsDefault(field);
  if (BeginMember(w, omit, is_null, is_default, name, encoded_name)) Codec<F>::Write(w, field);
}

template <RecordType T>
struct Codec<T> {
  static constexpr const auto& kInfo = T::kJson;
  static constexpr size_t kCount = std::remove_cvref_t<decltype(kInfo.members)>::kSize;
  static constexpr auto kNames =
      kInfo.members.Apply([](const auto&... m) { return std::array<std::string_view, kCount>{m.name()...}; });
  static constexpr auto kEncodedNames = kInfo.members.Apply(
      [](const auto&... m) { return std::array<std::string_view, kCount>{m.encoded_name()...}; });
  template <class M>
  static constexpr bool kIsComputed = requires(const M& m) { m.getter; };
  static constexpr auto kReadable = kInfo.members.Apply(
      [](const auto&... m) { return std::array<bool, kCount>{(m.omit != Omit::kAlways && !m.write_only)...}; });
  static constexpr auto kRequired =
      kInfo.members.Apply([](const auto&... m) { return std::array<bool, kCount>{m.required...}; });
  static constexpr auto kOmits =
      kInfo.members.Apply([](const auto&... m) { return std::array<Omit, kCount>{m.omit...}; });
  static constexpr auto kMustBePresent = kInfo.members.Apply([](const auto&... m) {
    return std::array<bool, kCount>{
        (m.omit != Omit::kAlways && !m.write_only &&
         kReadsNullAsEmpty<typename std::remove_cvref_t<decltype(m)>::Type>)...};
  });
  static constexpr RecordTable kTable{kInfo.type_name, kInfo.value_record, kNames,
                                      kReadable,       kRequired,          kMustBePresent};

  static void Write(Writer& w, const T& value) {
    w.BeginObject();
    WriteMembers(w, value, std::make_index_sequence<kCount>{});
    w.EndObject();
  }

  static bool Read(Reader& r, T& out) {
    out = T{};
    return ReadFresh(r, out);
  }

  static bool ReadFresh(Reader& r, T& out) {
    std::array<bool, kCount> seen{};
    return ReadRecord(r, kTable, seen, &out, &ReadMemberAt);
  }

 private:
  template <size_t I>
  using MemberAt = std::remove_cvref_t<decltype(kInfo.members.template Get<I>())>;
  // The member pointer of a plain member, as a constant.
  template <size_t I>
  static constexpr auto kPointer = kInfo.members.template Get<I>().pointer;
  // Most records have only plain members: their writes and reads are then
  // spelled out inline, without a function per member.
  static constexpr bool kAllPlain = [] {
    return kInfo.members.Apply([](const auto&... m) { return (!kIsComputed<std::remove_cvref_t<decltype(m)>> && ...); });
  }();

  template <size_t... I>
  static void WriteMembers(Writer& w, const T& value, std::index_sequence<I...>) {
    if constexpr (kAllPlain) {
      (WriteField<typename MemberAt<I>::Type>(w, value.*kPointer<I>, kOmits[I], kNames[I], kEncodedNames[I]), ...);
    } else {
      (WriteMember<I>(w, value), ...);
    }
  }

  template <size_t I>
  static void WriteMember(Writer& w, const T& value) {
    const auto& member = kInfo.members.template Get<I>();
    if constexpr (kIsComputed<MemberAt<I>>) {
      WriteField<typename MemberAt<I>::Type>(w, (value.*(member.getter))(), kOmits[I], kNames[I], kEncodedNames[I]);
    } else {
      WriteField<typename MemberAt<I>::Type>(w, value.*(member.pointer), kOmits[I], kNames[I], kEncodedNames[I]);
    }
  }

  static bool ReadMemberAt(Reader& r, void* out, size_t index) {
    return ReadMember(r, *static_cast<T*>(out), index, std::make_index_sequence<kCount>{});
  }

  template <size_t... I>
  static bool ReadMember(Reader& r, T& out, size_t index, std::index_sequence<I...>) {
    bool ok = false;
    if constexpr (kAllPlain) {
      static_cast<void>(
          ((index == I ? (ok = Codec<typename MemberAt<I>::Type>::Read(r, out.*kPointer<I>), true) : false) || ...));
    } else {
      static_cast<void>(((index == I ? (ok = ReadOne<I>(r, out), true) : false) || ...));
    }
    return ok;
  }

  template <size_t I>
  static bool ReadOne(Reader& r, T& out) {
    const auto& member = kInfo.members.template Get<I>();
    if constexpr (kIsComputed<std::remove_cvref_t<decltype(member)>>) {
      return r.Skip();  // never reached: computed members are not readable
    } else {
      using M = typename std::remove_cvref_t<decltype(member)>::Type;
      return Codec<M>::Read(r, out.*(member.pointer));
    }
  }
};

}  // namespace internal

template <class T>
Result<std::string> Write(const T& value, const Options& options) {
  return internal::WriteText(&value, &internal::WriteValue<T>, options);
}

template <class T>
Result<T> Read(std::string_view json, const Options& options) {
  Reader reader(json, options);
  T value{};
  if (reader.Read() && internal::ReadFresh(reader, value) && reader.Finish()) {
    return {boost::system::in_place_value, std::move(value)};
  }
  return {boost::system::in_place_error, reader.TakeError()};
}

}  // namespace drav::json
