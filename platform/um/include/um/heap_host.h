// Host-side view of the process heap, for tests; applications never call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

// What a heap block held when it was freed, shown to the observer just before the host overwrites it: a block
// given back keeps its bytes on Windows until the heap hands it out again, so a test can see what code left in the
// blocks it freed (a key it did not wipe). Called on the freeing thread; nullptr removes the observer.
using HeapFreeObserver = std::function<void(std::span<const uint8_t> contents)>;
void HeapHostSetFreeObserver(HeapFreeObserver observer);

// Heap blocks handed out and not yet freed, for leak checks.
size_t HeapHostOutstandingCount();
