// Coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc: g++ calls
// __sanitizer_cov_trace_pc at every basic block, and clang's libFuzzer no longer counts those
// calls, so each call's return address is hashed into a table of 8-bit counters registered
// with libFuzzer as one module. trace-cmp callbacks are libFuzzer's own. Collisions only blur
// coverage a little. This file must be built without coverage instrumentation.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {
constexpr unsigned kBits = 17;
alignas(64) uint8_t counters[size_t{1} << kBits];

__attribute__((constructor)) void RegisterCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
}
}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  counters[((pc ^ (pc >> kBits)) * 0x9E3779B97F4A7C15ull) >> (64 - kBits)]++;
}

// g++ also traces floating-point comparisons, which libFuzzer has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
