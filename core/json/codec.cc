/*
 * Turns JSON tokens into typed values and back. A read function judges the token the reader stands
 * on, and leaves the reader on the last token of its value, so the loop around it calls Read() to
 * go on. Failure is a false result with the message left on the reader, and the object and record
 * loops add their member's name as it passes outward. Records are driven by a table of names and
 * flags plus a callback that reads one member by index. Writing a whole value to text goes through
 * a callback too, into a buffer each thread reuses.
 */
#include "core/json/codec.h"

#include <charconv>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "core/base/base64.h"
#include "core/json/value_text.h"

namespace drav::json::internal {
namespace {

// Judges the spelling, not the value: 1.0 and 1e3 are refused as integers although both are whole
// numbers.
bool IsIntegerText(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

std::string_view TrimSpaces(std::string_view text) {
  constexpr std::string_view kSpaces = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpaces) - first + 1);
}

// The largest per-thread output buffer kept between writes.
constexpr size_t kMaxKeptBuffer = size_t{4} << 20;

// Whether two names are the same bytes: names are short, so compared in
// place rather than by a library call.
inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Members usually arrive in declaration order, so the search starts after
// the last match.
size_t FindMember(const RecordTable& table, std::string_view name, size_t start, bool ignore_case) {
  const size_t count = table.names.size();
  for (size_t k = 0; k < count; ++k) {
    size_t i = start + k < count ? start + k : start + k - count;
    if (table.readable[i] && NamesMatch(table.names[i], name, ignore_case)) return i;
  }
  return count;
}

}  // namespace

bool ReadBool(Reader& r, bool& out) {
  if (r.token() == Token::kTrue || r.token() == Token::kFalse) {
    out = r.token() == Token::kTrue;
    return true;
  }
  return r.FailConvert("Boolean");
}

// The bounds are inclusive. On failure `out` may already hold the parsed number, since the range
// is checked after from_chars has stored it; callers must not use it then.
bool ReadInteger(Reader& r, int64_t& out, int64_t min, int64_t max, std::string_view type_name) {
  if (r.token() != Token::kNumber || !IsIntegerText(r.number_text())) return r.FailConvert(type_name);
  std::string_view text = r.number_text();
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || ptr != text.data() + text.size() || out < min || out > max) {
    return r.FailConvert(type_name);
  }
  return true;
}

bool ReadUInt64(Reader& r, uint64_t& out) {
  if (r.token() != Token::kNumber || !IsIntegerText(r.number_text())) return r.FailConvert("UInt64");
  std::string_view text = r.number_text();
  // For an unsigned type from_chars takes no minus sign, so -1 fails here instead of wrapping to a
  // huge value.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || ptr != text.data() + text.size()) return r.FailConvert("UInt64");
  return true;
}

bool DoubleOfNumberText(std::string_view text, double& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars gives the same code for too large and too small and leaves `out` unset, so strtod
  // decides: 1e-400 becomes 0 and is accepted, 1e400 becomes infinity and is refused. The copy is
  // needed because strtod wants a terminated string, which a view does not promise.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest double (zero or a subnormal); overflow
    // would be infinite, which JSON cannot hold.
    std::string copy(text);
    out = std::strtod(copy.c_str(), nullptr);
    return std::isfinite(out);
  }
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool ReadDouble(Reader& r, double& out) {
  if (r.token() != Token::kNumber || !DoubleOfNumberText(r.number_text(), out)) return r.FailConvert("Double");
  return true;
}

// Null reads as the empty string unless the reader insists on present values; after that the two
// can no longer be told apart.
bool ReadString(Reader& r, std::string& out) {
  if (r.token() == Token::kNull) {
    if (r.values_present()) return r.FailConvert("String");
    out.clear();
    return true;
  }
  if (r.token() != Token::kString) return r.FailConvert("String");
  r.TextTo(out);
  return true;
}

bool ReadBytes(Reader& r, Bytes& out) {
  if (r.token() == Token::kNull) {
    if (r.values_present()) return r.FailConvert("Byte[]");
    out.data.clear();
    return true;
  }
  if (r.token() != Token::kString) return r.FailConvert("Byte[]");
  if (!DecodeBase64(r.Text(), out.data)) return r.Fail("The JSON value is not in a supported Base64 format.");
  return true;
}

// Null is refused here whatever the reader's options, unlike for strings and bytes, which have an
// empty value to fall back on.
bool ReadDateTime(Reader& r, DateTimeOffset& out) {
  if (r.token() != Token::kString) return r.FailConvert("DateTimeOffset");
  auto value = DateTimeOffset::Parse(r.Text());
  if (!value) return r.Fail("The JSON value is not in a supported DateTimeOffset format.");
  out = *value;
  return true;
}

