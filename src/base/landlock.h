// The kernel's file-system sandbox (Landlock, Linux 5.13 and later): a
// process restricts itself, and everything it starts afterwards inherits
// the restriction and cannot lift it. No privileges are needed.
//
// Here it is used one way only: reading and executing stay allowed
// everywhere, writing (creating, removing, renaming, truncating) is allowed
// only beneath the folders and files a rule names.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// The running kernel's Landlock ABI version; 0 where there is none (an older
// kernel, the feature turned off, or not Linux).
int LandlockAbi();

// Restricts the calling process (every thread must be this one: call it
// before any other thread starts, or in a process that has none) so that it
// and all it starts may write only beneath `writable`. Paths that do not
// exist are left out; every other failure is an error, and the process
// must then start nothing. Where the kernel can (ABI 6), signals and abstract Unix
// sockets are also kept inside: nothing restricted can signal or connect to
// a process outside.
Status RestrictWrites(const std::vector<std::string>& writable);

}  // namespace base
