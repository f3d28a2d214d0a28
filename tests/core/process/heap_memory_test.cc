// Handing back the pages of read-only file mappings: what is still the
// file's own page goes, a page the process made its own stays.

#include "core/process/heap_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "core/fs/unique_fd.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

class ReleaseMappedFilePagesTest : public testing_support::ScratchDirTest {
 protected:
  static size_t Page() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

  // Whether the page at `at` is mapped into this process now.
  static bool Present(const void* at) {
    UniqueFd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    uint64_t entry = 0;
    const off_t offset = static_cast<off_t>(reinterpret_cast<uintptr_t>(at) / Page() * sizeof entry);
    if (::pread(pagemap.get(), &entry, sizeof entry, offset) != sizeof entry) return false;
    return (entry >> 63) != 0;
  }

  // A file of `pages` pages, page i filled with the letter 'a' + i.
  int FileOfPages(int pages) {
    const std::string path = (root_ / "mapped").string();
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < pages; ++i) out << std::string(Page(), static_cast<char>('a' + i));
    out.close();
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
};

TEST_F(ReleaseMappedFilePagesTest, TheFilesOwnPagesGoAndComeBackAsTheyWere) {
  constexpr int kPages = 8;
  UniqueFd file(FileOfPages(kPages));
  ASSERT_TRUE(file.valid());
  void* mapped = ::mmap(nullptr, kPages * Page(), PROT_READ, MAP_PRIVATE, file.get(), 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const auto* bytes = static_cast<const volatile char*>(mapped);
  for (int i = 0; i < kPages; ++i) ASSERT_EQ(bytes[i * Page()], 'a' + i);
  for (int i = 0; i < kPages; ++i) ASSERT_TRUE(Present(const_cast<const char*>(bytes) + i * Page())) << i;

  EXPECT_GE(ReleaseMappedFilePages(), kPages * Page());

  for (int i = 0; i < kPages; ++i) EXPECT_FALSE(Present(const_cast<const char*>(bytes) + i * Page())) << i;
  // The next read maps the same bytes again.
  for (int i = 0; i < kPages; ++i) EXPECT_EQ(bytes[i * Page() + Page() - 1], 'a' + i) << i;
  ::munmap(mapped, kPages * Page());
}

TEST_F(ReleaseMappedFilePagesTest, APageTheProcessWroteKeepsItsBytes) {
  // As relocated data is: written while writable, then read-only; the
  // written page is the process's own copy and must survive, the others go.
  constexpr int kPages = 4;
  UniqueFd file(FileOfPages(kPages));
  ASSERT_TRUE(file.valid());
  void* mapped = ::mmap(nullptr, kPages * Page(), PROT_READ | PROT_WRITE, MAP_PRIVATE, file.get(), 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* bytes = static_cast<volatile char*>(mapped);
  for (int i = 0; i < kPages; ++i) ASSERT_EQ(bytes[i * Page()], 'a' + i);
  bytes[1 * Page()] = 'X';
  ASSERT_EQ(::mprotect(mapped, kPages * Page(), PROT_READ), 0);

  ReleaseMappedFilePages();

  const auto page = [&](int i) -> const char* { return const_cast<const char*>(bytes) + i * Page(); };
  EXPECT_TRUE(Present(page(1)));
  EXPECT_FALSE(Present(page(0)));
  EXPECT_FALSE(Present(page(2)));
  EXPECT_EQ(bytes[1 * Page()], 'X');
  EXPECT_EQ(bytes[1 * Page() + 1], 'b');
  EXPECT_EQ(bytes[2 * Page()], 'c');
  ::munmap(mapped, kPages * Page());
}

}  // namespace
}  // namespace drav
