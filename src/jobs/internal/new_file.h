// Creating an output file under the first free name of a series, never replacing a file and
// never showing a partial file under its final name: the bytes go to an anonymous file in the
// destination folder, which is then linked into place. Where the file system has no anonymous
// files, the final name is created exclusively and removed again when writing fails.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace brisolt::jobs::internal {

struct NewFileOps {
  std::function<int(const char* path, int flags, mode_t mode)> open;
  std::function<int(const char* from, const char* to)> link;  // follows a /proc/self/fd link
  static const NewFileOps& system();
};

struct NewFileError {
  enum class Kind { Create, NoFreeName, Write };
  Kind kind = Kind::Create;
  int err = 0;                 // errno of a failed creation
  std::filesystem::path path;  // the name tried (Create) or the folder (NoFreeName)
  std::string message;         // Write: the writer's message
};

// Writes into the open descriptor; it must not close it.
using FdWriter = std::function<std::expected<void, std::string>(int fd)>;

enum class NewFileMode { Auto, ExclusiveOnly };

// Tries name_for(0), name_for(1) ... name_for(count - 1) inside `folder`. `sync` flushes the
// bytes to disk before the file gets its name.
[[nodiscard]] std::expected<std::filesystem::path, NewFileError> place_new_file(
    const std::filesystem::path& folder, const std::function<std::string(unsigned)>& name_for, unsigned count,
    const FdWriter& write, bool sync, const NewFileOps& ops = NewFileOps::system(),
    NewFileMode mode = NewFileMode::Auto);

}  // namespace brisolt::jobs::internal
