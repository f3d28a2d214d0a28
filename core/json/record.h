#pragma once

// Compile-time contract tables for records and enumerations.
//
// A record is a plain struct with one static member table, members listed in
// wire order:
//
//   struct TranscriptBatchAck {
//     int64_t next_line_number = 0;
//     std::optional<std::string> note;
//     bool operator==(const TranscriptBatchAck&) const = default;
//     static constexpr auto kJson = json::ValueRecord("TranscriptBatchAck",
//         json::Member("next_line_number", &TranscriptBatchAck::next_line_number).Required(),
//         json::Member("note", &TranscriptBatchAck::note).OmitWhenNull());
//   };
//
// `Record` declares a record that may be null on the wire (JSON null read into
// a plain member of it leaves the default; use std::optional to keep the null).
// `ValueRecord` declares a record that is a value: null read into it fails.
//
// An enumeration declares its table with a constexpr free function found by
// argument-dependent look-up:
//
//   enum class AgentLiveness { kLive, kNotFound, kDefault };
//   constexpr auto JsonEnum(AgentLiveness) {
//     return json::Enum("AgentLiveness",
//         json::EnumWire(AgentLiveness::kLive, "live"),          // explicit wire name
//         json::EnumWire(AgentLiveness::kNotFound, "not_found"),
//         json::EnumName(AgentLiveness::kDefault, "Default"));    // the member's own name
//   }
//
// An explicit wire name is matched exactly on read; a member's own name in any
// letter case. Integers and comma-joined names (a union of flags) also read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace drav::json {

// When a member is left out of the output.
enum class Omit : uint8_t {
  kNever,          // always written
  kWhenNull,       // left out when it holds null (an empty std::optional)
  kWhenDefault,    // left out when it holds the zero of its kind
  kAlways,         // never written and never read: an input member of that name is skipped
};

namespace internal {

// Wire names are copied into the output unescaped by both escaping modes, so
// they are restricted to printable ASCII that neither mode escapes.
constexpr bool IsPlainWireChar(char c) {
  return c > 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '&' && c != '\'' && c != '+' &&
         c != '<' && c != '>' && c != '`';
}

}  // namespace internal

template <class C, class M, size_t N>
struct MemberInfo {
  using Class = C;
  using Type = M;

  M C::*pointer;
  std::array<char, N + 2> encoded{};  // "name":
  Omit omit = Omit::kNever;
  bool required = false;
  // Written but never read: an input member of that name is skipped whatever
  // it holds (a computed member such as a protocol version tag).
  bool write_only = false;

  constexpr std::string_view name() const { return {encoded.data() + 1, N - 1}; }
  constexpr std::string_view encoded_name() const { return {encoded.data(), encoded.size()}; }

  // The member must appear in the input (it may be null where its kind can).
  constexpr MemberInfo Required() const { return With(omit, true); }
  constexpr MemberInfo OmitWhenNull() const { return With(Omit::kWhenNull, required); }
  constexpr MemberInfo OmitWhenDefault() const { return With(Omit::kWhenDefault, required); }
  constexpr MemberInfo Ignored() const { return With(Omit::kAlways, required); }
  constexpr MemberInfo WriteOnly() const {
    MemberInfo copy = *this;
    copy.write_only = true;
    return copy;
  }

 private:
  constexpr MemberInfo With(Omit o, bool r) const {
    MemberInfo copy = *this;
    copy.omit = o;
    copy.required = r;
    return copy;
  }
};

// `name` is the wire name, used verbatim.
template <size_t N, class C, class M>
constexpr MemberInfo<C, M, N> Member(const char (&name)[N], M C::*pointer) {
  MemberInfo<C, M, N> info{pointer};
  info.encoded[0] = '"';
  for (size_t i = 0; i + 1 < N; ++i) {
    // Fails the constant evaluation of the table: not a plain wire name.
    if (!internal::IsPlainWireChar(name[i])) throw "wire names are printable ASCII that needs no escaping";
    info.encoded[i + 1] = name[i];
  }
  info.encoded[N] = '"';
  info.encoded[N + 1] = ':';
  return info;
}