void WriteDateTime(Writer& w, const DateTimeOffset& value) {
  char text[kCommonDateTimeTextSize];
  // A length of 0 means the value has no common form, and the slower ToString() writes it instead.
  if (const size_t n = CommonDateTimeText(value, text); n != 0) {
    w.PlainString(std::string_view(text, n));
  } else {
    w.PlainString(value.ToString());
  }
}

bool ReadUtcDateTime(Reader& r, UtcDateTime& out) {
  if (r.token() != Token::kString) return r.FailConvert("DateTime");
  auto value = UtcDateTime::Parse(r.Text());
  if (!value) return r.Fail("The JSON value is not in a supported DateTime format.");
  out = *value;
  return true;
}

void WriteUtcDateTime(Writer& w, const UtcDateTime& value) { w.PlainString(value.ToString()); }

bool ReadGuid(Reader& r, Guid& out) {
  if (r.token() != Token::kString) return r.FailConvert("Guid");
  auto value = Guid::Parse(r.Text());
  if (!value) return r.FailConvert("Guid");
  out = *value;
  return true;
}

void WriteGuid(Writer& w, const Guid& value) {
  char text[kGuidTextSize];
  GuidText(value, text);
  // The view spans the whole array, so GuidText must fill every character of it; no terminator is
  // expected.
  w.PlainString(std::string_view(text, sizeof text));
}

bool ReadJsonElement(Reader& r, JsonElement& out) { return ReadElement(r, out); }

bool ReadJsonObject(Reader& r, JsonObject& out) {
  // Cleared first, so null gives an empty object and no old members survive. After a failure the
  // members read before it remain in `out`.
  out = JsonObject();
  if (r.token() == Token::kNull) return !r.values_present() || r.FailConvert("JsonObject");
  if (r.token() != Token::kBeginObject) return r.FailConvert("JsonObject");
  std::string name;
  while (true) {
    if (!r.Read()) return false;
    if (r.token() == Token::kEndObject) return true;
    // Copied because the reader moves on to the value before the name is used, both for storing
    // the member and for the error path.
    r.TextTo(name);
    JsonElement value;
    if (!r.Read() || !ReadElement(r, value)) {
      r.PrependName(name);
      return false;
    }
    out.Set(name, std::move(value));
  }
}

void WriteJsonObject(Writer& w, const JsonObject& value) {
  w.BeginObject();
  for (const auto& [name, element] : value) {
    w.Name(name);
    w.Element(element);
  }
  w.EndObject();
}

// Leaves each key once, in order of first appearance, while `keep` gets the index of its last
// appearance, so that the last value wins. For keys a, b, a the result is keys a, b and keep 2, 1.
// Without duplicates `keys` stays untouched and `keep` is 0, 1, 2 and so on.
void RemoveDuplicateKeys(std::vector<std::string>& keys, std::vector<size_t>& keep) {
  keep.clear();
  // The map's keys are views into `keys`, so no string may be moved or changed until the loop
  // below is done with the lookups.
  std::unordered_map<std::string_view, size_t> slot_of;
  slot_of.reserve(keys.size());
  std::vector<size_t> first;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto [it, inserted] = slot_of.try_emplace(keys[i], keep.size());
    if (inserted) {
      keep.push_back(i);
      first.push_back(i);
    } else {
      keep[it->second] = i;
    }
  }
  if (keep.size() == keys.size()) return;
  std::vector<std::string> unique;
  unique.reserve(first.size());
  for (size_t i : first) unique.push_back(std::move(keys[i]));
  keys = std::move(unique);
}

// The first entry with the value wins. A value without an entry of its own, such as a union of
// flags, gives an empty view.
std::string_view EnumWireName(std::span<const EnumEntry> entries, int64_t value) {
  for (const auto& e : entries) {
    if (e.value == value) return e.name;
  }
  return {};
}

bool ReadEnum(Reader& r, std::span<const EnumEntry> entries, std::string_view type_name, int64_t& out) {
  // A number need not match an entry; anything within 32 bits is accepted.
  if (r.token() == Token::kNumber) return ReadInteger(r, out, INT32_MIN, INT32_MAX, type_name);
  if (r.token() != Token::kString) return r.FailConvert(type_name);
  std::string_view text = TrimSpaces(r.Text());
  // An exact name comes before every other reading, so a name made of digits or holding a comma is
  // still found.
  for (const auto& e : entries) {
    if (e.name == text) {
      out = e.value;
      return true;
    }
  }
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    // from_chars accepts a minus sign but no plus, so only the plus is dropped: "+5" is parsed as
    // "5", "-5" as it stands.
    if (text[0] == '+') text.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || out < INT32_MIN || out > INT32_MAX) return r.FailConvert(type_name);
    return true;
  }
  // A comma-joined union of flags.
  int64_t value = 0;
  while (true) {
    size_t comma = text.find(',');
    std::string_view part = TrimSpaces(text.substr(0, comma));
    bool matched = false;
    for (const auto& e : entries) {
      // A single name in another letter case also ends up here, as a union of one. Names set
      // explicitly must match exactly; the others ignore case. With Read = 1 and Write = 2, "read,
      // WRITE" gives 3. One unmatched part fails the whole text.
      if (e.explicit_wire_name ? e.name == part : NamesMatch(e.name, part, true)) {
        value |= e.value;
        matched = true;
        break;
      }
    }
    if (!matched) return r.FailConvert(type_name);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  out = value;
  return true;
}

