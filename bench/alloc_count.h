// Bytes held through operator new, counted by replacing it in the program
// that links alloc_count.cc: the live total and its peak since a reset.
#pragma once

#include <cstddef>

namespace bench {

size_t LiveBytes();
size_t PeakBytes();
// Starts a new peak from the bytes live now.
void ResetPeak();

}  // namespace bench
