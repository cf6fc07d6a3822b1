// A separate process that imports one folder into one library, for the tests of imports running
// at once. Arguments: library folder, source folder, copy destination ("-": in place), and what to
// do while another import holds the library: "wait", "refuse", or "wait-stdin" (say "waiting" on
// standard output, then try again after each byte read from standard input).
// Prints "imported=N duplicates=N known=N failed=N", or "error: <text>" and exits with 2.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "imaging/cache.h"
#include "import/import.h"
#include "import/library.h"

int main(int argc, char** argv) {
  using namespace brisolt;
  if (argc != 5) {
    std::fprintf(stderr, "usage: import_child LIBRARY SOURCE DEST|- wait|refuse|wait-stdin\n");
    return 64;
  }
  const std::string mode = argv[4];
  const auto paths = import::LibraryPaths::under(argv[1]);
  auto opened = paths.open();
  if (!opened) {
    std::printf("error: %s\n", opened.error().display().c_str());
    return 2;
  }
  auto& [catalog, previews] = *opened;
  const imaging::PreviewCache cache(previews);
  import::Options options;
  options.batch = 1;
  if (std::string(argv[3]) != "-") options.copy_to = argv[3];
  import::RunEnv env;
  env.wait_for_library = mode != "refuse";
  if (mode == "wait-stdin") {
    env.pause = [] {
      std::printf("waiting\n");
      std::fflush(stdout);
      char byte;
      if (::read(0, &byte, 1) != 1) std::_Exit(3);
    };
  }
  auto report = import::import(catalog, cache, argv[2], options, nullptr, {}, env);
  if (!report) {
    std::printf("error: %s\n", report.error().display().c_str());
    return 2;
  }
  std::printf("imported=%llu duplicates=%llu known=%llu failed=%llu\n",
              static_cast<unsigned long long>(report->imported), static_cast<unsigned long long>(report->duplicates),
              static_cast<unsigned long long>(report->known), static_cast<unsigned long long>(report->failed));
  return 0;
}
