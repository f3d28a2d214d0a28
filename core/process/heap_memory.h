#pragma once

// The process's memory: how the allocator is bounded, how memory freed
// after a burst goes back to the system, and how the pages of code and
// read-only data that only the start-up used stop counting against the
// daemon.

#include <cstddef>

namespace drav {

// Sets the allocator's bounds; once, first thing in main, before any thread
// starts. Also opens this process's page map for ReleaseMappedFilePages and
// keeps it: once the process is made non-dumpable its /proc entries belong
// to root, and only root could open it then.
void BoundHeap();

// Gives the free pages inside every arena back to the system (the address
// space stays reserved). Costs a walk of the free lists: call it where a
// burst has just ended, not per message.
void ReleaseFreedHeap();

// Unmaps from this process every resident page of its read-only file
// mappings (the executable's and the libraries' code and constants) that is
// still the file's own page: it stays in the page cache, shared with
// whoever else maps it, and the next use maps it again with a minor fault.
// A page the process made its own (relocated data, a debugger's breakpoint)
// is never touched. Answers the bytes unmapped. The start-up runs far more
// code than an idle daemon does (configuration, vendor probes, TLS set-up,
// the first connection); call it once that is over. Releases nothing when
// the page map could not be opened (first used after the process was made
// non-dumpable, by a user other than root).
size_t ReleaseMappedFilePages();

}  // namespace drav
