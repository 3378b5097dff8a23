// Reads a DAG document and parses and validates it, nothing else: the
// process whose wall time and peak resident set the DAG benchmark measures.
//
//   dag_check FILE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dag/dag.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dag_check FILE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n <= 0) {
      std::perror(argv[1]);
      return 1;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  auto d = dag::ParseAndValidate(data);
  if (!d) {
    std::fprintf(stderr, "%s\n", d.error().Message().c_str());
    return 1;
  }
  return d->Nodes.empty() ? 1 : 0;
}
