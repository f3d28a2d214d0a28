// Arbitrary bytes into a record with nested records, sequences, maps and raw
// JSON: the read never crashes, and a record that reads writes back and reads
// again equal, under both option sets.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.h"
#include "core/json/element_access.h"

namespace drav::fuzz {

struct Inner {
  int64_t n = 0;
  std::optional<std::string> s;
  json::Map<json::JsonElement> raw;
  // Written and never read: whatever "echo" the input holds changes nothing.
  std::string Echo() const { return s.value_or("none"); }
  bool operator==(const Inner&) const = default;
  static constexpr auto kJson =
      json::Record("Inner", json::Member("n", &Inner::n), json::Member("s", &Inner::s).OmitWhenNull(),
                   json::Member("raw", &Inner::raw), json::Computed("echo", &Inner::Echo));
};

enum class Kind { kA = 1, kB = 2 };
constexpr auto JsonEnum(Kind) { return json::Enum("Kind", json::EnumWire(Kind::kA, "a"), json::EnumName(Kind::kB, "B")); }

struct Outer {
  std::string id;
  std::optional<int32_t> count;
  uint64_t big = 0;
  double d = 0;
  bool flag = false;
  Kind kind = Kind::kA;
  json::DateTimeOffset at;
  std::optional<json::Guid> guid;
  std::optional<json::Bytes> bytes;
  std::optional<json::JsonElement> element;
  std::optional<json::JsonObject> object;
  std::vector<Inner> inners;
  std::optional<std::vector<std::optional<std::string>>> strings;
  json::Map<int32_t> counts;
  std::optional<Inner> child;
  bool operator==(const Outer&) const = default;
  static constexpr auto kJson = json::Record(
      "Outer", json::Member("id", &Outer::id).Required(), json::Member("count", &Outer::count).OmitWhenNull(),
      json::Member("big", &Outer::big).OmitWhenDefault(), json::Member("d", &Outer::d), json::Member("flag", &Outer::flag),
      json::Member("kind", &Outer::kind), json::Member("at", &Outer::at), json::Member("guid", &Outer::guid),
      json::Member("bytes", &Outer::bytes), json::Member("element", &Outer::element),
      json::Member("object", &Outer::object), json::Member("inners", &Outer::inners),
      json::Member("strings", &Outer::strings), json::Member("counts", &Outer::counts),
      json::Member("child", &Outer::child));
};

}  // namespace drav::fuzz

DRAV_JSON_INSTANTIATE(fuzz::Outer)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drav;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const json::Options& options : {json::ContextOptions(), json::HubOptions(), json::IndentedOptions()}) {
    auto first = json::Read<fuzz::Outer>(input, options);
    if (!first) continue;
    auto text = json::Write(*first, options);
    // Only nesting deeper than the limit or a date-time outside the
    // representable range may refuse to write back.
    if (!text) continue;
    auto second = json::Read<fuzz::Outer>(*text, options);
    if (!second || !(*second == *first)) std::abort();
    auto again = json::Write(*second, options);
    if (!again || *again != *text) std::abort();
  }
  auto element = json::ParseElement(input);
  if (element) {
    auto text = json::Write(*element, json::HubOptions());
    if (!text || !(*json::ParseElement(*text, json::HubOptions()) == *element)) std::abort();
  }
  // The views of text read where it stands are those of its element, and
  // text that is no JSON value gives none.
  if (const std::optional<json::MemberViews> views = json::MemberViews::OfText(input)) {
    if (!element) std::abort();
    const json::MemberViews expected(*element);
    const auto members = views->Members();
    const auto expected_members = expected.Members();
    if (views->IsObject() != expected.IsObject() || members.size() != expected_members.size()) std::abort();
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].first != expected_members[i].first) std::abort();
      const std::optional<json::JsonElement> copy = views->Element(members[i].first);
      if (!copy || copy->text() != expected.Element(members[i].first)->text()) std::abort();
    }
  }
  return 0;
}
