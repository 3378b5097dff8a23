/*
 * Replaces the program's global new and delete with malloc and free, adding each block's size to a
 * live total and taking it off again on release. Take also raises the peak, which ResetPeak pulls
 * back to the live figure.
 */
#include "alloc_count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};

void* Take(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  // Counts the usable size, not n, because Give has only the pointer and must subtract the same
  // amount.
  size_t now = live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
               malloc_usable_size(p);
  size_t top = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads top, so the loop also ends once another thread has stored a peak of
  // at least now.
  while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
  return p;
}

void Give(void* p) {
  if (p == nullptr) return;
  live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Take(n); }
void* operator new[](size_t n) { return Take(n); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }

namespace bench {

size_t LiveBytes() { return live.load(); }
size_t PeakBytes() { return peak.load(); }
void ResetPeak() { peak.store(live.load()); }

}  // namespace bench
