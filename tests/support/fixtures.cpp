/*
 * Gives tests a scratch folder that cleans up after itself, a way to run code without root's
 * rights, the place of the real camera files, and whole-file reading and writing. Failures to make
 * a folder or to read or write a file are thrown, while cleanup swallows its errors and an absent
 * fixture folder is an empty optional.
 */
#include "support/fixtures.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace brisolt::testing {

TempDir::TempDir(std::string_view tag) {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / (std::string(tag) + "-" + std::to_string(rd()) + std::to_string(rd()));
    // create_directory returns false when the folder already exists, so a name clash leads to
    // another attempt with new random numbers. Other errors throw at once.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  // Errors are collected in ec because an exception leaving a destructor would end the program.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, and so would the permission change; without the second test a
    // link could alter a folder outside path_.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string run_unprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // This text is sent back if a step below fails, so fn does not run with root's rights.
    std::string out = "could not drop privileges";
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) out = fn();
    // A write to a pipe may accept part of the text, so the loop goes on from the first unsent
    // byte.
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // Read to end of file before waiting: a child with more text than the pipe holds would block in
  // write while the parent blocked in waitpid. Closing the parent's write end above lets the end
  // of file arrive.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

std::optional<std::filesystem::path> real_fixtures() {
  std::vector<std::filesystem::path> candidates;
  if (const char* shared = std::getenv("BRISOLT_SHARED")) candidates.emplace_back(shared);
  if (const char* src = std::getenv("BRISOLT_SOURCE_DIR"))
    candidates.emplace_back(std::filesystem::path(src) / ".." / "shared");
  // The first candidate with the folder wins, so BRISOLT_SHARED goes before the path derived from
  // BRISOLT_SOURCE_DIR.
  for (const auto& c : candidates) {
    auto real = c / "fixtures" / "real";
    std::error_code ec;
    if (std::filesystem::is_directory(real, ec)) return std::filesystem::weakly_canonical(real, ec);
  }
  return std::nullopt;
}

std::vector<unsigned char> read_file(const std::filesystem::path& path) {
  // One sized read: a byte-by-byte iterator copy dominated the sanitizer build's file-heavy tests.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // The stream was opened at its end, so its position is the file size; the seek below goes back
  // to the start.
  std::vector<unsigned char> out(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size())))
    throw std::runtime_error("cannot read " + path.string());
  return out;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace brisolt::testing
