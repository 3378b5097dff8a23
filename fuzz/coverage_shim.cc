// Edge coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// g++ calls __sanitizer_cov_trace_pc() at the start of every basic block but
// has no inline counters of its own. This file (built without coverage) hashes
// each call site together with the previous one, as an edge, into a table of
// 8-bit counters that libFuzzer reads as its coverage features.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(uint8_t* begin, uint8_t* end);
void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);
}

namespace {

constexpr size_t kCounters = size_t{1} << 16;

// Counters and the matching pc table: libFuzzer reports "cov:" from the
// table, one entry (pc, flags) per counter.
alignas(64) uint8_t counters[kCounters];
uintptr_t pcs[kCounters * 2];

thread_local uintptr_t previous = 0;

uintptr_t Mix(uintptr_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

struct Register {
  Register() {
    for (size_t i = 0; i < kCounters; ++i) pcs[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(pcs, pcs + 2 * kCounters);
  }
};
// Before any instrumented constructor reaches the hook.
__attribute__((init_priority(101))) Register registered;

}  // namespace

extern "C" __attribute__((no_sanitize_address)) void __sanitizer_cov_trace_pc() {
  uintptr_t here = Mix(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  size_t i = (here ^ previous) & (kCounters - 1);
  previous = here >> 1;
  uint8_t& c = counters[i];
  c = static_cast<uint8_t>(c + 1);
}

// g++ also reports comparisons of floating-point values, which libFuzzer has
// no hooks for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
