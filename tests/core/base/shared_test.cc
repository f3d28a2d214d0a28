#include "core/base/shared.h"

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace drav {
namespace {

struct SharedBase {
  virtual ~SharedBase() = default;
  virtual int Id() const = 0;
};

struct SharedDerived final : SharedBase {
  explicit SharedDerived(int id) : id(id) {}
  int Id() const override { return id; }
  int id;
};

// Nothing builds an empty one: no default, no null, no way in from a
// pointer that may be empty, and no narrowing to a type it does not derive.
static_assert(!std::is_default_constructible_v<Shared<SharedBase>>);
static_assert(!std::is_constructible_v<Shared<SharedBase>, std::nullptr_t>);
static_assert(!std::is_constructible_v<Shared<SharedBase>, std::shared_ptr<SharedBase>>);
static_assert(!std::is_constructible_v<Shared<SharedDerived>, Shared<SharedBase>>);
static_assert(std::is_convertible_v<Shared<SharedDerived>, Shared<SharedBase>>);
static_assert(std::is_convertible_v<Shared<SharedDerived>, std::shared_ptr<SharedBase>>);

// A move copies, so the moved-from one still holds its object, and every
// copy shares the one object with the code that keeps a std::shared_ptr.
TEST(SharedTest, AMovedFromOneStillHoldsItsObjectAndCopiesShareIt) {
  Shared<SharedDerived> made = MakeShared<SharedDerived>(7);
  Shared<SharedBase> moved = std::move(made);
  EXPECT_EQ(made->Id(), 7);  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(&moved.get(), &made.get());

  Shared<SharedBase> assigned = MakeShared<SharedDerived>(1);
  assigned = std::move(moved);
  EXPECT_EQ(moved->Id(), 7);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ((*assigned).Id(), 7);

  std::shared_ptr<SharedBase> kept = assigned;
  EXPECT_EQ(kept.get(), &made.get());
  EXPECT_EQ(kept.use_count(), 4);
}

}  // namespace
}  // namespace drav
