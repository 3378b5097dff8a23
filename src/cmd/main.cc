#include <string>
#include <vector>

#include "base/output.h"
#include "base/subprocess.h"
#include "cmd/entry.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor that could take a closed one's place.
  base::OpenMissingStdFds();
  // A reader that goes away early must end our writes with an error, not us.
  base::IgnoreSigpipe();
  cmd::UseSupervisor();
  return cmd::Dispatch(std::vector<std::string>(argv + 1, argv + argc));
}
