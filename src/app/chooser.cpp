#include "app/chooser.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

namespace brisolt::desktop {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string shown(const fs::path& p) { return base::lossy_utf8(p.native()); }

}  // namespace

FolderChooser::Listing list_folders(const fs::path& folder) {
  FolderChooser::Listing out;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (name.native().starts_with(".")) continue;
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) out.folders.push_back(name);
  }
  if (ec) out.error = ec.message();
  std::sort(out.folders.begin(), out.folders.end(), [](const fs::path& a, const fs::path& b) {
    return lower(a.native()) < lower(b.native()) || (lower(a.native()) == lower(b.native()) && a < b);
  });
  return out;
}

FolderChooser::FolderChooser(std::string title, fs::path start, jobs::Repaint repaint)
    : title_(std::move(title)), repaint_(std::move(repaint)) {
  open(std::move(start));
}

void FolderChooser::open(fs::path folder) {
  folder_ = std::move(folder);
  typed_ = shown(folder_);
  folders_.clear();
  error_.clear();
  picked_.reset();
  choose_when_read_ = false;
  auto [tx, rx] = base::channel<Listing>();
  rx_.emplace(std::move(rx));
  const std::uint64_t generation = ++generation_;
  auto started = base::process_threads().spawn(
      "folders", [tx = std::move(tx), folder = folder_, generation, repaint = repaint_]() {
        Listing listing = list_folders(folder);
        listing.generation = generation;
        if (tx.send(std::move(listing)) && repaint) repaint();
      });
  if (!started) {
    rx_.reset();
    error_ = started.error();
  }
}

bool FolderChooser::poll() {
  if (!rx_) return false;
  auto got = rx_->try_recv();
  if (!got) {
    if (rx_->finished()) rx_.reset();
    return false;
  }
  rx_.reset();
  if (got->generation != generation_) return false;
  folders_ = std::move(got->folders);
  error_ = std::move(got->error);
  if (std::exchange(choose_when_read_, false) && error_.empty()) decided_ = Answer{folder_};
  return true;
}

void FolderChooser::decide(Answer answer) { decided_ = std::move(answer); }

void FolderChooser::choose() {
  if (!typed_.empty() && fs::path(typed_) != folder_) {
    open(fs::path(typed_));
    choose_when_read_ = true;
    return;
  }
  decided_ = Answer{picked_ && *picked_ < folders_.size() ? folder_ / folders_[*picked_] : folder_};
}

}  // namespace brisolt::desktop
