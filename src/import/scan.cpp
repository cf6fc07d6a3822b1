/*
 * Turns a folder tree, or one file, into groups of files that belong to the same photo. The walk
 * sorts each recognised file into a bucket keyed by its folder and lower-cased stem, and only once
 * it has ended are the buckets split into groups, because a partner may turn up late in a listing.
 * Entries that cannot be read are logged and skipped, so callers get a shorter result rather than
 * an error. Sorting at each stage keeps the result independent of directory order.
 */
#include "import/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "import/internal/text.h"

namespace brisolt::import::scan {
namespace fs = std::filesystem;
namespace {

auto log() { return base::logger("brisolt_import::scan"); }

void skip_unreadable(const fs::path& path, int err) {
  log()->warn("skipping unreadable entry err=\"{}: {}\"", base::lossy_utf8(path.native()), std::strerror(err));
}

// Paths compared component by component, each component by its bytes.
bool path_less(const fs::path& a, const fs::path& b) {
  // A path that is a prefix of the other sorts first. Going by components puts "a/x" before
  // "a-b/x", which plain bytes would reverse because '-' is below '/'.
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    const int c = ia->native().compare(ib->native());
    if (c != 0) return c < 0;
  }
  return ia == a.end() && ib != b.end();
}

// Only the stem is case-folded: folders whose names differ in case stay separate.
struct Key {
  fs::path folder;
  std::string stem;
  bool operator<(const Key& o) const {
    if (path_less(folder, o.folder)) return true;
    if (path_less(o.folder, folder)) return false;
    return stem < o.stem;  // std::string compares bytes as unsigned
  }
};

struct Bucket {
  std::vector<Candidate> candidates;
  std::vector<fs::path> sidecars;
};

std::string lower_name(const fs::path& path) { return internal::to_lower(base::lossy_utf8(path.filename().native())); }

struct Walker {
  std::map<Key, Bucket> buckets;
  fs::path root;

  void add_file(const fs::path& path) {
    auto kind = imaging::kind::classify(path);
    if (!kind) return;
    fs::path folder = path.parent_path();
    // A bare relative file name given as the root has no parent path.
    if (folder.empty()) folder = root;
    auto& bucket = buckets[Key{folder, key_stem(path, *kind)}];
    if (*kind == FileKind::Sidecar) bucket.sidecars.push_back(path);
    else bucket.candidates.push_back(Candidate{path, *kind});
  }

  void walk_dir(const fs::path& dir) {
    // Stays open while subfolders are walked, since fstatat needs its descriptor; each level of
    // nesting holds one more.
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      skip_unreadable(dir, errno);
      return;
    }
    const int dfd = ::dirfd(d);
    struct Entry {
      std::string name;
      unsigned char type;
    };
    std::vector<Entry> entries;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart.
      // After a failure the entries already read are still used.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) skip_unreadable(dir, errno);
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      entries.push_back({e->d_name, e->d_type});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (auto& e : entries) {
      const fs::path path = dir / e.name;
      // Hidden below the root (the name read as lossy UTF-8 starts with a dot).
      if (!e.name.empty() && e.name[0] == '.') continue;
      unsigned char type = e.type;
      // Some filesystems report no type. Links are not followed here, so a link to a parent folder
      // cannot cause endless recursion; DT_LNK stands for everything ignored.
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          skip_unreadable(path, errno);
          continue;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) walk_dir(path);
      else if (type == DT_REG) add_file(path);
      // Links, devices and other special files are ignored.
    }
    ::closedir(d);
  }
};

}  // namespace

std::string key_stem(const fs::path& path, FileKind kind) {
  const std::string name = lower_name(path);
  const auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  if (kind == FileKind::Sidecar) {
    // "photo.jpg.xmp" gives "photo.jpg", then "photo", the key of the picture itself. An inner
    // suffix that is no media kind stays part of the stem.
    if (auto inner = stem.rfind('.'); inner != std::string::npos) {
      auto k = imaging::kind::classify("x." + stem.substr(inner + 1));
      if (k && *k != FileKind::Sidecar) stem.resize(inner);
    }
  }
  return stem;
}

std::vector<Group> scan(const fs::path& root) {
  Walker w;
  w.root = root;
  struct stat st{};
  // The root is followed when it is a link and is never hidden.
  if (::stat(root.c_str(), &st) != 0) {
    skip_unreadable(root, errno);
    return {};
  }
  if (S_ISDIR(st.st_mode)) w.walk_dir(root);
  else if (S_ISREG(st.st_mode)) w.add_file(root);

  std::vector<Group> out;
  for (auto& [key, bucket] : w.buckets) {
    // Sidecars with no media file beside them are dropped here.
    if (bucket.candidates.empty()) continue;
    auto& cands = bucket.candidates;
    std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
      if (a.kind != b.kind) return a.kind < b.kind;
      return path_less(a.path, b.path);
    });
    // Groups from this index on belong to the current bucket; earlier ones must not be joined.
    const size_t first = out.size();
    // Each file joins the first group lacking its kind, or else starts one. Kinds A, A, B give {A,
    // B} and {A}.
    for (auto& c : cands) {
      bool placed = false;
      for (size_t g = first; g < out.size() && !placed; ++g) {
        auto& group = out[g];
        if (group.primary.kind == c.kind) continue;
        bool clash =
            std::any_of(group.others.begin(), group.others.end(), [&](const Candidate& o) { return o.kind == c.kind; });
        if (clash) continue;
        group.others.push_back(c);
        placed = true;
      }
      if (!placed) out.push_back(Group{c, {}, {}});
    }
    for (auto& sidecar : bucket.sidecars) {
      const std::string stem = internal::to_lower(base::lossy_utf8(sidecar.stem().native()));
      // "photo.jpg.xmp" goes to the group holding "photo.jpg"; "photo.xmp" names no file and falls
      // to the first group, which exists because the bucket has a candidate.
      size_t target = first;
      for (size_t g = first; g < out.size(); ++g) {
        auto matches = [&](const Candidate& c) { return lower_name(c.path) == stem; };
        if (matches(out[g].primary) || std::any_of(out[g].others.begin(), out[g].others.end(), matches)) {
          target = g;
          break;
        }
      }
      out[target].sidecars.push_back(sidecar);
    }
  }
  return out;
}

}  // namespace brisolt::import::scan
