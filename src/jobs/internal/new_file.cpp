/*
 * Puts a new file into a folder under the first name of a series that is still free.
 * place_new_file() writes the bytes once to a nameless file and then retries only the link, while
 * exclusive() has to create a name before it can write. Both learn from the kernel's EEXIST that a
 * name is taken, so two processes cannot win the same one. The writer is called a second time when
 * linking turns out to be impossible, so it must be repeatable.
 */
#include "jobs/internal/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd.h"

namespace brisolt::jobs::internal {

namespace {

using Fd = base::UniqueFd;

std::expected<std::filesystem::path, NewFileError> exclusive(const std::filesystem::path& folder,
                                                             const std::function<std::string(unsigned)>& name_for,
                                                             unsigned count, const FdWriter& write, bool sync,
                                                             const NewFileOps& ops) {
  for (unsigned i = 0; i < count; ++i) {
    const auto target = folder / name_for(i);
    const int raw = ops.open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(NewFileError{NewFileError::Kind::Create, errno, target, {}});
    }
    Fd fd(raw);
    auto written = write(fd.get());
    if (written && sync && ::fsync(fd.get()) != 0) written = std::unexpected(std::string(std::strerror(errno)));
    // close() can still report a failed write, so its result counts. The unlink below is reached
    // only for a file that this call created.
    if (written && fd.close() != 0) written = std::unexpected(std::string(std::strerror(errno)));
    if (!written) {
      ::unlink(target.c_str());
      return std::unexpected(NewFileError{NewFileError::Kind::Write, 0, target, std::move(written.error())});
    }
    return target;
  }
  return std::unexpected(NewFileError{NewFileError::Kind::NoFreeName, 0, folder, {}});
}

// Errors of an O_TMPFILE open that mean the flag is not supported here, for example EISDIR from a
// kernel that sees only a directory being opened for writing.
bool no_anonymous_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

}  // namespace

const NewFileOps& NewFileOps::system() {
  // AT_SYMLINK_FOLLOW makes linkat() link the open file behind the /proc entry; without it the
  // call would try to link the entry itself.
  static const NewFileOps ops{
      [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
      [](const char* from, const char* to) { return ::linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW); },
  };
  return ops;
}

std::expected<std::filesystem::path, NewFileError> place_new_file(const std::filesystem::path& folder,
                                                                  const std::function<std::string(unsigned)>& name_for,
                                                                  unsigned count, const FdWriter& write, bool sync,
                                                                  const NewFileOps& ops, NewFileMode mode) {
  if (mode == NewFileMode::ExclusiveOnly) return exclusive(folder, name_for, count, write, sync, ops);

  const int raw = ops.open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (raw < 0) {
    if (no_anonymous_files(errno)) return exclusive(folder, name_for, count, write, sync, ops);
    return std::unexpected(NewFileError{NewFileError::Kind::Create, errno, folder / name_for(0), {}});
  }
  Fd fd(raw);
  auto written = write(fd.get());
  if (written && sync && ::fsync(fd.get()) != 0) written = std::unexpected(std::string(std::strerror(errno)));
  // The nameless file vanishes when its descriptor closes, so a failed write needs no unlink.
  // name_for(0) only gives the error a path to show.
  if (!written) {
    return std::unexpected(
        NewFileError{NewFileError::Kind::Write, 0, folder / name_for(0), std::move(written.error())});
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  for (unsigned i = 0; i < count; ++i) {
    const auto target = folder / name_for(i);
    if (ops.link(self.c_str(), target.c_str()) == 0) return target;
    if (errno == EEXIST) continue;
    // No /proc, or a file system that takes anonymous files but no links: write it again the
    // plain way.
    if (i == 0 && (errno == ENOENT || errno == EPERM || errno == EOPNOTSUPP || errno == EXDEV)) {
      // Gives up the first copy before the second is written, so the disk need not hold both.
      fd.close();
      return exclusive(folder, name_for, count, write, sync, ops);
    }
    return std::unexpected(NewFileError{NewFileError::Kind::Create, errno, target, {}});
  }
  return std::unexpected(NewFileError{NewFileError::Kind::NoFreeName, 0, folder, {}});
}

}  // namespace brisolt::jobs::internal