// A value computed from the record, written under `name` and never read (an
// input member of that name is skipped):
//   json::Computed("browser_uri", &DeviceCodeResponse::BrowserUri)
template <class C, class R, size_t N>
struct ComputedInfo {
  using Class = C;
  using Type = R;

  R (C::*getter)() const;
  std::array<char, N + 2> encoded{};
  Omit omit = Omit::kNever;
  bool required = false;
  // Computed values are written only.
  bool write_only = true;

  constexpr std::string_view name() const { return {encoded.data() + 1, N - 1}; }
  constexpr std::string_view encoded_name() const { return {encoded.data(), encoded.size()}; }
};

template <size_t N, class C, class R>
constexpr ComputedInfo<C, R, N> Computed(const char (&name)[N], R (C::*getter)() const) {
  const auto plain = Member(name, static_cast<int C::*>(nullptr));
  ComputedInfo<C, R, N> info{getter};
  info.encoded = plain.encoded;
  return info;
}

namespace internal {

// One member's place in a MemberList.
template <size_t I, class M>
struct MemberSlot {
  M member;
};

template <class Indices, class... Ms>
struct MemberSlots;

template <size_t... Is, class... Ms>
struct MemberSlots<std::index_sequence<Is...>, Ms...> : MemberSlot<Is, Ms>... {
  constexpr explicit MemberSlots(Ms... members) : MemberSlot<Is, Ms>{members}... {}

  template <class F>
  constexpr decltype(auto) Apply(F&& f) const {
    return std::forward<F>(f)(static_cast<const MemberSlot<Is, Ms>&>(*this).member...);
  }
};

template <size_t I, class M>
constexpr const M& SlotAt(const MemberSlot<I, M>& slot) {
  return slot.member;
}

}  // namespace internal

// The members of a record's table in wire order. A plain list of bases instead
// of std::tuple: every header that declares records builds its tables, and
// std::tuple's constructor constraints made that the larger part of those
// headers' compile time.
template <class... Ms>
struct MemberList : internal::MemberSlots<std::index_sequence_for<Ms...>, Ms...> {
  static constexpr size_t kSize = sizeof...(Ms);

  constexpr explicit MemberList(Ms... members)
      : internal::MemberSlots<std::index_sequence_for<Ms...>, Ms...>(members...) {}

  template <size_t I>
  constexpr const auto& Get() const {
    return internal::SlotAt<I>(*this);
  }
};

template <class... Ms>
struct RecordInfo {
  std::string_view type_name;
  bool value_record;
  MemberList<Ms...> members;
};

template <class... Ms>
constexpr RecordInfo<Ms...> Record(std::string_view type_name, Ms... members) {
  return {type_name, false, MemberList<Ms...>(members...)};
}

template <class... Ms>
constexpr RecordInfo<Ms...> ValueRecord(std::string_view type_name, Ms... members) {
  return {type_name, true, MemberList<Ms...>(members...)};
}

template <class E>
struct EnumMember {
  E value;
  std::string_view name;
  bool explicit_wire_name;
};

// A member written as its own declared name, read in any letter case.
template <class E>
constexpr EnumMember<E> EnumName(E value, std::string_view own_name) {
  return {value, own_name, false};
}

// A member with an explicit wire name, read only exactly.
template <class E>
constexpr EnumMember<E> EnumWire(E value, std::string_view wire_name) {
  return {value, wire_name, true};
}

template <class E, size_t N>
struct EnumInfo {
  std::string_view type_name;
  std::array<EnumMember<E>, N> members;
};

template <class E, class... More>
constexpr EnumInfo<E, 1 + sizeof...(More)> Enum(std::string_view type_name, EnumMember<E> first,
                                               More... more) {
  return {type_name, {first, more...}};
}

}  // namespace drav::json
