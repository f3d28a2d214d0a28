#pragma once

// The process's heap: how the allocator is bounded, and how memory freed
// after a burst goes back to the system.

namespace drav {

// Sets the allocator's bounds; once, first thing in main, before any thread
// starts.
void BoundHeap();

// Gives the free pages inside every arena back to the system (the address
// space stays reserved). Costs a walk of the free lists: call it where a
// burst has just ended, not per message.
void ReleaseFreedHeap();

}  // namespace drav
