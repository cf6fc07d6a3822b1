// A separate process that imports one folder into one library, for the tests of imports running
// at once. Arguments: library folder, source folder, copy destination ("-": in place), and what to
// do while another import holds the library: "wait", "refuse", or "wait-stdin" (say "waiting" on
// standard output, then try again after each byte read from standard input).
// An optional fifth argument "rename=N" or "fsync=N" kills the process right before its Nth
// rename or flush, as a crash would.
// Prints "imported=N duplicates=N known=N failed=N", or "error: <text>" and exits with 2.
#include <unistd.h>

#include <atomic>
#include <csignal>

#include <cstdio>
#include <string>

#include "imaging/cache.h"
#include "import/import.h"
#include "import/library.h"

int main(int argc, char** argv) {
  using namespace brisolt;
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: import_child LIBRARY SOURCE DEST|- wait|refuse|wait-stdin [rename=N|fsync=N]\n");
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
  import::Io io = import::Io::system();
  static std::atomic<int> calls{0};
  if (argc == 6) {
    const std::string kill = argv[5];
    const auto eq = kill.find('=');
    const std::string op = kill.substr(0, eq);
    static int nth = 0;
    nth = std::stoi(kill.substr(eq + 1));
    auto before = [] {
      if (++calls == nth) ::raise(SIGKILL);
    };
    if (op == "rename") {
      io.rename = [before](const char* a, const char* b) {
        before();
        return import::Io::system().rename(a, b);
      };
    } else {
      io.fsync = [before](int fd) {
        before();
        return ::fsync(fd);
      };
    }
    env.io = &io;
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