std::string MissingRequired(std::string_view type_name, std::span<const std::string_view> names,
                            std::span<const bool> required, std::span<const bool> seen) {
  constexpr size_t kCutOff = 60;
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!required[i] || seen[i]) continue;
    if (!list.empty()) list += ", ";
    list += '\'';
    list += names[i];
    list += '\'';
    // Tested after a name is added, so names are never cut, and the list may run past the limit.
    // With names of 30 characters the first brings it to 32 and the second to 66, where it stops.
    if (list.size() >= kCutOff) break;
  }
  return fmt::format("JSON deserialization for type '{}' was missing required properties including: {}.", type_name,
                     list);
}

// `seen` must hold a flag for each table entry, all false on entry, as nothing here clears them.
// An accepted null returns with `out` and `seen` untouched, and without the checks for required
// members.
bool ReadRecord(Reader& r, const RecordTable& table, std::span<bool> seen, void* out, ReadMemberFn read_member) {
  if (r.token() == Token::kNull) {
    if (table.value_record || r.values_present()) return r.FailConvert(table.type_name);
    return true;
  }
  if (r.token() != Token::kBeginObject) return r.FailConvert(table.type_name);
  const size_t count = table.names.size();
  size_t next = 0;
  while (true) {
    if (!r.Read()) return false;
    if (r.token() == Token::kEndObject) break;
    // The member after the last one read, the usual case, is taken without
    // the search.
    const std::string_view name = r.Text();
    size_t index = next < count && table.readable[next] && SameName(table.names[next], name)
                       ? next
                       : FindMember(table, name, next, r.case_insensitive());
    if (!r.Read()) return false;
    // An unknown member is skipped with its whole value, and `next` stays put, so the following
    // known member is still found on the first try.
    if (index == count) {
      if (!r.Skip()) return false;
      continue;
    }
    if (!read_member(r, out, index)) {
      // Uses the table's spelling, as the view of the input's name may not outlive the reads
      // since.
      r.PrependName(table.names[index]);
      return false;
    }
    // A repeated member is read again over the earlier one; the flag only records that it came at
    // least once.
    seen[index] = true;
    next = index + 1;
  }
  for (size_t i = 0; i < count; ++i) {
    if (table.required[i] && !seen[i]) return r.Fail(MissingRequired(table.type_name, table.names, table.required, seen));
  }
  if (r.values_present()) {
    for (size_t i = 0; i < count; ++i) {
      if (table.must_be_present[i] && !seen[i]) {
        return r.Fail(MissingRequired(table.type_name, table.names, table.must_be_present, seen));
      }
    }
  }
  return true;
}

Result<std::string> WriteText(const void* value, WriteValueFn write, const Options& options) {
  // Each thread keeps one output buffer, so a write grows no buffer once
  // warm; the result is one exact-size copy.
  // A write nested inside another on the same thread (a member whose codec
  // writes a record to text) must not share the outer write's buffer.
  thread_local std::string buffer;
  thread_local bool buffer_in_use = false;
  if (buffer_in_use) {
    std::string own;
    Writer writer(options, own);
    write(writer, value);
    if (!writer.ok()) return {boost::system::in_place_error, MakeError(writer.error(), "$", 0, 0)};
    writer.TrimToText();
    return {boost::system::in_place_value, std::move(own)};
  }
  // Clears the flag even when the callback throws. Left set, it would send every later write on
  // this thread down the nested path, with a new buffer each time.
  struct InUse {
    bool& flag;
    explicit InUse(bool& f) : flag(f) { flag = true; }
    ~InUse() { flag = false; }
  };
  Writer writer(options, buffer);
  {
    InUse in_use(buffer_in_use);
    write(writer, value);
  }
  // The copy must come before the buffer is given up on the next line. Swapping with an empty
  // string frees the memory, which clear() would keep, so one huge value does not stay allocated
  // for the thread's life.
  std::string text = writer.ok() ? std::string(writer.text()) : std::string();
  if (buffer.capacity() > kMaxKeptBuffer) std::string().swap(buffer);
  if (!writer.ok()) return {boost::system::in_place_error, MakeError(writer.error(), "$", 0, 0)};
  return {boost::system::in_place_value, std::move(text)};
}

}  // namespace drav::json::internal
