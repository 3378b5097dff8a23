#include <string>
#include <vector>

#include "base/subprocess.h"
#include "cmd/entry.h"

int main(int argc, char** argv) {
  // A reader that goes away early must end our writes with an error, not us.
  base::IgnoreSigpipe();
  return cmd::dispatch(std::vector<std::string>(argv + 1, argv + argc));
}
