#include "core/process/heap_memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/fs/shared_read.h"
#include "core/fs/unique_fd.h"

namespace drav {

namespace {

// /proc/self/pagemap: one 64-bit entry per page.
constexpr uint64_t kPresent = uint64_t{1} << 63;
constexpr uint64_t kFileOrShared = uint64_t{1} << 61;

struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// The private, read-only mappings of files (not the kernel's [vdso] and the
// like, which have no inode), from the lines of /proc/self/maps:
// "start-end perms offset dev inode path".
std::vector<Mapping> ReadOnlyFileMappings() {
  std::vector<Mapping> mappings;
  Result<std::string> maps = SharedFileText::ReadAllBytesShared("/proc/self/maps");
  if (!maps) return mappings;
  std::string_view rest = *maps;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    Mapping mapping;
    const char* p = line.data();
    const char* const stop = p + line.size();
    auto [after_start, start_error] = std::from_chars(p, stop, mapping.start, 16);
    if (start_error != std::errc() || after_start == stop || *after_start != '-') continue;
    auto [after_end, end_error] = std::from_chars(after_start + 1, stop, mapping.end, 16);
    if (end_error != std::errc() || stop - after_end < 5) continue;
    const std::string_view perms(after_end + 1, 4);
    if (perms[0] != 'r' || perms[1] != '-' || perms[3] != 'p') continue;
    // The inode, after the offset and the device.
    std::string_view fields(after_end + 5, static_cast<size_t>(stop - after_end - 5));
    for (int skip = 0; skip < 2; ++skip) {
      fields.remove_prefix(std::min(fields.find_first_not_of(' '), fields.size()));
      fields.remove_prefix(std::min(fields.find(' '), fields.size()));
    }
    fields.remove_prefix(std::min(fields.find_first_not_of(' '), fields.size()));
    unsigned long inode = 0;
    if (std::from_chars(fields.data(), fields.data() + fields.size(), inode).ec != std::errc() || inode == 0) {
      continue;
    }
    mappings.push_back(mapping);
  }
  return mappings;
}

// Opened on first use, which BoundHeap makes while the process may still
// open it, and kept; pread needs no shared offset. Closed at exec: a
// successor opens its own.
const UniqueFd& PageMap() {
  static const UniqueFd* const page_map = new UniqueFd(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  return *page_map;
}

}  // namespace

void BoundHeap() {
  // Transcript lines and ACP frames come in bursts of buffers from 64 KiB to
  // a few MiB. With glibc's defaults each burst maps fresh pages and hands
  // them back afterwards, which costs more than the parsing itself; a fixed
  // threshold keeps them in the heap, maps anything larger on its own (and
  // unmaps it on free), and stops glibc from raising the threshold after
  // the first large free.
  ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
  // The free top of an arena is given back past one such buffer. An arena
  // is at most 64 MiB, so a threshold that large would never trim one.
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // Every thread that allocates would otherwise get an arena of its own (64
  // MiB reserved each, up to eight per CPU), and the memory a burst leaves
  // free in one arena is of no use to the next. The daemon's threads mostly
  // wait; two arenas are enough to keep them from queuing on one lock.
  ::mallopt(M_ARENA_MAX, 2);
  (void)PageMap();
}

void ReleaseFreedHeap() { ::malloc_trim(0); }

size_t ReleaseMappedFilePages() {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const UniqueFd& pagemap = PageMap();
  if (!pagemap.valid()) return 0;
  size_t released = 0;
  // Unmaps [from, to) when it is not empty.
  const auto release = [&](uintptr_t from, uintptr_t to) {
    if (to > from && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0) released += to - from;
  };
  std::array<uint64_t, 512> entries{};
  for (const Mapping& mapping : ReadOnlyFileMappings()) {
    uintptr_t run = 0;  // start of the run of the file's own pages; 0: none
    for (uintptr_t at = mapping.start; at < mapping.end;) {
      const size_t count = std::min<size_t>(entries.size(), (mapping.end - at) / page);
      const ssize_t got = ::pread(pagemap.get(), entries.data(), count * sizeof(uint64_t),
                                  static_cast<off_t>(at / page * sizeof(uint64_t)));
      if (got <= 0) break;
      const size_t read = static_cast<size_t>(got) / sizeof(uint64_t);
      for (size_t i = 0; i < read; ++i, at += page) {
        const bool own_page = (entries[i] & kPresent) != 0 && (entries[i] & kFileOrShared) != 0;
        if (own_page && run == 0) run = at;
        if (!own_page && run != 0) {
          release(run, at);
          run = 0;
        }
      }
    }
    if (run != 0) release(run, mapping.end);
  }
  return released;
}

}  // namespace drav
