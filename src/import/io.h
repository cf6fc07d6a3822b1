// The system calls of the import's read and copy paths, replaceable so tests can fail the Nth
// one (a write that stops part-way, a full disk, a failing flush or rename).
#pragma once

#include <sys/types.h>

#include <functional>

namespace brisolt::import {

struct Io {
  std::function<int(const char* path, int flags, mode_t mode)> open;
  std::function<ssize_t(int fd, void* buf, size_t n)> read;
  // Reads at an offset, leaving the descriptor's offset alone (pread).
  std::function<ssize_t(int fd, void* buf, size_t n, off_t offset)> pread;
  std::function<ssize_t(int fd, const void* buf, size_t n)> write;
  // Copies up to n bytes between the files' current offsets (copy_file_range).
  std::function<ssize_t(int in, int out, size_t n)> copy;
  std::function<int(int fd)> fsync;
  // Moves `from` to `to` but never replaces an existing `to` (fails with EEXIST).
  std::function<int(const char* from, const char* to)> rename;
  static const Io& system();
};

}  // namespace brisolt::import
