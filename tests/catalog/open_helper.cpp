// A process of its own for the parallel-open test: waits until its standard input is closed (so
// that every helper of a round starts at once), then opens the catalog, commits one operation
// and closes it, as often as asked. One line per attempt: "ok " and the library id, or "error "
// and the message.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "catalog/catalog.h"

int main(int argc, char** argv) {
  using brisolt::catalog::Catalog;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CATALOG TIMES\n", argv[0]);
    return 2;
  }
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
  const int times = std::atoi(argv[2]);
  int failures = 0;
  for (int i = 0; i < times; ++i) {
    auto cat = Catalog::open(argv[1]);
    if (!cat) {
      std::printf("error open: %s\n", cat.error().display().c_str());
      ++failures;
      continue;
    }
    auto op = cat->commit(brisolt::model::KeywordRename{brisolt::model::KeywordId::generate(), "k"});
    if (!op) {
      std::printf("error commit: %s\n", op.error().display().c_str());
      ++failures;
      continue;
    }
    std::printf("ok %s\n", cat->library.to_string().c_str());
  }
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}
