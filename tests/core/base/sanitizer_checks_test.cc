// The sanitized build leaves UndefinedBehaviorSanitizer's null and
// alignment checks out of the installed libraries' headers only
// (cmake/third-party-ubsan.ignorelist): our own code keeps them, and so do
// the calls it makes on those libraries' types.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace drav {
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The sanitized preset builds with both sanitizers at once.
#define DRAV_TEST_SANITIZED 1
#endif
#endif

struct Counter {
  int count = 0;
  int Count() const { return count; }
};

// Kept from the optimizer's sight, so that each case reaches its check.
template <typename T>
T* Opaque(T* pointer) {
  asm volatile("" : "+r"(pointer));
  return pointer;
}

TEST(SanitizerChecksTest, OurCodeKeepsItsNullAndAlignmentChecks) {
#ifndef DRAV_TEST_SANITIZED
  GTEST_SKIP() << "not a sanitized build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  alignas(8) unsigned char bytes[16] = {};
  const struct {
    const char* name;
    void (*run)(unsigned char*);
    const char* report;
  } cases[] = {
      {"a misaligned load",
       [](unsigned char* at) {
         const auto* word = Opaque(reinterpret_cast<const std::uint32_t*>(at + 1));
         std::printf("%u\n", *word);
       },
       "misaligned address"},
      {"a member call on null",
       [](unsigned char*) { std::printf("%d\n", Opaque(static_cast<Counter*>(nullptr))->Count()); },
       "member call on null pointer of type"},
      {"a member access through null",
       [](unsigned char*) { std::printf("%d\n", Opaque(static_cast<Counter*>(nullptr))->count); },
       "member access within null pointer of type"},
      {"a call on a library's type through null",
       [](unsigned char*) { std::printf("%zu\n", Opaque(static_cast<std::string*>(nullptr))->size()); },
       "member call on null pointer of type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.run(bytes), c.report);
  }
#endif
}

}  // namespace
}  // namespace drav
