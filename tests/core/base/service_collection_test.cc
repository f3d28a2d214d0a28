#include "core/base/service_collection.h"

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace drav {
namespace {

using ::testing::HasSubstr;

struct Widget {
  int id = 0;
};

class Shape {
 public:
  virtual ~Shape() = default;
  virtual int Corners() const = 0;
};

class Square final : public Shape {
 public:
  int Corners() const override { return 4; }
};

TEST(ServiceCollectionTest, ReadyMadeInstancesAreHandedOutAsTheyAre) {
  ServiceCollection services;
  const Shared<Widget> widget = MakeShared<Widget>(Widget{7});
  EXPECT_EQ(&services.AddInstance(widget).AddInstance<Shape>(MakeShared<Square>()), &services);
  EXPECT_TRUE(services.Contains<Widget>());
  EXPECT_EQ(&services.Get<Widget>().get(), &widget.get());
  EXPECT_EQ(services.Get<Shape>()->Corners(), 4);

  // A later registration replaces the earlier one.
  services.AddInstance(MakeShared<Widget>(Widget{8}));
  EXPECT_EQ(services.Get<Widget>()->id, 8);
}

// What is registered and handed out is a Shared: an empty instance, a null
// factory or a factory of a plain std::shared_ptr does not compile.
template <class Argument>
concept RegistersAsServiceInstance = requires(ServiceCollection& services, Argument argument) {
  services.AddInstance<Widget>(argument);
};
template <class Argument>
concept RegistersAsServiceFactory = requires(ServiceCollection& services, Argument argument) {
  services.AddSingleton<Widget>(argument);
};
static_assert(RegistersAsServiceInstance<Shared<Widget>>);
static_assert(!RegistersAsServiceInstance<std::shared_ptr<Widget>>);
static_assert(!RegistersAsServiceInstance<std::nullptr_t>);
static_assert(RegistersAsServiceFactory<Shared<Widget> (*)(const ServiceCollection&)>);
static_assert(!RegistersAsServiceFactory<std::shared_ptr<Widget> (*)(const ServiceCollection&)>);
static_assert(!RegistersAsServiceFactory<std::nullptr_t>);
static_assert(std::is_same_v<decltype(std::declval<const ServiceCollection&>().Get<Widget>()), Shared<Widget>>);

TEST(ServiceCollectionTest, MissingRegistrationsAreNamed) {
  ServiceCollection services;
  EXPECT_FALSE(services.Contains<Widget>());
  try {
    services.Get<Widget>();
    FAIL() << "expected a logic_error";
  } catch (const std::logic_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("No service of type drav::"));
    EXPECT_THAT(e.what(), HasSubstr("Widget is registered"));
  }
  EXPECT_FALSE(services.Contains<Widget>());
}

TEST(ServiceCollectionTest, FactoryRunsOnceOnTheFirstRequest) {
  ServiceCollection services;
  services.AddInstance(MakeShared<Widget>(Widget{3}));
  std::atomic<int> created = 0;
  services.AddSingleton<Shape>([&](const ServiceCollection& registered) -> Shared<Shape> {
    ++created;
    EXPECT_EQ(registered.Get<Widget>()->id, 3);  // a factory may use other services
    return MakeShared<Square>();
  });
  EXPECT_EQ(created, 0);
  EXPECT_TRUE(services.Contains<Shape>());

  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::shared_ptr<Shape>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = services.Get<Shape>();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(created, 1);
  for (const auto& shape : seen) EXPECT_EQ(shape, seen[0]);
  EXPECT_EQ(&services.Get<Shape>().get(), seen[0].get());
}

TEST(ServiceCollectionTest, AFailingFactoryIsTriedAgainOnTheNextRequest) {
  ServiceCollection services;
  int calls = 0;
  services.AddSingleton<Widget>([&](const ServiceCollection&) {
    if (++calls == 1) throw std::runtime_error("registry unreadable");
    return MakeShared<Widget>(Widget{calls});
  });
  EXPECT_THROW(
      {
        try {
          services.Get<Widget>();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "registry unreadable");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(services.Get<Widget>()->id, 2);
  EXPECT_EQ(services.Get<Widget>()->id, 2);
  EXPECT_EQ(calls, 2);
}

TEST(ServiceCollectionTest, AFactoryThatNeedsItsOwnServiceFailsInsteadOfHanging) {
  ServiceCollection services;
  services.AddSingleton<Widget>([](const ServiceCollection& registered) { return registered.Get<Widget>(); });
  try {
    services.Get<Widget>();
    FAIL() << "expected a logic_error";
  } catch (const std::logic_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Widget was requested while it was being created"));
  }
}

}  // namespace
}  // namespace drav
