// A failed property of a fuzz target: print what went wrong and abort, so
// that libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond, ...)                                                    \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ::fuzz::Explain(__VA_ARGS__);                                              \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

namespace fuzz {

inline void Explain() {}
template <typename... Texts>
void Explain(const Texts&... texts) {
  ((std::fprintf(stderr, "  %.*s\n", static_cast<int>(std::string_view(texts).size()),
                 std::string_view(texts).data())),
   ...);
}

}  // namespace fuzz
