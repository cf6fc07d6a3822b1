// A SQLite VFS that forwards to the default one and fails the Nth write, sync or truncate.
#pragma once

#include <string>

namespace brisolt::catalog::testing {

class FaultVfs {
 public:
  static constexpr const char* kName = "brisolt_fault";

  // Registers the VFS once per process (not as the default).
  static void install();
  // Fails the nth write/sync/truncate from now on (1 = the next one); 0 disarms.
  static void arm(int n);
  static void disarm();
  // Whether the armed fault has fired since arm().
  static bool fired();
  // A URI that opens `path` through this VFS.
  static std::string uri(const std::string& path) { return "file:" + path + "?vfs=" + kName; }
};

}  // namespace brisolt::catalog::testing
