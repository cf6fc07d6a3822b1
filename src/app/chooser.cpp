/*
 * Turns typed text into a full folder path, lists a folder's sub-folders on a worker thread and
 * keeps the chooser's state until there is an answer. read() is the one way to another folder: it
 * resets the state and starts list_folders() on a thread, which sends its Listing back through a
 * channel. poll() stores that listing, so the thread itself touches no member. choose() either
 * answers at once or starts a read whose listing poll() turns into the answer.
 */
#include "app/chooser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

namespace brisolt::desktop {

namespace fs = std::filesystem;

namespace {

// Folds byte by byte, so a letter made of several UTF-8 bytes is not folded as a letter. The
// unsigned char parameter matters: std::tolower is undefined for most negative values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string shown(const fs::path& p) { return base::lossy_utf8(p.native()); }

std::shared_ptr<spdlog::logger> chooser_log() { return base::logger("brisolt_desktop::chooser"); }

// Lexically normal, without a trailing separator (the root keeps its own).
fs::path tidy(const fs::path& p) {
  fs::path out = p.lexically_normal();
  // /a/b/../c/ normalises to /a/c/, whose filename is empty, so parent_path() gives /a/c.
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

}  // namespace

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home);
}

std::expected<fs::path, std::string> typed_folder(std::string_view typed, const std::optional<fs::path>& home) {
  std::string text(typed);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  std::size_t lead = 0;
  while (lead < text.size() && (text[lead] == ' ' || text[lead] == '\t')) ++lead;
  text.erase(0, lead);
  if (text.empty()) return std::unexpected(std::string("Type the folder's full path, starting with / or ~."));
  if (text.front() == '~') {
    if (text.size() > 1 && text[1] != '/')
      return std::unexpected(
          fmt::format("\u201c{}\u201d: only ~ alone stands for a home folder here; type the full "
                      "path, starting with /.",
                      text));
    if (!home || !home->is_absolute())
      return std::unexpected(
          std::string("There is no home folder for ~ to stand for; type the full path, starting "
                      "with /."));
    // Skips every slash after ~: for ~//docs, rest is 3 and docs is joined to home. Joining /docs
    // would lose home, since an absolute right-hand side replaces the left.
    const auto rest = text.find_first_not_of('/', 1);
    return tidy(rest == std::string::npos ? *home : *home / text.substr(rest));
  }
  if (text.front() != '/')
    return std::unexpected(
        fmt::format("\u201c{}\u201d is not a full path. Start it with / (or ~ for your home folder).", text));
  return tidy(fs::path(text));
}

FolderChooser::Listing list_folders(const fs::path& folder, bool make) {
  FolderChooser::Listing out;
  std::error_code ec;
  if (make && !fs::exists(folder, ec) && !ec) {
    if (fs::create_directories(folder, ec); ec) {
      out.error = fmt::format("Can't make the folder {}: {}", shown(folder), ec.message());
      return out;
    }
    chooser_log()->info("made the folder {}", shown(folder));
  }
  ec.clear();
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) out.error = fmt::format("There is no folder {}", shown(folder));
    else if (ec == std::errc::not_a_directory) out.error = fmt::format("{} is not a folder", shown(folder));
    else out.error = fmt::format("Can't read {}: {}", shown(folder), ec.message());
    return out;
  }
  // increment(ec) reports a failure where ++ would throw. The iterator then becomes the end, so
  // the names found so far are returned together with the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (name.native().starts_with(".")) continue;
    // Has its own error code, so an entry that can't be examined is left out without failing the
    // whole listing. Links to folders count as folders.
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) out.folders.push_back(name);
  }
  if (ec) out.error = ec.message();
  // Names equal but for case fall back to plain path order, so Docs comes before docs however the
  // disk returns them.
  std::sort(out.folders.begin(), out.folders.end(), [](const fs::path& a, const fs::path& b) {
    return lower(a.native()) < lower(b.native()) || (lower(a.native()) == lower(b.native()) && a < b);
  });
  return out;
}

FolderChooser::FolderChooser(std::string title, fs::path start, jobs::Repaint repaint, Options options)
    : title_(std::move(title)), repaint_(std::move(repaint)), options_(std::move(options)) {
  open(std::move(start));
}

void FolderChooser::open(fs::path folder) { read(tidy(folder), false); }

// Drops a Choose still waiting on an earlier read, but leaves problem_ alone; choose() and enter()
// clear it themselves.
void FolderChooser::read(fs::path folder, bool make) {
  folder_ = std::move(folder);
  chooser_log()->info("folder chooser \"{}\" shows {}", title_, shown(folder_));
  typed_ = shown(folder_);
  folders_.clear();
  error_.clear();
  picked_.reset();
  choose_when_read_ = false;
  auto [tx, rx] = base::channel<Listing>();
  rx_.emplace(std::move(rx));
  const std::uint64_t generation = ++generation_;
  // The lambda holds its own copies and no pointer to the chooser, so it may outlive it. repaint
  // is called on the worker thread, and only when send() succeeds.
  auto started = base::process_threads().spawn(
      "folders", [tx = std::move(tx), folder = folder_, make, generation, repaint = repaint_]() {
        Listing listing = list_folders(folder, make);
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
    // A sender that is gone without a listing ends the read; otherwise reading() would stay true.
    if (rx_->finished()) rx_.reset();
    return false;
  }
  rx_.reset();
  if (got->generation != generation_) return false;
  folders_ = std::move(got->folders);
  error_ = std::move(got->error);
  if (std::exchange(choose_when_read_, false)) {
    if (error_.empty()) {
      decided_ = Answer{folder_};
    } else {
      problem_ = error_;
      chooser_log()->info("folder chooser \"{}\": {}", title_, problem_);
    }
  }
  return true;
}

// An empty Answer still fills decided_, which is how Cancel differs from no decision yet.
void FolderChooser::decide(Answer answer) { decided_ = std::move(answer); }

void FolderChooser::choose() {
  problem_.clear();
  fs::path meant = folder_;
  // The field as it was filled in stands for the folder shown, whatever bytes its name holds.
  if (!typed_.empty() && typed_ != shown(folder_)) {
    auto typed = typed_folder(typed_, options_.home);
    if (!typed) {
      problem_ = typed.error();
      chooser_log()->info("folder chooser \"{}\": {}", title_, problem_);
      return;
    }
    meant = std::move(*typed);
  }
  if (meant == folder_ && !reading() && error_.empty()) {
    // With /a shown and row b highlighted the answer is /a/b; an index past the end of the list
    // falls back to /a.
    decided_ = Answer{picked_ && *picked_ < folders_.size() ? folder_ / folders_[*picked_] : folder_};
    return;
  }
  // Another folder, or the one shown while it is still read or could not be: read it (made
  // when missing, if wanted) and choose it once it proves to be a folder.
  read(std::move(meant), options_.make_missing);
  // Has to follow read(), which clears the flag.
  choose_when_read_ = true;
}

// Unlike choose(), this never makes a missing folder and gives no answer. Text that typed_folder()
// refuses leaves the shown folder and its listing as they were.
void FolderChooser::enter() {
  problem_.clear();
  auto typed = typed_folder(typed_, options_.home);
  if (!typed) {
    problem_ = typed.error();
    chooser_log()->info("folder chooser \"{}\": {}", title_, problem_);
    return;
  }
  open(std::move(*typed));
}

}  // namespace brisolt::desktop
