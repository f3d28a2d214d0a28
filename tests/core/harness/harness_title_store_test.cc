/*
 * Checks that a chain of title stores asks its members in order and stops at the first that has a
 * title. Two counting stores with fixed answers go into a FirstTitleStore, and the read count of
 * the second shows whether it was asked. Compile-time checks keep the chain from being built
 * without a first member.
 */
#include "core/harness/harness_title_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace drav {
namespace {

class FixedTitleStore final : public IHarnessTitleStore {
 public:
  FixedTitleStore(std::optional<StoreTitle> title, bool records) : title_(std::move(title)), records_(records) {}
  bool RecordsChangeTime() const override { return records_; }
  std::optional<StoreTitle> Read() const override {
    ++reads;
    return title_;
  }
  // Mutable because Read is const, yet must count its calls.
  mutable int reads = 0;

 private:
  std::optional<StoreTitle> title_;
  bool records_;
};

TEST(FirstTitleStoreTest, TheFirstMemberWithATitleAnswers) {
  const StoreTitle named{"Named", HarnessTitleKind::kRename, std::chrono::system_clock::time_point(std::chrono::seconds(5))};
  const StoreTitle generated{"Generated", HarnessTitleKind::kAuto, std::nullopt};
  struct Case {
    std::string name;
    std::optional<StoreTitle> first;
    std::optional<StoreTitle> second;
    bool first_records;
    bool second_records;
    std::optional<StoreTitle> expected;
    bool records;
    int second_reads;
  };
  // The chain records change times if either member does, whichever answers: in the first row
  // false and true give true. Once the first store has a title the second is read 0 times.
  const Case cases[] = {
      {"second answers", std::nullopt, generated, false, true, generated, true, 1},
      {"first wins", named, generated, true, false, named, true, 0},
      {"none", std::nullopt, std::nullopt, false, false, std::nullopt, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shared<FixedTitleStore> first = MakeShared<FixedTitleStore>(c.first, c.first_records);
    const Shared<FixedTitleStore> second = MakeShared<FixedTitleStore>(c.second, c.second_records);
    FirstTitleStore store(first, {second});
    EXPECT_EQ(store.Read(), c.expected);
    EXPECT_EQ(store.RecordsChangeTime(), c.records);
    EXPECT_EQ(second->reads, c.second_reads);
  }
  // There is always a first member, and a member is never null: the list
  // holds only stores that exist.
  static_assert(!std::is_constructible_v<FirstTitleStore>);
  static_assert(!std::is_constructible_v<FirstTitleStore, std::vector<Shared<const IHarnessTitleStore>>>);
  static_assert(!std::is_constructible_v<FirstTitleStore, std::vector<std::shared_ptr<const IHarnessTitleStore>>>);
}

}  // namespace
}  // namespace drav
