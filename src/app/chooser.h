// An in-window folder chooser: a modal ImGui window listing the sub-folders of the folder shown.
// Folders are read on a short thread and arrive through a channel, so a slow disk never stalls a
// frame; an answer can also be given by code (tests, scripted runs). The export launcher and the
// import dialog use it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "jobs/jobs.h"

namespace brisolt::desktop {

// A typed folder path as the folder it means: "~" and "~/..." are under `home`; "." and ".." parts
// and trailing separators are resolved by the text alone. A relative path would be resolved
// against wherever the process happened to start, so it is refused with a text that says so, as
// is "~" without a home folder or "~name".
[[nodiscard]] std::expected<std::filesystem::path, std::string> typed_folder(
    std::string_view typed, const std::optional<std::filesystem::path>& home);

// $HOME when set and not empty.
std::optional<std::filesystem::path> home_folder();

class FolderChooser {
 public:
  // What the user decided: a folder, or none for Cancel.
  using Answer = std::optional<std::filesystem::path>;

  struct Options {
    // Choose on a typed folder that does not exist makes it (and its missing parents).
    bool make_missing = false;
    // What "~" stands for.
    std::optional<std::filesystem::path> home = home_folder();
  };

  // Starts reading `start`; `repaint` is asked for when its listing arrives.
  FolderChooser(std::string title, std::filesystem::path start, jobs::Repaint repaint, Options options);
  FolderChooser(std::string title, std::filesystem::path start, jobs::Repaint repaint)
      : FolderChooser(std::move(title), std::move(start), std::move(repaint), Options{}) {}

  // Once per frame while open: takes an arrived listing, draws the chooser and gives the answer
  // when one was made in this frame (the chooser is then done).
  // Drawn by the views library (views/chooser_view.cpp); the rest of the class is state.
  std::optional<Answer> show();
  // Answers as the user would; the next show() gives it.
  void decide(Answer answer);
  // Choose: the highlighted folder, else the one shown. A path typed in and not yet opened is the
  // folder meant: it is read first (made first when missing, if the options say so) and chosen
  // once it proves to be one; else `problem()` says why not and the chooser stays open.
  void choose();
  // Return in the path field: shows the typed folder, or says why it cannot.
  void enter();
  // What the path field holds.
  void type(std::string text) { typed_ = std::move(text); }
  // Shows another folder.
  void open(std::filesystem::path folder);
  // Takes an arrived listing without drawing; true when one was taken.
  bool poll();

  const std::string& title() const { return title_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Names of the visible sub-folders, sorted without regard to case; empty while reading.
  const std::vector<std::filesystem::path>& folders() const { return folders_; }
  bool reading() const { return rx_.has_value(); }
  // Why the folder could not be read; empty when it was.
  const std::string& error() const { return error_; }
  // Why the last Choose or Return did not go through (a relative path, a missing or unreadable
  // folder); empty when nothing is wrong.
  const std::string& problem() const { return problem_; }

  struct Listing {
    std::uint64_t generation = 0;
    std::vector<std::filesystem::path> folders;
    std::string error;
  };

 private:
  void read(std::filesystem::path folder, bool make);

  std::string title_;
  std::filesystem::path folder_;
  jobs::Repaint repaint_;
  std::optional<base::Receiver<Listing>> rx_;
  std::uint64_t generation_ = 0;
  std::vector<std::filesystem::path> folders_;
  std::string error_;
  std::string problem_;
  Options options_;
  std::optional<std::size_t> picked_;  // highlighted row of `folders_`
  std::optional<Answer> decided_;
  std::string typed_;  // the path field
  bool opened_popup_ = false;
  bool choose_when_read_ = false;  // Choose waits for the typed folder's listing
};

// The visible sub-folders of `folder` (hidden ones left out), sorted without regard to case; an
// error text when it cannot be read. With `make`, a missing folder is made first.
FolderChooser::Listing list_folders(const std::filesystem::path& folder, bool make = false);

}  // namespace brisolt::desktop
