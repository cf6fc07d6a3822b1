// The real executable under Xvfb driven by a real pointer and keyboard (xdotool): each case moves,
// presses and types as a hand would, then waits for what the user would see change: a field in the
// catalog, a panel shown or gone, a width kept in the saved settings. Where the controls are comes
// from the rectangles the application writes for tests (BRISOLT_CONTROLS).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "imaging/decode.h"
#include "model/op.h"
#include "support/app/app_fixture.h"
#include "support/app/xvfb.h"
#include "support/fixtures.h"
#include "support/import_fixtures.h"
#include "support/library/library.h"
#include "support/lightroom/lightroom_library.h"
#include "support/server/library_log.h"
#include "support/server/media_store.h"
#include "support/server/server.h"
#include "support/server/share_store.h"
#include "sync/store.h"
#include "toolkit/icons.h"
#include "toolkit/theme.h"

namespace brisolt::desktop {
namespace {

namespace fs = std::filesystem;

#ifdef BRISOLT_EXE

using testing::Child;
using testing::contents;

// Long enough for a Debug build with sanitizers on a machine busy with other builds.
constexpr std::chrono::seconds kPatience{90};

struct Box {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float cx() const { return (x0 + x1) / 2; }
  float cy() const { return (y0 + y1) / 2; }
  bool overlaps(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

std::map<std::string, Box> parse_controls(const std::string& text) {
  std::map<std::string, Box> out;
  for (const auto& [name, r] : testing::parse_controls(text)) out[name] = Box{r[0], r[1], r[2], r[3]};
  return out;
}

// Changes to files in a few folders, as inotify reports them: a wait ends on the event that makes
// the condition true, or after the deadline.
class Changes {
 public:
  explicit Changes(const std::vector<fs::path>& dirs) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    for (const auto& d : dirs)
      inotify_add_watch(fd_, d.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE);
  }
  ~Changes() { ::close(fd_); }
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;

  // `recheck`: also looks again that often when nothing changes, for what no file shows (threads).
  bool until(const std::function<bool()>& seen, std::optional<std::chrono::milliseconds> recheck = {},
             std::chrono::seconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
      drain();
      if (seen()) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(recheck ? std::min(left, *recheck).count() : left.count()));
    }
  }

 private:
  void drain() {
    char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
  }
  int fd_;
};

// One run of the executable on a library, with its window found and its controls readable.
class RealApp {
 public:
  RealApp(const std::string& display, const fs::path& home, const fs::path& library, const std::string& size,
          const std::map<std::string, std::string>& extra_env = {})
      : display_(display), home_(home), controls_(home / "controls" / "controls.txt") {
    fs::create_directories(controls_.parent_path());
    // A run before this one on the same home left its table: none of it is on screen now.
    fs::remove(controls_);
    auto env = testing::app_env(display, home);
    for (const auto& [k, v] : extra_env) env[k] = v;
    env["BRISOLT_HOME"] = library.string();
    env["BRISOLT_WINDOW"] = size;
    env["BRISOLT_CONTROLS"] = controls_.string();
    fs::create_directories(home / "config" / "Tormelin");
    changes_.emplace(std::vector<fs::path>{controls_.parent_path(), library, home / "config" / "Tormelin"});
    app_.emplace(std::vector<std::string>{"timeout", "-s", "KILL", "600", BRISOLT_EXE}, env, home / "brisolt.out");
    const fs::path found = home / "window.txt";
    // --sync waits for the window to be mapped.
    xdotool({"search", "--sync", "--onlyvisible", "--name", "^Brisolt$"}, found);
    const std::string text = contents(found);
    window_ = text.substr(0, text.find('\n'));
  }
  ~RealApp() { stop(); }

  bool started() const { return !window_.empty(); }
  std::string output() const { return contents(home_ / "brisolt.out"); }
  std::map<std::string, Box> controls() const { return parse_controls(contents(controls_)); }
  std::optional<Box> control(const std::string& name) const {
    const auto all = controls();
    if (auto it = all.find(name); it != all.end()) return it->second;
    return std::nullopt;
  }
  bool shows(const std::string& name) const { return control(name).has_value(); }
  bool until(const std::function<bool()>& seen, std::optional<std::chrono::milliseconds> recheck = {},
             std::chrono::seconds patience = kPatience) {
    return changes_->until(seen, recheck, patience);
  }
  bool until_shown(const std::string& name) {
    return until([&] { return shows(name); });
  }

  // A press held as long as a hand holds it, then the release, over the control's centre.
  bool click(const std::string& name, int repeat = 1, int button = 1) {
    if (!until_shown(name)) return false;
    const Box b = *control(name);
    return press_at(b.cx(), b.cy(), repeat, button);
  }
  bool right_click(const std::string& name) { return click(name, 1, 3); }
  // The pointer moved over the control's centre, no button pressed.
  bool hover(const std::string& name) {
    if (!until_shown(name)) return false;
    const Box b = *control(name);
    return xdotool({"mousemove", "--window", window_, std::to_string(static_cast<int>(b.cx())),
                    std::to_string(static_cast<int>(b.cy()))}) == 0;
  }
  // The pointer over `name` until `appears` shows (a control drawn only while its row is hovered).
  // A layout that moved after the pointer did leaves it over something else: it is moved again.
  bool hover_until(const std::string& name, const std::string& appears) {
    for (int tries = 0; tries < 4; ++tries) {
      if (!until_shown(name)) return false;
      const Box aimed = *control(name);
      if (!hover(name)) return false;
      const auto moved = [&] {
        const auto now = control(name);
        return !now || now->x0 != aimed.x0 || now->y0 != aimed.y0 || now->x1 != aimed.x1 || now->y1 != aimed.y1;
      };
      if (until([&] { return shows(appears) || moved(); }) && shows(appears)) return true;
    }
    return false;
  }
  bool press_at(float x, float y, int repeat = 1, int button = 1) {
    std::vector<std::string> args = {"mousemove", "--window", window_, std::to_string(static_cast<int>(x)),
                                     std::to_string(static_cast<int>(y))};
    const std::string b = std::to_string(button);
    for (int i = 0; i < repeat; ++i) {
      // The hold and the gap are the hand's, not a wait for the application.
      const std::vector<std::string> press = {"sleep",   "0.05", "mousedown", b, "sleep", repeat > 1 ? "0.04" : "0.2",
                                              "mouseup", b};
      args.insert(args.end(), press.begin(), press.end());
    }
    return xdotool(args) == 0;
  }
  // Clicks as quick as xdotool makes them (`count` of them, 40 ms apart), then, with no pause,
  // moves the pointer to `then` if given: all of it may fall within one slow frame.
  bool quick_click(const std::string& name, int count = 1, std::optional<std::pair<float, float>> then = {}) {
    if (!until_shown(name)) return false;
    const Box b = *control(name);
    std::vector<std::string> args = {"mousemove",
                                     "--window",
                                     window_,
                                     std::to_string(static_cast<int>(b.cx())),
                                     std::to_string(static_cast<int>(b.cy())),
                                     "click",
                                     "--repeat",
                                     std::to_string(count),
                                     "--delay",
                                     "40",
                                     "1"};
    if (then) {
      const std::vector<std::string> move = {"mousemove", "--window", window_,
                                             std::to_string(static_cast<int>(then->first)),
                                             std::to_string(static_cast<int>(then->second))};
      args.insert(args.end(), move.begin(), move.end());
    }
    return xdotool(args) == 0;
  }
  // The wheel turned over the control (button 4 up, 5 down), with `mod` held if given.
  bool wheel(const std::string& name, int button, const std::string& mod = "") {
    if (!until_shown(name)) return false;
    const Box b = *control(name);
    std::vector<std::string> args = {"mousemove", "--window", window_, std::to_string(static_cast<int>(b.cx())),
                                     std::to_string(static_cast<int>(b.cy()))};
    if (!mod.empty()) {
      if (xdotool({"windowfocus", "--sync", window_}) != 0) return false;
      args.insert(args.end(), {"keydown", mod, "sleep", "0.1"});
    }
    args.insert(args.end(), {"click", std::to_string(button)});
    if (!mod.empty()) args.insert(args.end(), {"sleep", "0.1", "keyup", mod});
    return xdotool(args) == 0;
  }
  // Presses at `from`, moves by `dx` in steps as a hand drags, releases.
  bool drag(float x, float y, float dx) {
    std::vector<std::string> args = {"mousemove",
                                     "--window",
                                     window_,
                                     std::to_string(static_cast<int>(x)),
                                     std::to_string(static_cast<int>(y)),
                                     "sleep",
                                     "0.05",
                                     "mousedown",
                                     "1"};
    for (int k = 1; k <= 8; ++k) {
      const std::vector<std::string> step = {"sleep",
                                             "0.05",
                                             "mousemove",
                                             "--window",
                                             window_,
                                             std::to_string(static_cast<int>(x + dx * static_cast<float>(k) / 8)),
                                             std::to_string(static_cast<int>(y))};
      args.insert(args.end(), step.begin(), step.end());
    }
    const std::vector<std::string> up = {"sleep", "0.1", "mouseup", "1"};
    args.insert(args.end(), up.begin(), up.end());
    return xdotool(args) == 0;
  }
  // Keys go to the focused window: without a window manager nothing focuses it on a click.
  bool type(const std::string& text, int delay_ms = 40) {
    return xdotool({"windowfocus", "--sync", window_}) == 0 &&
           xdotool({"type", "--delay", std::to_string(delay_ms), text}) == 0;
  }
  bool key(const std::string& keys) {
    return xdotool({"windowfocus", "--sync", window_}) == 0 && xdotool({"key", "--delay", "60", keys}) == 0;
  }
  // The pointer moved over the control (which starts a frame), then, while that frame is drawn, a
  // chord and typing with no pause between them.
  bool chord_then_type(const std::string& name, const std::string& chord, const std::string& text) {
    if (!until_shown(name)) return false;
    const Box b = *control(name);
    return xdotool({"windowfocus", "--sync", window_}) == 0 &&
           xdotool({"mousemove", "--window", window_, std::to_string(static_cast<int>(b.cx()) + 2),
                    std::to_string(static_cast<int>(b.cy())), "sleep", "0.05", "key", chord, "type", "--delay", "40",
                    text}) == 0;
  }
  std::string controls_text() const { return contents(controls_); }
  // Where the window lies on the screen, as the X server has it.
  std::optional<std::pair<int, int>> position() {
    const fs::path out = home_ / "geometry.txt";
    if (xdotool({"getwindowgeometry", "--shell", window_}, out) != 0) return std::nullopt;
    std::istringstream in(contents(out));
    std::optional<int> x, y;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("X=")) x = std::atoi(line.c_str() + 2);
      if (line.starts_with("Y=")) y = std::atoi(line.c_str() + 2);
    }
    if (!x || !y) return std::nullopt;
    return std::pair(*x, *y);
  }
  // The exit status once the application ended by itself (a quit from its window).
  int wait_exit() {
    if (!app_) return -1;
    const int status = app_->wait();
    app_.reset();
    return status;
  }

  // SIGTERM: the application closes as from its window and saves its settings.
  int stop() {
    if (!app_) return -1;
    app_->signal(SIGTERM);
    const int status = app_->wait();
    app_.reset();
    return status;
  }
  std::string settings() const { return contents(home_ / "config" / "Tormelin" / "app.ron"); }
  // The executable's own process (the child of `timeout`), none once it ended.
  std::optional<pid_t> pid() const {
    if (!app_) return std::nullopt;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // "pid (comm) state ppid ...": the command may hold spaces, its ')' is the last one.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      if (rest >> state >> parent && parent == app_->pid()) return static_cast<pid_t>(std::stol(name));
    }
    return std::nullopt;
  }
  // SIGKILL, as a crash or a pulled plug: nothing is saved, no thread finishes its step.
  void kill() {
    if (auto p = pid()) ::kill(*p, SIGKILL);
    if (app_) app_->wait();
    app_.reset();
  }
  // Every thread's stack, as gdb reads it (for a window that stopped answering).
  std::string stacks() const {
    auto p = pid();
    if (!p) return "(not running)";
    const fs::path out = home_ / "stacks.txt";
    Child gdb({"gdb", "-batch", "-p", std::to_string(*p), "-ex", "thread apply all bt 30"}, {{"PATH", "/usr/bin:/bin"}},
              out);
    gdb.wait();
    return contents(out);
  }
  // The names of the executable's threads.
  std::vector<std::string> threads() const {
    std::vector<std::string> out;
    auto p = pid();
    if (!p) return out;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(*p) / "task", ec)) {
      std::ifstream in(t.path() / "comm");
      std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!name.empty() && name.back() == '\n') name.pop_back();
      out.push_back(name);
    }
    return out;
  }

 private:
  int xdotool(std::vector<std::string> args, std::optional<fs::path> out = std::nullopt) {
    args.insert(args.begin(), "xdotool");
    Child c(args, {{"DISPLAY", display_}, {"PATH", "/usr/bin:/bin"}}, out.value_or(home_ / "xdotool.out"));
    return c.wait();
  }

  std::string display_;
  fs::path home_;
  fs::path controls_;
  std::optional<Changes> changes_;
  std::optional<Child> app_;
  std::string window_;
};

// One X server for the whole binary.
const std::string& display() {
  static testing::TempDir dir("brisolt-pointer-x");
  static testing::XServer server(dir.path(), "2600x1500x24");
  return server.display();
}

// Catalog reads the way the user sees the photo.
struct Seen {
  testing::Library& lib;

  std::string text(const std::string& sql, const std::string& a, const std::string& b = "") {
    auto s = lib.catalog().conn.prepare(sql);
    if (!s || !s->bind(1, a) || (sql.find("?2") != std::string::npos && !s->bind(2, b))) return "?";
    auto more = s->step();
    if (!more || !*more) return "";
    return std::string(s->opt_text(0).value_or("NULL"));
  }
  std::string value(const std::string& sql) {
    auto s = lib.catalog().conn.prepare(sql);
    if (!s) return "?";
    auto more = s->step();
    if (!more || !*more) return "";
    return std::string(s->opt_text(0).value_or("NULL"));
  }
  // Every row of `columns` columns, joined by '|', one a line.
  std::string rows(const std::string& sql, int columns) {
    auto s = lib.catalog().conn.prepare(sql);
    if (!s) return "?";
    std::string out;
    while (true) {
      auto more = s->step();
      if (!more) return "?";
      if (!*more) return out;
      for (int c = 0; c < columns; ++c)
        out += std::string(s->opt_text(c).value_or("NULL")) + (c + 1 < columns ? "|" : "\n");
    }
  }
  std::string field(const model::AssetId& id, const char* column) {
    return text(std::string("SELECT CAST(") + column + " AS TEXT) FROM assets WHERE id = ?1", id.to_string());
  }
  bool has_keyword(const model::AssetId& id, const std::string& name) {
    return text(
               "SELECT k.name FROM asset_keywords a JOIN keywords k ON k.id = a.keyword WHERE a.asset = ?1 AND "
               "a.present = 1 AND k.name = ?2",
               id.to_string(), name) == name;
  }
  bool in_album(const model::AssetId& id, const std::string& album) {
    return text(
               "SELECT c.name FROM collection_assets a JOIN collections c ON c.id = a.collection WHERE a.asset = "
               "?1 AND a.present = 1 AND c.name = ?2",
               id.to_string(), album) == album;
  }
};

struct Step {
  const char* name;
  std::function<bool(RealApp&)> act;
  std::function<bool(RealApp&)> seen;
};

void run_steps(RealApp& app, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.act(app)) << "the control never showed; shown:\n" << app.controls_text();
    EXPECT_TRUE(app.until([&] { return s.seen(app); })) << "shown:\n" << app.controls_text();
  }
}

std::function<bool(RealApp&)> click(const std::string& name) {
  return [name](RealApp& a) { return a.click(name); };
}
std::function<bool(RealApp&)> shown(const std::string& name) {
  return [name](RealApp& a) { return a.shows(name); };
}
std::function<bool(RealApp&)> gone(const std::string& name) {
  return [name](RealApp& a) { return !a.shows(name); };
}

class Pointer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_xvfb()) GTEST_SKIP() << "Xvfb and xdotool are needed";
    ASSERT_FALSE(display().empty());
  }
  fs::path home(const std::string& name) {
    const fs::path h = dir.path() / name;
    fs::create_directories(h);
    return h;
  }
  testing::TempDir dir{"brisolt-pointer"};
};

model::CollectionId add_album(testing::Library& lib, const std::string& name) {
  model::CollectionCreate c;
  c.collection = model::CollectionId::generate();
  c.name = name;
  EXPECT_TRUE(lib.catalog().commit(c).has_value());
  return c.collection;
}

TEST_F(Pointer, InfoPanelToolbarSidebarAndGridAnswerTheHand) {
  testing::Library lib;
  const auto p0 = testing::add_photo(lib, "p0.jpg", 0);
  const auto p1 = testing::add_photo(lib, "p1.jpg", 1);
  testing::add_photo(lib, "p2.jpg", 2);
  add_album(lib, "Trips");
  RealApp app(display(), home("main"), lib.root(), "1440x900");
  ASSERT_TRUE(app.started()) << app.output();
  Seen see{lib};
  const std::string edit = "edit" + p1.to_string() + "stars/";
  const auto left_of = [](RealApp& a, const std::string& first, const std::string& second) {
    const auto f = a.control(first), s = a.control(second);
    return f && s && f->x0 < s->x0;
  };

  const std::vector<Step> steps = {
      {"a click on a cell shows that photo in the info panel", click("cell/p1.jpg"), shown(edit + "3")},
      {"a star rates the photo", click(edit + "3"), [&](RealApp&) { return see.field(p1, "rating") == "3"; }},
      {"another star rates it again", click(edit + "5"), [&](RealApp&) { return see.field(p1, "rating") == "5"; }},
      {"the pick flag", click("Pick (P)"), [&](RealApp&) { return see.field(p1, "flag") == "pick"; }},
      {"the reject flag", click("Reject (X)"), [&](RealApp&) { return see.field(p1, "flag") == "reject"; }},
      {"a label dot", click("label/green"), [&](RealApp&) { return see.field(p1, "label") == "green"; }},
      {"a keyword typed into its field",
       [](RealApp& a) { return a.click("keyword-field") && a.type("harbour") && a.key("Return"); },
       // The panel too: the controls below move once it shows the keyword, and are clicked next.
       [&](RealApp& a) { return see.has_keyword(p1, "harbour") && a.shows("keyword-x/harbour"); }},
      {"the keyword's ×", click("keyword-x/harbour"),
       [&](RealApp& a) { return !see.has_keyword(p1, "harbour") && !a.shows("keyword-x/harbour"); }},
      {"Add to album opens its list", click("add-album"), shown("album/Trips")},
      {"choosing the album adds the photo", click("album/Trips"), [&](RealApp&) { return see.in_album(p1, "Trips"); }},
      {"the info toggle hides the panel", click("tb-info"), gone("pane/info")},
      {"the info toggle shows it again", click("tb-info"), shown("pane/info")},
      {"the view switcher opens the loupe", click("Loupe (Space)"), shown("loupe")},
      {"the view switcher goes back to the grid", click("Grid (G)"), shown("cell/p0.jpg")},
      {"a name typed into the search field narrows the grid",
       [](RealApp& a) { return a.click("search-field") && a.type("p2"); },
       [](RealApp& a) { return a.shows("cell/p2.jpg") && !a.shows("cell/p0.jpg") && a.shows("search-clear"); }},
      {"the search field's × clears it", click("search-clear"),
       [](RealApp& a) { return a.shows("cell/p0.jpg") && !a.shows("search-clear"); }},
      {"the Sort button opens its popup below it", click("tb-sort"),
       [](RealApp& a) {
         const auto item = a.control("sort/Oldest first"), button = a.control("tb-sort");
         return item && button && item->y0 >= button->y1;
       }},
      {"Oldest first puts the first photo first", click("sort/Oldest first"),
       [&](RealApp& a) { return left_of(a, "cell/p0.jpg", "cell/p2.jpg"); }},
      {"and Newest first the last", [](RealApp& a) { return a.click("tb-sort") && a.click("sort/Newest first"); },
       [&](RealApp& a) { return left_of(a, "cell/p2.jpg", "cell/p0.jpg"); }},
      // Both side panes take room: the filters sit in the Filters button's popup.
      {"the Filters button opens its popup", click("filters-button"), shown("flag-filter/Rejects")},
      {"the flag filter keeps the rejects", click("flag-filter/Rejects"),
       [](RealApp& a) { return a.shows("cell/p1.jpg") && !a.shows("cell/p0.jpg"); }},
      {"the flag filter shows all again", click("flag-filter/All"), shown("cell/p0.jpg")},
      {"the rating filter keeps the five-star photo", click("rating-filter/5"),
       [](RealApp& a) { return a.shows("cell/p1.jpg") && !a.shows("cell/p0.jpg"); }},
      {"Clear filters shows every photo", click("clear-filters"),
       [](RealApp& a) { return a.shows("cell/p0.jpg") && !a.shows("clear-filters"); }},
      {"the label filter keeps the green photo", click("label-filter/green"),
       [](RealApp& a) { return a.shows("cell/p1.jpg") && !a.shows("cell/p0.jpg"); }},
      {"Clear filters again", click("clear-filters"), shown("cell/p0.jpg")},
      {"a click beside the popup closes it", [](RealApp& a) { return a.press_at(700, 700); }, gone("flag-filter/All")},
      {"the Library header folds its section", click("section/library"), gone("nav/All Photographs")},
      {"the Library header opens it again", click("section/library"), shown("nav/All Photographs")},
      {"the albums + opens the name field", click("section-add/albums"), shown("new-album/typing")},
      {"a name typed and Return makes the album", [](RealApp& a) { return a.type("Harbour") && a.key("Return"); },
       [&](RealApp& a) {
         return a.shows("nav/Harbour") && !a.shows("new-album") &&
                see.value("SELECT count(*) FROM collections WHERE name = 'Harbour'") == "1";
       }},
      {"the Albums header folds its section", click("section/albums"), gone("nav/Trips")},
      // The new album was shown, empty.
      {"a double click on a cell opens the loupe",
       [](RealApp& a) {
         return a.click("nav/All Photographs") && a.until_shown("cell/p2.jpg") && a.click("cell/p2.jpg", 2);
       },
       shown("loupe")},
  };
  run_steps(app, steps);
  EXPECT_EQ(see.field(p0, "rating"), "0");

  // The panes' edges dragged: the panes follow, and the widths are kept in the saved settings.
  ASSERT_TRUE(app.click("Grid (G)"));
  ASSERT_TRUE(app.until_shown("edge/sidebar"));
  ASSERT_TRUE(app.until_shown("edge/info"));
  const Box sidebar = *app.control("pane/sidebar"), info = *app.control("pane/info");
  const Box sidebar_edge = *app.control("edge/sidebar"), info_edge = *app.control("edge/info");
  ASSERT_TRUE(app.drag(sidebar_edge.cx(), sidebar_edge.cy(), 60));
  EXPECT_TRUE(app.until([&] {
    const auto now = app.control("pane/sidebar");
    return now && now->x1 >= sidebar.x1 + 55;
  })) << app.controls_text();
  ASSERT_TRUE(app.drag(info_edge.cx(), info_edge.cy(), -50));
  EXPECT_TRUE(app.until([&] {
    const auto now = app.control("pane/info");
    return now && now->x0 <= info.x0 - 45;
  })) << app.controls_text();
  ASSERT_EQ(app.stop(), 0) << app.output();
  auto saved = parse_settings(app.settings());
  ASSERT_TRUE(saved.has_value()) << app.settings();
  std::map<std::string, std::string> kept(saved->begin(), saved->end());
  // From the default widths, 252 and 284.
  EXPECT_NEAR(std::stof(kept["sidebar_width"]), 252 + 60, 6) << app.settings();
  EXPECT_NEAR(std::stof(kept["info_width"]), 284 + 50, 6) << app.settings();
}

// Every frame made slower than a quick hand: clicks within one frame still count, each where it was
// pressed, and two of them still make a double click.
TEST_F(Pointer, QuickClicksCountWhileFramesAreSlow) {
  testing::Library lib;
  const auto p1 = testing::add_photo(lib, "p1.jpg", 1);
  testing::add_photo(lib, "p2.jpg", 2);
  RealApp app(display(), home("slow"), lib.root(), "1440x900", {{"BRISOLT_TEST_SLOW_FRAME_MS", "300"}});
  ASSERT_TRUE(app.started()) << app.output();
  Seen see{lib};
  const std::string stars = "edit" + p1.to_string() + "stars/";
  const auto away = [&](const std::string& name) {
    return [&app, name]() -> std::optional<std::pair<float, float>> {
      const auto b = app.control(name);
      if (!b) return std::nullopt;
      return std::pair(b->cx(), b->cy());
    };
  };
  const std::vector<Step> steps = {
      {"a quick click on a cell shows it in the info panel", [](RealApp& a) { return a.quick_click("cell/p1.jpg"); },
       shown(stars + "4")},
      {"a quick click on a star, the pointer gone to another before the frame, rates by the first",
       [&](RealApp& a) { return a.until_shown(stars + "1") && a.quick_click(stars + "4", 1, away(stars + "1")()); },
       [&](RealApp&) { return see.field(p1, "rating") == "4"; }},
      {"a quick double click on a cell opens the loupe",
       [](RealApp& a) { return a.until_shown("cell/p2.jpg") && a.quick_click("cell/p2.jpg", 2); }, shown("loupe")},
  };
  run_steps(app, steps);
}

// Typing right after a field takes the keyboard, while frames are slow: the field given the keyboard
// by code becomes active a frame later and takes no typing in that frame, and a chord's modifier is
// let go only after the frame that saw the chord; no key typed meanwhile is lost.
TEST_F(Pointer, TypingRightAfterAFieldTakesTheKeyboardKeepsEveryKey) {
  testing::Library lib;
  testing::add_photo(lib, "p0.jpg", 0);
  testing::add_photo(lib, "p2.jpg", 2);
  RealApp app(display(), home("typing"), lib.root(), "1440x900", {{"BRISOLT_TEST_SLOW_FRAME_MS", "200"}});
  ASSERT_TRUE(app.started()) << app.output();
  Seen see{lib};
  const std::vector<Step> steps = {
      {"a name typed as soon as the albums + shows the field",
       [](RealApp& a) {
         return a.click("section-add/albums") && a.until_shown("new-album") && a.type("offlineb") && a.key("Return");
       },
       [&](RealApp& a) {
         return a.shows("nav/offlineb") && see.value("SELECT count(*) FROM collections WHERE name = 'offlineb'") == "1";
       }},
      {"a search typed over every photo",
       [](RealApp& a) {
         return a.click("nav/All Photographs") && a.until_shown("cell/p2.jpg") && a.click("search-field") &&
                a.type("p0");
       },
       [](RealApp& a) { return a.shows("cell/p0.jpg") && !a.shows("cell/p2.jpg"); }},
      {"Ctrl+A and a new search typed at once replace it",
       [](RealApp& a) { return a.chord_then_type("search-field", "ctrl+a", "p2"); },
       [](RealApp& a) { return a.shows("cell/p2.jpg") && !a.shows("cell/p0.jpg"); }},
  };
  run_steps(app, steps);
  EXPECT_EQ(see.value("SELECT count(*) FROM collections WHERE name = 'fflineb'"), "0");
}

TEST_F(Pointer, FilterPopupSitsBelowItsButtonAndItsItemsAnswer) {
  testing::Library lib;
  const auto p0 = testing::add_photo(lib, "p0.jpg", 0);
  testing::add_photo(lib, "p1.jpg", 1);
  ASSERT_TRUE(lib.catalog().commit(model::AssetSet{p0, model::FlagValue{model::Flag::pick}}).has_value());
  RealApp app(display(), home("narrow"), lib.root(), "900x560");
  ASSERT_TRUE(app.started()) << app.output();
  ASSERT_TRUE(app.click("cell/p0.jpg"));
  // Too narrow for the info panel to show by itself: the toolbar's toggle shows it.
  ASSERT_TRUE(app.click("tb-info"));
  ASSERT_TRUE(app.until_shown("pane/info")) << app.controls_text();
  // The label dots keep within the card, as wide as its keyword field, a scrollbar beside it.
  ASSERT_TRUE(app.until([&] { return app.shows("label/purple") && app.shows("keyword-field"); }));
  EXPECT_LE(app.control("label/purple")->x1, app.control("keyword-field")->x1 + 0.5f) << app.controls_text();
  ASSERT_TRUE(app.until_shown("filters-button"));
  const Box filters = *app.control("filters-button");
  for (const char* other : {"tb-search", "tb-sort", "tb-info", "tb-export", "Grid (G)"}) {
    SCOPED_TRACE(other);
    if (auto b = app.control(other)) {
      EXPECT_FALSE(filters.overlaps(*b));
    }
  }

  const std::vector<Step> steps = {
      {"the Filters button opens its popup below it", click("filters-button"),
       [&](RealApp& a) {
         const auto item = a.control("flag-filter/Picks");
         return item && item->y0 >= filters.y1;
       }},
      {"the popup's flag segment filters the grid", click("flag-filter/Picks"),
       [](RealApp& a) { return a.shows("cell/p0.jpg") && !a.shows("cell/p1.jpg"); }},
      {"the popup's segment for all", click("flag-filter/All"), shown("cell/p1.jpg")},
  };
  run_steps(app, steps);
}

// Ctrl+Shift+I here once failed when a frame began between Shift's press and I's: the modifiers'
// releases, right after I's press, reached the frame before it, which saw I without its chord.
TEST_F(Pointer, ASecondSheetWaitsForTheFirst) {
  testing::Library lib;  // empty: the first-run sheet shows
  RealApp app(display(), home("sheets"), lib.root(), "1440x900");
  ASSERT_TRUE(app.started()) << app.output();
  ASSERT_TRUE(app.until_shown("sheet/onboarding")) << app.output();
  const std::vector<Step> steps = {
      {"Import Photos asked over the first-run sheet, then the first sheet dismissed",
       [](RealApp& a) { return a.key("ctrl+shift+i") && a.click("Just look around"); }, shown("sheet/import-dialog")},
      {"the import sheet closes", click("Cancel"), gone("sheet/import-dialog")},
      {"keys answer again: Tab hides the sidebar", [](RealApp& a) { return a.key("Tab"); }, gone("pane/sidebar")},
  };
  run_steps(app, steps);
}

// The first-run sheet's choices, then the import dialog's fields and buttons: a card's folder typed
// into the chooser, a library folder for the copies, keywords; Import copies the photos made here.
TEST_F(Pointer, TheFirstRunSheetAndTheImportDialogAnswerTheHand) {
  testing::Library lib;  // empty: the first-run sheet shows
  const fs::path h = home("import");
  const fs::path card = h / "card", dest = h / "Photos";
  fs::create_directories(card / "DCIM");
  fs::create_directories(dest / "Old");
  for (int i = 0; i < 3; ++i)
    testing::write_bytes(card / "DCIM" / ("IMG_" + std::to_string(10 + i) + ".JPG"),
                         testing::camera_jpeg({"Canon", "R5", "2024:05:0" + std::to_string(i + 1) + " 10:00:00", 1}, 96,
                                              64, static_cast<std::uint32_t>(i + 1)));
  RealApp app(display(), h, lib.root(), "1440x900");
  ASSERT_TRUE(app.started()) << app.output();
  Seen see{lib};
  const auto count = [&](const std::string& sql) { return see.value(sql); };
  const auto type_path = [](const fs::path& path) {
    return [path](RealApp& a) {
      return a.click("chooser/path") && a.until_shown("chooser/path/typing") && a.key("ctrl+a") &&
             a.type(path.string()) && a.key("Return");
    };
  };
  const auto copies = [&] {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest)) n += e.is_regular_file();
    return n;
  };
  const std::string import = theme::glyph(icons::TRAY_ARROW_DOWN) + "  Import";
  const std::vector<Step> steps = {
      {"the other-computer choice shows the link page", click("On another computer with Brisolt"),
       [](RealApp& a) { return a.shows("Back") && !a.shows("In folders, or on a card"); }},
      {"Back goes back to the choices", click("Back"), shown("In folders, or on a card")},
      {"the folders choice opens the import dialog", click("In folders, or on a card"),
       [](RealApp& a) { return a.shows("sheet/import-dialog") && !a.shows("sheet/onboarding"); }},
      {"Cancel closes it", click("Cancel"), gone("sheet/import-dialog")},
      {"Ctrl+Shift+I opens it again", [](RealApp& a) { return a.key("ctrl+shift+i"); }, shown("import/folder")},
      {"the folder field opens the chooser", click("import/folder"), shown("chooser/path")},
      {"the card's path typed into the chooser shows its folders", type_path(card), shown("chooser/folder/DCIM")},
      {"Choose takes the card", click("chooser/Choose"),
       [&](RealApp& a) { return !a.shows("chooser/path") && a.shows("import/folder/" + card.string()); }},
      {"Copy into library asks where the copies go", click("Copy into library"),
       [](RealApp& a) { return a.shows("Copy into library/on") && a.shows("Change…"); }},
      {"Change… opens the chooser", click("Change…"), shown("chooser/path")},
      {"the library folder's path typed in shows its folders", type_path(dest), shown("chooser/folder/Old")},
      {"Choose takes it", click("chooser/Choose"),
       [](RealApp& a) { return !a.shows("chooser/path") && a.shows("sheet/import-dialog"); }},
      {"keywords typed, then Import copies the card's photos with them",
       [&](RealApp& a) {
         return a.click("import/keywords") && a.until_shown("import/keywords/typing") && a.type("harbour, trip") &&
                a.click(import);
       },
       [&](RealApp& a) {
         return !a.shows("sheet/import-dialog") && count("SELECT count(*) FROM assets") == "3" &&
                count(
                    "SELECT count(*) FROM asset_keywords a JOIN keywords k ON k.id = a.keyword WHERE a.present = 1 "
                    "AND k.name IN ('harbour', 'trip')") == "6" &&
                copies() == 3;
       }},
      {"the grid shows them", [](RealApp&) { return true; }, shown("cell/IMG_10.JPG")},
  };
  run_steps(app, steps);
  ASSERT_EQ(app.stop(), 0) << app.output();
  auto saved = parse_settings(app.settings());
  ASSERT_TRUE(saved.has_value()) << app.settings();
  std::map<std::string, std::string> kept(saved->begin(), saved->end());
  EXPECT_EQ(kept["copy_dest"], dest.string()) << app.settings();
  EXPECT_EQ(kept["onboarded"], "true") << app.settings();
  if (HasFailure()) std::cerr << app.output() << contents(h / "state" / "Brisolt" / "Brisolt.log");
}

// Add in place: the photos are catalogued where they are, nothing copied into the library.
TEST_F(Pointer, AddInPlaceCataloguesThePhotosWhereTheyAre) {
  testing::Library lib;
  testing::add_photo(lib, "old.jpg", 0);  // not empty: no first-run sheet
  const fs::path h = home("in-place");
  const fs::path card = h / "card";
  fs::create_directories(card / "DCIM");
  for (int i = 0; i < 3; ++i)
    testing::write_bytes(card / "DCIM" / ("IMG_" + std::to_string(20 + i) + ".JPG"),
                         testing::camera_jpeg({"Canon", "R5", "2024:06:0" + std::to_string(i + 1) + " 10:00:00", 1}, 96,
                                              64, static_cast<std::uint32_t>(i + 7)));
  RealApp app(display(), h, lib.root(), "1440x900");
  ASSERT_TRUE(app.started()) << app.output();
  Seen see{lib};
  const auto copies_in_library = [&] {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(lib.root()))
      n += e.is_regular_file() && e.path().filename().string().starts_with("IMG_");
    return n;
  };
  const std::string import = theme::glyph(icons::TRAY_ARROW_DOWN) + "  Import";
  const std::string in_card = (card / "DCIM").string() + "/%";
  const std::vector<Step> steps = {
      {"Ctrl+Shift+I opens the import dialog", [](RealApp& a) { return a.key("ctrl+shift+i"); },
       shown("import/folder")},
      {"the card chosen through the chooser",
       [&](RealApp& a) {
         return a.click("import/folder") && a.click("chooser/path") && a.until_shown("chooser/path/typing") &&
                a.key("ctrl+a") && a.type(card.string()) && a.click("chooser/Choose");
       },
       shown("import/folder/" + card.string())},
      {"Copy into library, then Add in place",
       [](RealApp& a) { return a.click("Copy into library") && a.click("Add in place"); },
       [](RealApp& a) { return a.shows("Add in place/on") && !a.shows("Change…"); }},
      {"Import catalogues the card's photos at their own paths", click(import),
       [&](RealApp& a) {
         return !a.shows("sheet/import-dialog") && see.value("SELECT count(*) FROM assets") == "4" &&
                see.text("SELECT CAST(count(*) AS TEXT) FROM local_files WHERE path LIKE ?1", in_card) == "3";
       }},
      {"the grid shows them", [](RealApp&) { return true; }, shown("cell/IMG_20.JPG")},
  };
  run_steps(app, steps);
  EXPECT_EQ(copies_in_library(), 0) << "nothing copied into the library";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(card / "DCIM" / ("IMG_" + std::to_string(20 + i) + ".JPG")));
  if (HasFailure()) std::cerr << app.output() << contents(h / "state" / "Brisolt" / "Brisolt.log");
}

// A filter (no search) saved by the toolbar's smart-album button: the album shows in the sidebar and
// holds the rule, so that it lists what the filter listed.
TEST_F(Pointer, TheSmartAlbumButtonSavesTheFilters) {
  testing::Library lib;
  const auto p0 = testing::add_photo(lib, "p0.jpg", 0);
  testing::add_photo(lib, "p1.jpg", 1);
  ASSERT_TRUE(lib.catalog().commit(model::AssetSet{p0, model::FlagValue{model::Flag::pick}}).has_value());
  RealApp app(display(), home("smart"), lib.root(), "1440x900");
  ASSERT_TRUE(app.started()) << app.output();
  Seen see{lib};
  const std::vector<Step> steps = {
      {"no filter, no smart-album button", [](RealApp& a) { return a.until_shown("cell/p1.jpg"); }, gone("tb-smart")},
      {"the Filters popup's Picks narrows the grid and offers the button",
       [](RealApp& a) { return a.click("filters-button") && a.click("flag-filter/Picks"); },
       [](RealApp& a) { return a.shows("cell/p0.jpg") && !a.shows("cell/p1.jpg") && a.shows("tb-smart"); }},
      {"the button, clicked beside the popup, closes it and saves the filters", click("tb-smart"),
       [&](RealApp& a) {
         return a.shows("nav/Smart album") && !a.shows("flag-filter/Picks") &&
                see.value(
                    "SELECT count(*) FROM collections WHERE kind = 'smart' AND name = 'Smart album' AND query "
                    "LIKE '%pick%'") == "1";
       }},
      {"the popup's All shows both again",
       [](RealApp& a) { return a.click("filters-button") && a.click("flag-filter/All"); }, shown("cell/p1.jpg")},
      {"the Filters button closes its popup", click("filters-button"), gone("flag-filter/All")},
      {"the album lists what the filter listed", click("nav/Smart album"),
       [](RealApp& a) { return a.shows("cell/p0.jpg") && !a.shows("cell/p1.jpg"); }},
  };
  run_steps(app, steps);
}

// Lightroom photos for the cases below: three in "Iceland" (one without a preview), one in no
// album; stars, a pick and a keyword to bring over.
std::vector<testing::lightroom::LibraryPhoto> lightroom_photos() {
  std::vector<testing::lightroom::LibraryPhoto> photos;
  for (int i = 0; i < 4; ++i) {
    testing::lightroom::LibraryPhoto p;
    p.name = "IMG_" + std::to_string(100 + i) + ".JPG";
    p.original = testing::camera_jpeg({"Canon", "R5", "2021:06:01 10:00:0" + std::to_string(i), 1}, 96, 64,
                                      static_cast<std::uint32_t>(i + 1));
    p.album = i < 3 ? "Iceland" : "";
    p.rating = i + 2;
    p.flag = i == 0 ? "pick" : "";
    p.keywords = {"glacier"};
    p.preview = i != 2;
    p.capture_date = "2021-06-01T10:00:0" + std::to_string(i);
    photos.push_back(std::move(p));
  }
  return photos;
}

TEST_F(Pointer, ALightroomLibraryComesOverFromTheFirstRunSheet) {
  testing::Library lib;  // empty: the first-run sheet shows
  const fs::path h = home("lightroom");
  const auto photos = lightroom_photos();
  const fs::path lr = testing::lightroom::write_library(h / "Pictures", photos, {"Iceland"});
  RealApp app(display(), h, lib.root(), "1440x900");
  ASSERT_TRUE(app.started()) << app.output();
  Seen see{lib};
  auto count = [&](const std::string& sql) { return see.text(sql, ""); };
  auto photo_of = [&](const std::string& name) {
    return see.text("SELECT f.asset FROM files f WHERE f.name = ?1 ORDER BY f.role = 'original' DESC LIMIT 1", name);
  };

  const std::vector<Step> setup = {
      {"the first-run sheet offers the library it found", [](RealApp& a) { return a.until_shown("In Lightroom"); },
       shown("sheet/onboarding")},
      {"In Lightroom opens the tab with the plan", click("In Lightroom"), shown("lr-phase/planned")},
      {"the plan shows where the library is; Start brings it over", click("Start"),
       [](RealApp& a) { return a.shows("lr-phase/awaiting") || a.shows("lr-phase/allhere"); }},
      {"the grid shows every Lightroom photo, as proxies", [](RealApp& a) { return a.until_shown("cell/IMG_100.JPG"); },
       [](RealApp& a) { return a.shows("cell/IMG_101.JPG") && a.shows("cell/IMG_103.JPG"); }},
      {"the album is in the sidebar", [](RealApp& a) { return a.until_shown("nav/Iceland"); }, shown("nav/Iceland")},
  };
  run_steps(app, setup);
  const std::string first = photo_of("IMG_100.JPG"), second = photo_of("IMG_101.JPG");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(see.text("SELECT CAST(rating AS TEXT) FROM assets WHERE id = ?1", first), "2");
  EXPECT_EQ(see.text("SELECT flag FROM assets WHERE id = ?1", first), "pick");
  EXPECT_EQ(see.text("SELECT CAST(rating AS TEXT) FROM assets WHERE id = ?1", second), "3");
  EXPECT_EQ(count("SELECT CAST(count(*) AS TEXT) FROM collection_assets a JOIN collections c ON c.id = a.collection "
                  "WHERE c.name = 'Iceland' AND a.present = 1 AND ?1 = ''"),
            "3");
  EXPECT_EQ(count("SELECT CAST(count(*) AS TEXT) FROM asset_keywords a JOIN keywords k ON k.id = a.keyword WHERE "
                  "k.name = 'glacier' AND a.present = 1 AND ?1 = ''"),
            "4");
  EXPECT_EQ(count("SELECT CAST(count(*) AS TEXT) FROM files WHERE role = 'proxy' AND ?1 = ''"), "3")
      << "a proxy for each photo Lightroom has a preview of";

  // Lightroom downloads the originals: they come in on the job's next looks and replace the
  // proxies; the tab says every original is here.
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& p : photos) {
    const fs::path file = lr / "originals" / "2021" / p.name;
    fs::create_directories(file.parent_path());
    testing::write_file(file, std::vector<unsigned char>(p.original.begin(), p.original.end()));
    fs::last_write_time(file, an_hour_ago);
  }
  EXPECT_TRUE(app.until([&] {
    return count(
               "SELECT CAST(count(*) AS TEXT) FROM files f JOIN local_files l ON l.file = f.id WHERE f.role = "
               "'original' AND ?1 = ''") == "4";
  })) << app.controls_text();
  EXPECT_TRUE(app.until_shown("lr-phase/allhere")) << app.controls_text();
  EXPECT_EQ(photo_of("IMG_100.JPG"), first) << "the original joined the photo its proxy stood in for";
  EXPECT_EQ(see.text("SELECT CAST(rating AS TEXT) FROM assets WHERE id = ?1", first), "2");
  EXPECT_TRUE(app.shows("cell/IMG_102.JPG"));
  // The window shrank when every original had come: Close is where the pointer sees it.
  const std::vector<Step> done = {
      {"Close after every original is here", click("Close"), gone("sheet/sync-window")},
  };
  run_steps(app, done);
  if (HasFailure()) std::cerr << app.output() << contents(h / "state" / "Brisolt" / "Brisolt.log");
}

TEST_F(Pointer, TheEmptyGridsLightroomLinkOpensTheTab) {
  testing::Library lib;
  const fs::path h = home("lightroom-links");
  testing::lightroom::write_library(h / "Pictures", lightroom_photos());
  RealApp app(display(), h, lib.root(), "1440x900");
  ASSERT_TRUE(app.started()) << app.output();
  const std::vector<Step> steps = {
      {"the first-run sheet dismissed", click("Just look around"), gone("sheet/onboarding")},
      {"the empty grid's link opens the tab", click("Coming from Lightroom? Bring your library over"),
       shown("lr-phase/planned")},
      {"the tab names where the library is", [](RealApp& a) { return a.until_shown("lr-library"); },
       shown("lr-library")},
      {"it is the Sync window's Lightroom tab", click("sync-window-tabs/Overview"),
       [](RealApp& a) { return a.shows("sync/Link this computer") && !a.shows("lr-library"); }},
      {"the tab control goes back to it, the plan still there", click("sync-window-tabs/Lightroom"),
       shown("lr-phase/planned")},
      {"Not now closes it", click("Not now"), gone("sheet/sync-window")},
      {"keys answer again: Ctrl+Shift+I opens the import dialog", [](RealApp& a) { return a.key("ctrl+shift+i"); },
       shown("sheet/import-dialog")},
      {"the import dialog's link opens the tab again",
       click(theme::glyph(icons::ARROW_SQUARE_IN) + "  Coming from Lightroom? Bring your whole library over…"),
       shown("lr-phase/planned")},
      {"Escape closes it", [](RealApp& a) { return a.key("Escape"); }, gone("sheet/sync-window")},
      {"and Ctrl+Shift+I opens the import dialog once more", [](RealApp& a) { return a.key("ctrl+shift+i"); },
       shown("sheet/import-dialog")},
  };
  run_steps(app, steps);
  EXPECT_TRUE(lib.catalog().is_empty().value_or(false)) << "nothing is brought over without Start";
  if (HasFailure()) std::cerr << app.output() << contents(h / "state" / "Brisolt" / "Brisolt.log");
}

// Shares of the album as the loopback account server holds them.
struct ShareSeen {
  testing::server::ShareStore& store;
  std::string album;
  std::optional<testing::server::ShareStore::Share> share() const {
    for (auto& s : store.all())
      if (s.collection == album) return s;
    return std::nullopt;
  }
  bool invited(const std::string& email) const {
    auto s = share();
    return s && std::any_of(s->invites.begin(), s->invites.end(), [&](const auto& i) { return i.email == email; });
  }
};

// A signed-in library on the loopback account server whose album "Trip" is shared with one
// invitation, beside a folder "Holidays".
struct SharedAlbum {
  testing::server::AccountServer server;
  testing::server::ShareStore shares{server};
  testing::server::LibraryLog oplog{server};
  testing::server::MediaStore media{server};
  testing::Library lib;
  model::CollectionId album;

  // With a password link or not.
  explicit SharedAlbum(bool link) {
    testing::add_photo(lib, "p0.jpg", 0);
    const std::string email = "ana@example.com", token = server.add_device(email, "Studio");
    const std::string library = lib.catalog().library.to_string();
    server.add_library(email, library, "Photos");
    album = add_album(lib, "Trip");
    model::CollectionCreate folder;
    folder.collection = model::CollectionId::generate();
    folder.name = "Holidays";
    folder.kind = model::CollectionKind::set;
    EXPECT_TRUE(lib.catalog().commit(folder).has_value());
    auto share = testing::server::ShareStore::share("sh-trip", library, album.to_string(), "Trip");
    if (link) {
      share.link = server.url() + "/s/4f9c2a7be1d0";
      share.password = "hunter22";
    }
    share.invites = {{"t1", "bo@example.com", server.url() + "/i/t1", 1'700'000'000'000, std::nullopt, std::nullopt}};
    shares.put(share);
    ::setenv("BRISOLT_CREDENTIALS", "file", 1);
    const auto stored = brisolt::sync::Store::for_catalog(lib.paths().catalog, lib.catalog().library)
                            .save(brisolt::sync::Credentials{server.url(), email, token});
    ::unsetenv("BRISOLT_CREDENTIALS");
    EXPECT_TRUE(stored.has_value());
  }
};

TEST_F(Pointer, ShareAnAlbumSignedIn) {
  SharedAlbum shared(true);
  auto& server = shared.server;
  auto& lib = shared.lib;
  const auto& album = shared.album;
  auto& shares = shared.shares;
  RealApp app(display(), home("share"), lib.root(), "1440x900", {{"BRISOLT_CREDENTIALS", "file"}});
  ASSERT_TRUE(app.started()) << app.output();
  ShareSeen seen{shares, album.to_string()};

  const std::vector<Step> steps = {
      {"a folder's menu offers no Share…", [](RealApp& a) { return a.right_click("nav/Holidays"); },
       [](RealApp& a) { return a.shows("menu/Delete") && !a.shows("menu/Share…"); }},
      {"the album's menu, in its place, offers it", [](RealApp& a) { return a.right_click("nav/Trip"); },
       shown("menu/Share…")},
      {"Share… opens the sheet, which lists the album's share", click("menu/Share…"),
       [&](RealApp& a) { return a.shows("share/copy-link") && !server.requests("GET", "/v1/shares").empty(); }},
      {"Copy puts the link on the clipboard", click("share/copy-link"),
       shown("share/notice/Link copied: send the password some other way")},
      {"the switch off removes the link", click("share/link-switch"),
       [&](RealApp& a) {
         auto s = seen.share();
         return s && !s->link && !s->password && a.shows("share/notice/The password link is gone");
       }},
      {"Done closes the sheet", click("share/done"), gone("sheet/share-sheet")},
      {"the window answers again: a photo clicked shows its info", click("cell/p0.jpg"), shown("pane/info")},
      {"and the sidebar's rows", click("nav/Holidays"), shown("nav/Trip")},
      {"the footer opens the Sync window", click("sync-footer"), shown("sheet/sync-window")},
      {"a press beside it closes it",
       [](RealApp& a) {
         const Box w = *a.control("sheet/sync-window");
         return a.press_at(w.x0 - 30, w.cy());
       },
       gone("sheet/sync-window")},
      {"the footer opens it again", click("sync-footer"), shown("sheet/sync-window")},
      {"a press beside it over the grid closes it",
       [](RealApp& a) {
         const Box w = *a.control("sheet/sync-window");
         return a.press_at(w.x1 + 30, w.y0 + 40);
       },
       gone("sheet/sync-window")},
      {"the footer opens it a third time", click("sync-footer"), shown("sheet/sync-window")},
  };
  run_steps(app, steps);
  ASSERT_TRUE(seen.share()) << "the share itself stays";
  EXPECT_TRUE(seen.invited("bo@example.com"));
}

#ifdef BRISOLT_ACCOUNT_SERVER

// The account server program, on a free loopback port.
class ServerProgram {
 public:
  explicit ServerProgram(const fs::path& dir, const std::vector<std::string>& extra = {}) : out_(dir / "server.out") {
    fs::create_directories(dir);
    Changes changes({dir});
    // No backup: no keep-originals sheet comes over the windows.
    std::vector<std::string> argv = {BRISOLT_ACCOUNT_SERVER, "serve", "--archive-gb", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Its media store's folder goes with the test's, even when the program is killed.
    server_.emplace(argv, std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"TMPDIR", dir.string()}},
                    out_);
    changes.until([&] { return contents(out_).find('\n') != std::string::npos; });
    const std::string text = contents(out_);
    if (text.starts_with("listening ")) url_ = text.substr(10, text.find('\n') - 10);
  }
  const std::string& url() const { return url_; }
  // SIGTERM: the program writes its state file (with --state) and ends; its exit status.
  int stop() {
    if (!server_) return -1;
    server_->signal(SIGTERM);
    const int status = server_->wait();
    server_.reset();
    return status;
  }

 private:
  fs::path out_;
  std::optional<Child> server_;
  std::string url_;
};

int admin(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<std::string> argv = {BRISOLT_ACCOUNT_SERVER};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, {{"PATH", "/usr/bin:/bin"}}, out);
  return c.wait();
}

// A computer links through the Sync window by pointer against the account server program, the
// code approved from the program's command line; nothing written by hand.
TEST_F(Pointer, AComputerLinksThroughTheSyncWindow) {
  using clock = std::chrono::steady_clock;
  ServerProgram server(dir.path() / "server");
  ASSERT_FALSE(server.url().empty()) << contents(dir.path() / "server" / "server.out");
  const std::string email = "ana@example.com";
  ASSERT_EQ(admin({"account", server.url(), email}, dir.path() / "admin.out"), 0) << contents(dir.path() / "admin.out");
  const std::map<std::string, std::string> env = {{"BRISOLT_SERVER", server.url()}, {"BRISOLT_CREDENTIALS", "file"}};
  auto approve = [&] { return admin({"approve", server.url(), email}, dir.path() / "approve.out") == 0; };

  testing::Library lib;
  for (int i = 0; i < 3; ++i) {
    testing::PhotoSpec p;
    const std::string name = "a" + std::to_string(i) + ".jpg";
    p.files.push_back({model::FileRole::original, name, lib.write_image(name, testing::scene(96, 64, i)), ""});
    p.time = testing::at(10, 0, i);
    lib.add(p);
  }
  RealApp a(display(), home("a"), lib.root(), "1440x900", env);
  ASSERT_TRUE(a.started()) << a.output();
  const auto t_link = clock::now();
  const std::vector<Step> link = {
      {"the footer opens the Sync window", click("sync-footer"), shown("sync/Link this computer")},
      {"Link this computer shows a code", click("sync/Link this computer"), shown("sync/link-code")},
      {"the code approved on the server: the library choice", [&](RealApp&) { return approve(); },
       shown("sync/Start syncing")},
  };
  run_steps(a, link);
  EXPECT_FALSE(a.shows("sync/link-code"));
  Seen see{lib};
  const std::string library = lib.catalog().library.to_string();
  const std::vector<Step> start = {
      {"Start syncing closes the window and keeps the sign-in", click("sync/Start syncing"),
       [&](RealApp& a) { return !a.shows("sheet/sync-window") && fs::exists(lib.root() / "sync.json"); }},
      // The runner records the server's number of each op it pushed: then the server holds them.
      {"the library's edits go up", [](RealApp&) { return true; },
       [&](RealApp&) { return see.value("SELECT count(*) FROM ops WHERE server_seq IS NULL") == "0"; }},
  };
  run_steps(a, start);
  const std::string ops = see.value("SELECT count(*) FROM ops");
  ASSERT_EQ(admin({"state", server.url(), email}, dir.path() / "state.out"), 0) << contents(dir.path() / "state.out");
  EXPECT_EQ(contents(dir.path() / "state.out"), "library " + library + " " + ops + " Photos\n");
  ::setenv("BRISOLT_CREDENTIALS", "file", 1);
  const auto stored = brisolt::sync::Store::for_catalog(lib.paths().catalog, lib.catalog().library).load();
  ::unsetenv("BRISOLT_CREDENTIALS");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->url, server.url());
  EXPECT_EQ(stored->email, email);
  std::printf("wall clock: link through the window %.1f s\n",
              std::chrono::duration<double>(clock::now() - t_link).count());
  ASSERT_FALSE(HasFailure()) << a.output() << contents(home("a") / "state" / "Brisolt" / "Brisolt.log");
}

// How many releases of the primary button the application's frames have judged (-1: none said).
int releases_judged(const RealApp& app) {
  constexpr std::string_view kPrefix = "pointer/releases/";
  for (const auto& [name, box] : app.controls())
    if (name.starts_with(kPrefix)) return std::atoi(name.c_str() + kPrefix.size());
  return -1;
}

// A second X server: two computers' windows on one screen would lie over each other.
const std::string& second_display() {
  static testing::TempDir dir("brisolt-pointer-x2");
  static testing::XServer server(dir.path(), "1600x1000x24");
  return server.display();
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Two computers, each a real process with its own home and library, against the account server
// program: A imports real camera files through its import dialog, links and starts its library;
// B links from its first-run sheet, A approves B's code in its own Sync window, B joins; edits
// then cross both ways, B brings an original over from A, A is killed and started again, the
// server is stopped and started again on its state file; both end equal, and B signs out.
// Nothing is written by hand but A's first photos.
TEST_F(Pointer, TwoComputersShareALibraryThroughTheirWindows) {
  using clock = std::chrono::steady_clock;
  const auto real = testing::real_fixtures();
  if (!real) GTEST_SKIP() << "real fixtures absent (no ../shared/fixtures/real): A imports real camera files";
  // A memory card: one real camera file of each kind A reads.
  const fs::path card = dir.path() / "card";
  fs::create_directories(card);
  const std::vector<std::string> shots = {"jpeg/DSCN0010.jpg",           "jpeg/Canon_5DMkIII_K6A7946.JPG",
                                          "heif/spring_1440x960.heic",   "png/ReaganSmallPng.png",
                                          "webp/HTC_Desire.webp",        "tiff/Reagan.tiff",
                                          "dng/IMG_1361_iPhone12Pro.dng"};
  for (const std::string& f : shots) fs::copy_file(*real / f, card / fs::path(f).filename());
  const std::string total = std::to_string(3 + shots.size());

  // A backup on the account: originals come from it as well as from the other computer.
  const std::vector<std::string> serve = {
      "--link-interval", "1", "--archive-gb", "1", "--state", (dir.path() / "state.json").string()};
  std::optional<ServerProgram> server;
  server.emplace(dir.path() / "server", serve);
  ASSERT_FALSE(server->url().empty()) << contents(dir.path() / "server" / "server.out");
  const std::string url = server->url();
  const std::string email = "ana@example.com";
  ASSERT_EQ(admin({"account", url, email}, dir.path() / "admin.out"), 0) << contents(dir.path() / "admin.out");
  // Each press and release goes to the log too: on a failure it says where a click went.
  const std::map<std::string, std::string> env = {
      {"BRISOLT_SERVER", url}, {"BRISOLT_CREDENTIALS", "file"}, {"BRISOLT_LOG", "info,brisolt_desktop::pointer=debug"}};

  // A's library: three photos, one rated, labelled, with a keyword and in an album.
  testing::Library lib_a;
  std::vector<model::AssetId> photos;
  for (int i = 0; i < 3; ++i) {
    testing::PhotoSpec p;
    const std::string name = "a" + std::to_string(i) + ".jpg";
    p.files.push_back({model::FileRole::original, name, lib_a.write_image(name, testing::scene(96, 64, i)), ""});
    p.time = testing::at(10, 0, i);
    photos.push_back(lib_a.add(p));
  }
  model::KeywordCreate harbour;
  harbour.keyword = model::KeywordId::generate();
  harbour.name = "harbour";
  const auto trips = add_album(lib_a, "Trips");
  ASSERT_TRUE(lib_a.catalog().commit(harbour).has_value());
  for (const model::OpBody& op : std::vector<model::OpBody>{
           model::AssetSet{photos[0], model::RatingValue{*model::Rating::try_from(3)}},
           model::AssetSet{photos[0], model::LabelValue{model::ColorLabel::green}},
           model::Tag{photos[0], harbour.keyword, true}, model::Membership{trips, photos[0], true}})
    ASSERT_TRUE(lib_a.catalog().commit(op).has_value());
  testing::Library lib_b;  // empty: the first-run sheet shows
  Seen on_a{lib_a}, on_b{lib_b};

  std::optional<RealApp> a;
  a.emplace(display(), home("a"), lib_a.root(), "1440x900", env);
  ASSERT_TRUE(a->started()) << a->output();
  auto t = clock::now();
  const std::string import_button = theme::glyph(icons::TRAY_ARROW_DOWN) + "  Import";
  // A's import dialog by keys and pointer: the folder typed into the chooser, added in place.
  const auto import_steps = [&](const fs::path& folder, const std::string& count) {
    return std::vector<Step>{
        {"A: Ctrl+Shift+I opens the import dialog", [](RealApp& app) { return app.key("ctrl+shift+i"); },
         shown("sheet/import-dialog")},
        {"A: the drop zone opens the folder chooser", click("drop-zone"), shown("chooser/Choose")},
        {"A: the card's folder typed into the chooser, then Choose",
         [folder](RealApp& app) {
           // The click selects the path shown; the one typed replaces it.
           return app.click("chooser/path") && app.type(folder.string()) && app.key("Return") &&
                  app.click("chooser/Choose");
         },
         shown("drop-zone/" + folder.filename().string())},
        {"A: Add in place", click("Add in place"), shown(import_button)},
        {"A: Import brings the camera files in", click(import_button),
         [&on_a, count](RealApp&) { return on_a.value("SELECT count(*) FROM assets") == count; }},
    };
  };
  const std::vector<Step> import_a = import_steps(card, total);
  run_steps(*a, import_a);
  ASSERT_FALSE(HasFailure()) << a->output() << contents(home("a") / "state" / "Brisolt" / "Brisolt.log");
  std::printf("wall clock: A imported %zu real camera files through its dialog %.1f s\n", shots.size(),
              seconds_since(t));

  t = clock::now();
  const std::vector<Step> link_a = {
      {"A: the footer opens the Sync window", click("sync-footer"), shown("sync/Link this computer")},
      {"A: Link this computer shows a code", click("sync/Link this computer"), shown("sync/link-code")},
      {"A: the code approved on the server",
       [&](RealApp&) { return admin({"approve", url, email}, dir.path() / "approve.out") == 0; },
       shown("sync/Start syncing")},
      {"A: Start syncing", click("sync/Start syncing"),
       [&](RealApp& app) {
         return !app.shows("sheet/sync-window") &&
                on_a.value("SELECT count(*) FROM ops WHERE server_seq IS NULL") == "0";
       }},
  };
  run_steps(*a, link_a);
  ASSERT_FALSE(HasFailure()) << a->output();
  std::printf("wall clock: A linked and its library up %.1f s\n", seconds_since(t));
  // With a backup, each computer asks once how much it keeps: A everything, B what it is likely
  // to need (so B lacks the old camera files' originals).
  const std::vector<Step> keep_a = {
      {"A: the backup's sheet: Keep all", click("Keep all"), shown("Continue")},
      {"A: Continue", click("Continue"), gone("sheet/keep-sheet")},
  };
  run_steps(*a, keep_a);
  ASSERT_FALSE(HasFailure()) << a->output();
  // Saved as it was made: a crash now would not ask again.
  EXPECT_NE(a->settings().find("optimize_storage"), std::string::npos) << a->settings();

  RealApp b(second_display(), home("b"), lib_b.root(), "1440x900", env);
  ASSERT_TRUE(b.started()) << b.output();
  t = clock::now();
  const std::vector<Step> link_b = {
      {"B: the first-run sheet's other-computer choice", click("On another computer with Brisolt"),
       shown("Link this computer")},
      // The first-run sheet's button, not the Sync window's: their names differ.
      {"B: its Link this computer opens the Sync window, which asks for a code at once", click("Link this computer"),
       shown("sync/link-code")},
  };
  run_steps(b, link_b);
  ASSERT_FALSE(HasFailure()) << b.output();
  ASSERT_EQ(admin({"codes", url}, dir.path() / "codes.out"), 0);
  std::string code = contents(dir.path() / "codes.out");
  ASSERT_EQ(code.size(), 10u) << "one code waits: " << code;
  code.pop_back();

  const std::vector<Step> approve_on_a = {
      {"A: Sync shows the signed-in window", click("sync-footer"), shown("sync/Link another computer")},
      {"A: Link another computer opens the code field", click("sync/Link another computer"), shown("sync/code")},
  };
  run_steps(*a, approve_on_a);
  ASSERT_FALSE(HasFailure()) << a->output();
  {
    SCOPED_TRACE("A: B's code typed and approved in A's window; B offers A's library");
    ASSERT_TRUE(a->click("sync/code") && a->type(code) && a->click("sync/Approve"));
    EXPECT_TRUE(b.until_shown("sync/join/Photos")) << b.controls_text() << b.output();
  }
  std::printf("wall clock: B linked through A's window %.1f s\n", seconds_since(t));
  ASSERT_FALSE(HasFailure());
  const std::vector<Step> close_a = {{"A: Close", click("sync/Close"), gone("sheet/sync-window")}};
  run_steps(*a, close_a);

  t = clock::now();
  const auto everything_there = [&](RealApp&) {
    return on_b.value("SELECT count(*) FROM assets") == total && on_b.field(photos[0], "rating") == "3" &&
           on_b.field(photos[0], "label") == "green" && on_b.has_keyword(photos[0], "harbour") &&
           on_b.in_album(photos[0], "Trips");
  };
  const std::vector<Step> join_b = {
      {"B: joining A's library brings its photos, rating, label, keyword and album", click("sync/join/Photos"),
       everything_there},
      {"B: the window closed, the sign-in kept", [](RealApp&) { return true; },
       [&](RealApp& app) { return !app.shows("sheet/sync-window") && fs::exists(lib_b.root() / "sync.json"); }},
  };
  run_steps(b, join_b);
  ASSERT_FALSE(HasFailure()) << b.output();
  const std::vector<Step> keep_b = {
      {"B: the backup's sheet: Optimize", click("Optimize (recommended)"), shown("Continue")},
      {"B: Continue", click("Continue"), gone("sheet/keep-sheet")},
  };
  run_steps(b, keep_b);
  ASSERT_FALSE(HasFailure()) << b.output();
  EXPECT_EQ(on_b.value("SELECT value FROM meta WHERE key = 'library_id'"), lib_a.catalog().library.to_string());
  // What B shows follows the library it joined while running, with no restart.
  const std::vector<Step> shown_on_b = {
      {"B: its sidebar lists A's album and the Keywords section", [](RealApp&) { return true; },
       [](RealApp& app) { return app.shows("nav/Trips") && app.shows("section/keywords"); }},
      {"B: the Keywords header opens A's keyword", click("section/keywords"), shown("nav/harbour")},
      {"B: the photo's keyword chip carries its name", click("cell/a0.jpg"), shown("keyword-x/harbour")},
      {"B: Add to album offers A's album for another photo",
       [](RealApp& app) { return app.click("cell/a1.jpg") && app.click("add-album"); }, shown("album/Trips")},
      {"B: choosing it adds the photo", click("album/Trips"),
       [&](RealApp&) { return on_b.in_album(photos[1], "Trips"); }},
  };
  run_steps(b, shown_on_b);
  ASSERT_FALSE(HasFailure()) << b.output();
  std::printf("wall clock: B's first full sync of %s photos %.1f s\n", total.c_str(), seconds_since(t));

  // A rating on A, by pointer, reaches B's catalog; and one on B reaches A's.
  const auto stars = [&](int i) { return "edit" + photos[static_cast<std::size_t>(i)].to_string() + "stars/"; };
  ASSERT_TRUE(a->click("cell/a1.jpg") && a->click(stars(1) + "4"));
  t = clock::now();
  EXPECT_TRUE(b.until([&] { return on_b.field(photos[1], "rating") == "4"; })) << on_b.field(photos[1], "rating");
  std::printf("wall clock: one rating A -> B %.1f s\n", seconds_since(t));
  EXPECT_EQ(on_a.field(photos[1], "rating"), "4");
  ASSERT_TRUE(b.click("cell/a2.jpg") && b.click(stars(2) + "2")) << b.controls_text();
  t = clock::now();
  EXPECT_TRUE(a->until([&] { return on_a.field(photos[2], "rating") == "2"; })) << on_a.field(photos[2], "rating");
  std::printf("wall clock: one rating B -> A %.1f s\n", seconds_since(t));

  // B holds no original of A's camera files. Opened in B's loupe while A runs, one comes from A
  // directly (B's log names the transfer from the other computer, of the file's size).
  const auto kept_on_b = [&](const std::string& name) {
    return on_b.text("SELECT l.path FROM files f JOIN local_files l ON l.file = f.id WHERE f.name = ?1", name);
  };
  const auto arrived_on_b = [&](const std::string& name, const fs::path& original) {
    return [&kept_on_b, name, original] {
      const std::string path = kept_on_b(name);
      return !path.empty() && fs::exists(path) && contents(path) == contents(original);
    };
  };
  const fs::path b_log = home("b") / "state" / "Brisolt" / "Brisolt.log";
  // Whichever step fails from here on, even one that ends the test at once, B's own account of it
  // is printed.
  struct Told {
    std::function<void()> tell;
    ~Told() {
      if (::testing::Test::HasFailure()) tell();
    }
  } const told{[&] { std::cerr << b.output() << contents(b_log); }};
  const auto from_a = [&](const fs::path& original) {
    std::istringstream lines(contents(b_log));
    const std::string size = " bytes=" + std::to_string(fs::file_size(original)) + " ";
    for (std::string line; std::getline(lines, line);)
      if (line.find("original from another computer from=") != std::string::npos &&
          line.find(size) != std::string::npos)
        return true;
    return false;
  };
  t = clock::now();
  {
    SCOPED_TRACE("B: an original it lacks, opened in the loupe, comes directly from A while both run");
    ASSERT_TRUE(b.click("cell/DSCN0010.jpg") && b.click("Loupe (Space)")) << b.controls_text();
    EXPECT_TRUE(b.until(arrived_on_b("DSCN0010.jpg", card / "DSCN0010.jpg"))) << kept_on_b("DSCN0010.jpg");
    // The log is written in its own time: looked at again until the line is there.
    EXPECT_TRUE(b.until([&] { return from_a(card / "DSCN0010.jpg"); }, std::chrono::milliseconds(200)))
        << contents(b_log);
    ASSERT_TRUE(b.click("Grid (G)") && b.until_shown("cell/a0.jpg")) << b.controls_text();
  }
  std::printf("wall clock: an original A -> B directly %.1f s\n", seconds_since(t));

  // A rates a photo and is killed at once, its push under way or not begun: started again, it
  // sends what it kept. Its keep choice went into its saved settings as it was made, so it does
  // not ask again.
  EXPECT_NE(a->settings().find("optimize_storage"), std::string::npos) << a->settings();
  ASSERT_TRUE(a->click("cell/a0.jpg") && a->click(stars(0) + "1"));
  EXPECT_TRUE(a->until([&] { return on_a.field(photos[0], "rating") == "1"; }));
  a->kill();
  t = clock::now();
  a.emplace(display(), home("a"), lib_a.root(), "1440x900", env);
  ASSERT_TRUE(a->started()) << a->output();
  EXPECT_TRUE(b.until([&] { return on_b.field(photos[0], "rating") == "1"; })) << on_b.field(photos[0], "rating");
  std::printf("wall clock: A killed, started again, its rating on B %.1f s\n", seconds_since(t));

  // The server stopped and started again on its state file, at the same address: the library,
  // its ops and both computers' sign-ins are still there; an edit on B reaches A after it.
  ASSERT_EQ(admin({"state", url, email}, dir.path() / "state-before.out"), 0);
  ASSERT_EQ(server->stop(), 0) << contents(dir.path() / "server" / "server.out");
  server.reset();
  t = clock::now();
  server.emplace(dir.path() / "server-again", serve);
  ASSERT_EQ(server->url(), url) << contents(dir.path() / "server-again" / "server.out");
  ASSERT_EQ(admin({"state", url, email}, dir.path() / "state-after.out"), 0);
  EXPECT_EQ(contents(dir.path() / "state-after.out"), contents(dir.path() / "state-before.out"));
  ASSERT_TRUE(b.click("cell/a1.jpg") && b.click(stars(1) + "5")) << b.controls_text();
  EXPECT_TRUE(a->until([&] { return on_a.field(photos[1], "rating") == "5"; })) << on_a.field(photos[1], "rating");
  std::printf("wall clock: server restarted, one rating B -> A %.1f s\n", seconds_since(t));

  // One more camera file on A, which A backs up; with A closed, B opens it: it comes from the
  // backup.
  const fs::path card2 = dir.path() / "card2";
  const std::string late = "Canon_EOSRP_MG_0635.JPG";
  fs::create_directories(card2);
  fs::copy_file(*real / "jpeg" / late, card2 / late);
  const std::string grown = std::to_string(4 + shots.size());
  run_steps(*a, import_steps(card2, grown));
  ASSERT_FALSE(HasFailure()) << a->output() << contents(home("a") / "state" / "Brisolt" / "Brisolt.log");
  EXPECT_TRUE(a->until([&] {
    return on_a.text(
               "SELECT m.state FROM media_ledger m JOIN files f ON f.blake3 = m.key WHERE m.kind = 'archive' AND "
               "f.name = ?1",
               late) == "sent";
  })) << "A never backed the file up";
  EXPECT_EQ(a->stop(), 0);
  t = clock::now();
  {
    SCOPED_TRACE("B: an original it lacks, opened with A closed, comes from the backup");
    ASSERT_TRUE(b.until_shown("cell/" + late)) << b.controls_text();
    EXPECT_TRUE(kept_on_b(late).empty()) << "B kept it already";
    ASSERT_TRUE(b.click("cell/" + late) && b.click("Loupe (Space)")) << b.controls_text();
    EXPECT_TRUE(b.until(arrived_on_b(late, card2 / late))) << kept_on_b(late);
    EXPECT_FALSE(from_a(card2 / late)) << "A was closed";
  }
  std::printf("wall clock: an original from the backup to B %.1f s\n", seconds_since(t));
  ASSERT_TRUE(b.click("Grid (G)") && b.until_shown("cell/a0.jpg")) << b.controls_text();

  // Both catalogs hold the same photos, fields, keywords, albums and files: nothing lost or doubled.
  const std::vector<std::pair<std::string, int>> views = {
      {"SELECT id, CAST(rating AS TEXT), label, flag, capture_time FROM assets ORDER BY id", 5},
      {"SELECT a.asset, k.name FROM asset_keywords a JOIN keywords k ON k.id = a.keyword WHERE a.present = 1 "
       "ORDER BY 1, 2",
       2},
      {"SELECT a.asset, c.name FROM collection_assets a JOIN collections c ON c.id = a.collection WHERE "
       "a.present = 1 ORDER BY 1, 2",
       2},
      {"SELECT asset, role, name, blake3, CAST(size AS TEXT) FROM files ORDER BY 1, 2, 3", 5},
  };
  const auto same = [&] {
    for (const auto& [sql, columns] : views)
      if (on_a.rows(sql, columns) != on_b.rows(sql, columns)) return false;
    return true;
  };
  EXPECT_TRUE(b.until(same));
  for (const auto& [sql, columns] : views) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(on_a.rows(sql, columns), on_b.rows(sql, columns));
  }
  EXPECT_EQ(on_b.value("SELECT count(*) FROM assets"), grown);

  // Signing out on B: the footer says sync is off, the sign-in is forgotten, the library stays
  // and the runners end. B's overview changes as its runners report (the other computer out of
  // reach, a line of error), and its window is laid out anew with it: a press read from one
  // frame's controls may be judged in a frame where Sign out is elsewhere, and then does nothing,
  // or lands on the backdrop and closes the window. Each press is followed to the frame after the
  // one that judged it: signed out, or missed (the window is opened again if it closed, and Sign
  // out pressed where it is now).
  const auto signed_out = [&](RealApp& app) {
    return !app.shows("sheet/sync-window") && !fs::exists(lib_b.root() / "sync.json") &&
           app.shows("sync-footer/Sync is off");
  };
  {
    SCOPED_TRACE("B: Sign out closes the window, forgets the sign-in, and the footer says so");
    std::vector<std::string> missed;
    while (!b.shows("sync-footer/Sync is off") && missed.size() < 4) {
      if (!b.shows("sheet/sync-window")) {
        // Once the frame that judged the footer's click is over, the window opens within a few
        // frames; a click that opened nothing is told apart from one that never came.
        const int before = releases_judged(b);
        ASSERT_TRUE(b.click("sync-footer")) << b.controls_text();
        ASSERT_TRUE(b.until([&] { return releases_judged(b) > before; })) << "the footer's press never came\n"
                                                                          << b.controls_text() << b.stacks();
        if (!b.until([&] { return b.shows("sync/Sign out"); }, std::nullopt, std::chrono::seconds(15))) {
          missed.push_back("(the footer's click opened nothing)\n" + b.controls_text());
          continue;
        }
      }
      const int judged = releases_judged(b);
      ASSERT_TRUE(b.click("sync/Sign out")) << b.controls_text();
      ASSERT_TRUE(b.until([&] { return releases_judged(b) > judged; })) << "the press never came\n"
                                                                        << b.controls_text();
      if (!b.shows("sync-footer/Sync is off")) missed.push_back(b.controls_text());
    }
    // On a failure B's whole log follows (its "Sync window:" lines say what each press did).
    for (const auto& shown : missed) std::printf("B: a press missed; shown after it:\n%s", shown.c_str());
    ASSERT_LT(missed.size(), 4u);
    EXPECT_TRUE(b.until([&] { return signed_out(b); })) << b.controls_text();
  }
  EXPECT_TRUE(b.until(
      [&] {
        const auto names = b.threads();
        return !names.empty() && std::ranges::none_of(names, [](const std::string& n) {
          return n == "sync" || n == "sync-live" || n == "sync-media";
        });
      },
      std::chrono::milliseconds(100)))
      << "threads still running";
  EXPECT_EQ(on_b.value("SELECT count(*) FROM assets"), grown);
  EXPECT_EQ(on_b.field(photos[2], "rating"), "2");
}

#endif  // BRISOLT_ACCOUNT_SERVER

// In a 900 × 560 window the share sheet is taller than the room: it sits below the menu bar, Done in
// view, and what does not fit scrolls inside it under the wheel.
TEST_F(Pointer, TheShareSheetFitsASmallWindow) {
  SharedAlbum shared(true);
  RealApp app(display(), home("share-small"), shared.lib.root(), "900x560", {{"BRISOLT_CREDENTIALS", "file"}});
  ASSERT_TRUE(app.started()) << app.output();
  ShareSeen seen{shared.shares, shared.album.to_string()};
  const auto fits = [](RealApp& a) {
    const auto sheet = a.control("sheet/share-sheet"), bar = a.control("menu-bar"), done = a.control("share/done");
    return sheet && bar && done && sheet->y0 >= bar->y1 && sheet->y1 <= 560 && done->y0 > sheet->y0 &&
           done->y1 < sheet->y1 && done->y1 - done->y0 >= 30;
  };
  const std::vector<Step> steps = {
      {"Share… opens the sheet below the menu bar with Done in view, the rest below the fold",
       [](RealApp& a) { return a.right_click("nav/Trip") && a.click("menu/Share…"); },
       [&](RealApp& a) {
         return a.shows("share/invitee/bo@example.com") && !a.shows("share/working") && fits(a) &&
                !a.shows("share/originals-switch");
       }},
      {"the wheel over the sheet scrolls its body, Done staying",
       [](RealApp& a) {
         // The sheet's middle is its body's.
         for (int i = 0; i < 4; ++i)
           if (!a.wheel("sheet/share-sheet", 5)) return false;
         return true;
       },
       [&](RealApp& a) { return a.shows("share/originals-switch") && fits(a); }},
  };
  run_steps(app, steps);
  ASSERT_FALSE(HasFailure());
  // The switch scrolled into view answers: the server's share changes, which no file shows.
  ASSERT_TRUE(app.click("share/originals-switch"));
  EXPECT_TRUE(app.until(
      [&] {
        auto s = seen.share();
        return s && s->allow_originals && !app.shows("share/working");
      },
      std::chrono::milliseconds(200)));
  run_steps(app, {{"Done closes the sheet", click("share/done"), gone("sheet/share-sheet")}});
}

TEST_F(Pointer, ShareSheetFieldsTakeTypingAndInviteesGo) {
  SharedAlbum shared(false);
  RealApp app(display(), home("share-fields"), shared.lib.root(), "1440x900", {{"BRISOLT_CREDENTIALS", "file"}});
  ASSERT_TRUE(app.started()) << app.output();
  ShareSeen seen{shared.shares, shared.album.to_string()};
  const std::vector<Step> steps = {
      {"Share… from the album's menu opens the sheet",
       [](RealApp& a) { return a.right_click("nav/Trip") && a.click("menu/Share…"); },
       [](RealApp& a) { return a.shows("share/invitee/bo@example.com") && !a.shows("share/working"); }},
      {"an address typed into the invitee field is invited",
       [](RealApp& a) {
         // The note's box comes with the first address: the sheet grows before Invite is aimed at.
         return a.click("share/emails") && a.until_shown("share/emails/typing") && a.type("cy@example.com") &&
                a.until_shown("share/note") && a.click("share/invite");
       },
       [&](RealApp& a) {
         return seen.invited("cy@example.com") && a.shows("share/invitee/cy@example.com") && !a.shows("share/working");
       }},
      {"an invitee's × removes them",
       [](RealApp& a) {
         return a.hover_until("share/invitee/bo@example.com", "share/remove-invite/bo@example.com") &&
                a.click("share/remove-invite/bo@example.com");
       },
       [&](RealApp& a) {
         return !seen.invited("bo@example.com") && !a.shows("share/invitee/bo@example.com") &&
                !a.shows("share/working");
       }},
      {"the password link's switch shows its password field", click("share/link-switch"), shown("share/password")},
      {"a password typed into its field makes the link",
       [](RealApp& a) {
         return a.click("share/password") && a.until_shown("share/password/typing") && a.type("hunter42") &&
                a.click("share/set-password");
       },
       [&](RealApp& a) {
         auto s = seen.share();
         return s && s->link && s->password == "hunter42" && a.shows("share/copy-link");
       }},
      {"Done closes the sheet", click("share/done"), gone("sheet/share-sheet")},
      {"the window answers again", click("cell/p0.jpg"), shown("pane/info")},
  };
  run_steps(app, steps);
  EXPECT_TRUE(seen.invited("cy@example.com"));
}

// An account with a backup asks once how much this computer keeps: the cards choose, Continue
// ends it, and the choice is kept in the saved settings.
TEST_F(Pointer, TheKeepSheetsChoiceIsKept) {
  SharedAlbum shared(false);
  shared.media.set_account(1, 50);
  RealApp app(display(), home("keep"), shared.lib.root(), "1440x900", {{"BRISOLT_CREDENTIALS", "file"}});
  ASSERT_TRUE(app.started()) << app.output();
  const std::vector<Step> steps = {
      {"the sheet asks, Optimize chosen", [](RealApp& a) { return a.until_shown("sheet/keep-sheet"); },
       shown("Optimize (recommended)/on")},
      {"Keep all chosen", click("Keep all"),
       [](RealApp& a) { return a.shows("Keep all/on") && !a.shows("Optimize (recommended)/on"); }},
      {"Optimize chosen again", click("Optimize (recommended)"),
       [](RealApp& a) { return a.shows("Optimize (recommended)/on") && !a.shows("Keep all/on"); }},
      {"Keep all once more", click("Keep all"), shown("Keep all/on")},
      {"Continue ends the sheet", click("Continue"), gone("sheet/keep-sheet")},
      {"the window answers again", click("cell/p0.jpg"), shown("pane/info")},
  };
  run_steps(app, steps);
  ASSERT_EQ(app.stop(), 0) << app.output();
  auto saved = parse_settings(app.settings());
  ASSERT_TRUE(saved.has_value()) << app.settings();
  std::map<std::string, std::string> kept(saved->begin(), saved->end());
  EXPECT_EQ(kept["optimize_storage"], "false") << app.settings();
}

// A photo with a real JPEG original beside the catalog, for the views that open it.
model::AssetId add_real_photo(testing::Library& lib, const std::string& name, int second) {
  testing::PhotoSpec p;
  p.files.push_back({model::FileRole::original, name, lib.write_image(name, testing::seascape(2400, 1600, 4)), ""});
  p.time = testing::at(10, 0, second);
  return lib.add(p);
}

// The develop panel under the hand: a slider dragged, Auto, Reset all and Before / after, each seen
// in the catalog's develop settings or on the canvas.
TEST_F(Pointer, DevelopPanelAnswersTheHand) {
  testing::Library lib;
  const auto p0 = add_real_photo(lib, "p0.jpg", 0);
  RealApp app(display(), home("develop"), lib.root(), "1440x900");
  ASSERT_TRUE(app.started()) << app.output();
  Seen see{lib};
  const auto develop = [&](const char* key) {
    return see.field(p0, (std::string("COALESCE(json_extract(develop, '$.") + key + "'), 0)").c_str());
  };
  std::string after_slider;
  const std::vector<Step> steps = {
      {"Develop opens the panel", [](RealApp& a) { return a.click("cell/p0.jpg") && a.click("Develop (D)"); },
       shown("slider/Exposure")},
      {"the Exposure slider dragged right raises the exposure",
       [](RealApp& a) {
         if (!a.until_shown("slider/Exposure")) return false;
         const Box b = *a.control("slider/Exposure");
         return a.drag(b.cx(), b.y1 - 9, 60);
       },
       [&](RealApp&) {
         const std::string v = develop("exposure");
         after_slider = see.field(p0, "develop");
         return !v.empty() && std::stod(v) > 0.5;
       }},
      {"Auto sets the tone from the photo", click("Auto"),
       [&](RealApp&) { return see.field(p0, "develop") != after_slider && develop("exposure") != "0"; }},
      {"Before / after shows the original", click("Before / after (\\)"), shown("pill/Before")},
      {"and back to the developed photo", click("Before / after (\\)"), gone("pill/Before")},
      {"Reset all sets every slider back", click("Reset all"),
       [&](RealApp&) {
         for (const char* key : {"exposure", "contrast", "highlights", "shadows", "temperature", "vibrance"})
           if (std::stod("0" + develop(key)) != 0) return false;
         return true;
       }},
  };
  run_steps(app, steps);
  ASSERT_FALSE(HasFailure()) << app.output();

  // Looks, and the crop frame's handles with Done and Cancel: the stored crop is what Done kept.
  // The suggestions come after each change and move the cards below them: a click waits for them.
  const auto settled_click = [](const std::string& name) {
    return [name](RealApp& a) { return a.until_shown("suggestions/current") && a.click(name); };
  };
  const auto crop_w = [&] { return std::stof(see.field(p0, "COALESCE(json_extract(develop, '$.crop.w'), 1)")); };
  const auto frame = [](RealApp& a) { return a.control("crop/frame"); };
  std::optional<Box> whole, kept;
  float kept_w = 1;
  std::string after_done;
  const std::vector<Step> looks_and_crop = {
      {"the B&W look takes away the colour", settled_click("look/B&W"),
       [&](RealApp& a) { return std::stod(develop("saturation")) == -100 && a.shows("look/B&W/on"); }},
      {"the Vivid look replaces it", settled_click("look/Vivid"),
       [&](RealApp& a) {
         return std::stod(develop("saturation")) != -100 && a.shows("look/Vivid/on") && !a.shows("look/B&W/on");
       }},
      {"Crop shows the frame with its handles", settled_click("develop/crop"),
       [&](RealApp& a) {
         whole = frame(a);
         return whole && a.shows("crop/right") && a.shows("develop/done") && a.shows("develop/cancel");
       }},
      {"the right handle dragged in narrows the frame",
       [](RealApp& a) {
         if (!a.until_shown("crop/right")) return false;
         const Box b = *a.control("crop/right");
         return a.drag(b.cx(), b.cy(), -160);
       },
       [&](RealApp& a) {
         const auto now = frame(a);
         return now && now->x1 < whole->x1 - 100;
       }},
      {"Done keeps the narrower crop", click("develop/done"),
       [&](RealApp& a) {
         kept_w = crop_w();
         after_done = see.field(p0, "develop");
         return !a.shows("crop/right") && kept_w < 0.9f;
       }},
      {"Crop again shows the kept frame", settled_click("develop/crop"),
       [&](RealApp& a) {
         kept = frame(a);
         return kept && std::abs((kept->x1 - kept->x0) / (whole->x1 - whole->x0) - kept_w) < 0.02f;
       }},
      {"the left handle dragged in narrows it more",
       [](RealApp& a) {
         if (!a.until_shown("crop/left")) return false;
         const Box b = *a.control("crop/left");
         return a.drag(b.cx(), b.cy(), 120);
       },
       [&](RealApp& a) {
         const auto now = frame(a);
         return now && now->x0 > kept->x0 + 80;
       }},
      {"Cancel leaves the crop Done kept", click("develop/cancel"),
       [&](RealApp& a) { return !a.shows("crop/left") && see.field(p0, "develop") == after_done; }},
      {"and Crop shows the kept frame, not the cancelled one", settled_click("develop/crop"),
       [&](RealApp& a) {
         const auto now = frame(a);
         return now && std::abs(now->x0 - kept->x0) < 2 && std::abs(now->x1 - kept->x1) < 2;
       }},
      {"Cancel again", click("develop/cancel"), gone("crop/left")},
  };
  run_steps(app, looks_and_crop);
  EXPECT_EQ(see.field(p0, "develop"), after_done);
}

// Each pane's edge dragged: the pane follows within its range for this window's width (at 1440
// points the sidebar 210..345.6, the info panel 270..374.4, the develop panel 260..420), and the
// last widths are kept in the saved settings.
TEST_F(Pointer, PaneEdgesDragWithinTheirRangesAndTheWidthsAreKept) {
  testing::Library lib;
  add_real_photo(lib, "p0.jpg", 0);
  RealApp app(display(), home("edges"), lib.root(), "1440x900");
  ASSERT_TRUE(app.started()) << app.output();
  constexpr float kWindow = 1440;
  // How wide each pane is, where its edge lies: the sidebar's from the window's left, the others'
  // to its right.
  const auto width = [&](RealApp& a, const std::string& pane) -> std::optional<float> {
    const auto b = a.control("edge/" + pane);
    if (!b) return std::nullopt;
    return pane == "sidebar" ? b->x1 : kWindow - b->x0;
  };
  struct Edge {
    const char* name;
    const char* pane;
    float dx;
    float width;
  };
  const auto drag_edge = [&](const Edge& e) -> Step {
    return {e.name,
            [e](RealApp& a) {
              const std::string edge = std::string("edge/") + e.pane;
              if (!a.until_shown(edge)) return false;
              const Box b = *a.control(edge);
              return a.drag(b.cx(), b.cy(), e.dx);
            },
            [e, width](RealApp& a) {
              const auto w = width(a, e.pane);
              return w && std::abs(*w - e.width) < 3;
            }};
  };
  std::vector<Step> steps;
  for (const Edge& e :
       {Edge{"the sidebar widened", "sidebar", 40, 292}, Edge{"the sidebar to its widest", "sidebar", 300, 345.6f},
        Edge{"the sidebar to its narrowest", "sidebar", -250, 210}, Edge{"the info panel widened", "info", -60, 344},
        Edge{"the info panel to its widest", "info", -300, 374.4f},
        Edge{"the info panel to its narrowest", "info", 400, 270}})
    steps.push_back(drag_edge(e));
  steps.push_back({"Develop shows the develop panel",
                   [](RealApp& a) { return a.click("cell/p0.jpg") && a.click("Develop (D)"); }, shown("edge/develop")});
  for (const Edge& e : {Edge{"the develop panel widened", "develop", -60, 360},
                        Edge{"the develop panel to its widest", "develop", -300, 420},
                        Edge{"the develop panel to its narrowest", "develop", 400, 260},
                        Edge{"the develop panel widened a little", "develop", -30, 290}})
    steps.push_back(drag_edge(e));
  run_steps(app, steps);
  ASSERT_FALSE(HasFailure()) << app.output();
  ASSERT_EQ(app.stop(), 0) << app.output();
  auto saved = parse_settings(app.settings());
  ASSERT_TRUE(saved.has_value()) << app.settings();
  std::map<std::string, std::string> kept(saved->begin(), saved->end());
  EXPECT_NEAR(std::stof(kept["sidebar_width"]), 210, 1) << app.settings();
  EXPECT_NEAR(std::stof(kept["info_width"]), 270, 1) << app.settings();
  EXPECT_NEAR(std::stof(kept["develop_width"]), 290, 3) << app.settings();
}

// The loupe under the hand: the control bar's Zoom in and Fit, a drag and the wheel to pan, each
// seen in where the photo is shown, in full.
TEST_F(Pointer, LoupeZoomsAndPansUnderTheHand) {
  testing::Library lib;
  add_real_photo(lib, "p0.jpg", 0);
  RealApp app(display(), home("loupe"), lib.root(), "1440x900");
  ASSERT_TRUE(app.started()) << app.output();
  std::optional<Box> fit, before;
  const auto photo = [](RealApp& a) { return a.control("loupe/photo"); };
  const auto width = [](const Box& b) { return b.x1 - b.x0; };
  const std::vector<Step> steps = {
      {"the loupe shows the photo fitted",
       [](RealApp& a) { return a.click("cell/p0.jpg") && a.click("Loupe (Space)"); },
       [&](RealApp& a) {
         fit = photo(a);
         // The preview drawn: the 3:2 photo, not the whole view of the wait before it.
         return fit && std::abs(width(*fit) / (fit->y1 - fit->y0) - 1.5f) < 0.05f;
       }},
      {"Zoom in on the control bar enlarges it", [](RealApp& a) { return a.hover("loupe") && a.click("loupe/in"); },
       [&](RealApp& a) {
         const auto now = photo(a);
         return now && width(*now) > width(*fit) * 1.3f;
       }},
      {"a drag pans it",
       [&](RealApp& a) {
         before = photo(a);
         const auto l = a.control("loupe");
         return before && l && a.drag(l->cx(), l->cy(), -80);
       },
       [&](RealApp& a) {
         const auto now = photo(a);
         return now && now->x0 < before->x0 - 40;
       }},
      // Zoomed in about the bar, at the bottom, the photo's bottom edge meets the view's.
      {"the wheel pans it down",
       [&](RealApp& a) {
         before = photo(a);
         return before && a.wheel("loupe", 4);
       },
       [&](RealApp& a) {
         const auto now = photo(a);
         return now && now->y0 > before->y0 + 20;
       }},
      {"Fit brings the whole photo back", [](RealApp& a) { return a.hover("loupe") && a.click("loupe/fit"); },
       [&](RealApp& a) {
         const auto now = photo(a);
         return now && std::abs(now->x0 - fit->x0) < 2 && std::abs(width(*now) - width(*fit)) < 2;
       }},
  };
  run_steps(app, steps);
}

// At 900 × 560 the search field folds into a button. Searched there, the search saved as a smart
// album by the click that also closes the search popup, then a photo exported through the folder
// chooser with its folder typed in and Choose pressed (no Return): the JPEG lands in that folder.
TEST_F(Pointer, TheNarrowToolbarSearchesSavesASmartAlbumAndExports) {
  testing::Library lib;
  add_real_photo(lib, "harbour.jpg", 0);
  add_real_photo(lib, "market.jpg", 1);
  add_real_photo(lib, "hills.jpg", 2);
  const fs::path h = home("narrow-export");
  const fs::path out = h / "out";
  fs::create_directories(out);
  Changes out_changes({out});
  RealApp app(display(), h, lib.root(), "900x560");
  ASSERT_TRUE(app.started()) << app.output();
  Seen see{lib};
  const fs::path exported = out / "harbour.jpg";
  const std::vector<Step> steps = {
      {"the search is a button that opens a field",
       [](RealApp& a) { return a.until_shown("tb-search") && !a.shows("search-field") && a.click("tb-search"); },
       shown("search-field")},
      {"typing filters the grid", [](RealApp& a) { return a.type("harbour"); },
       [](RealApp& a) {
         return a.shows("cell/harbour.jpg") && !a.shows("cell/market.jpg") && !a.shows("cell/hills.jpg");
       }},
      {"the click that closes the popup saves the search as a smart album", click("tb-smart"),
       [&](RealApp& a) {
         return !a.shows("search-field") && a.shows("nav/harbour") &&
                see.value(
                    "SELECT count(*) FROM collections WHERE kind = 'smart' AND name = 'harbour' AND query LIKE "
                    "'%harbour%'") == "1";
       }},
      {"a cell clicked, then Export opens the folder chooser",
       [](RealApp& a) { return a.click("cell/harbour.jpg") && a.click("tb-export"); }, shown("chooser/path")},
      {"the folder typed in, then Choose exports there",
       [&](RealApp& a) {
         return a.click("chooser/path") && a.until_shown("chooser/path/typing") && a.key("ctrl+a") &&
                a.type(out.string()) && a.click("chooser/Choose");
       },
       [&](RealApp& a) {
         // Written whole: it decodes, at the photo's size.
         const bool whole = out_changes.until([&] {
           auto image = imaging::decode_file(exported);
           return image && image->width == 2400 && image->height == 1600;
         });
         return whole && !a.shows("chooser/path");
       }},
  };
  run_steps(app, steps);
  std::vector<std::string> written;
  for (const auto& e : fs::directory_iterator(out)) written.push_back(e.path().filename().string());
  EXPECT_EQ(written, std::vector<std::string>{"harbour.jpg"});
  if (HasFailure()) std::cerr << app.output() << contents(h / "state" / "Brisolt" / "Brisolt.log");
}

// A server that takes connections and never answers: a request to it waits until the
// application cuts it short.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return;
    port_ = ntohs(at.sin_port);
  }
  ~SilentServer() {
    for (int c : taken_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Takes the next connection, waiting for it; false when none came within `patience`.
  bool take(std::chrono::seconds patience = kPatience) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) <= 0) return false;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    taken_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> taken_;
};

// Ctrl+Q while the link worker waits on a server that never answers: the request is cut short
// and the process ends at once. Before, quitting joined the worker, which waited out its whole
// 20 s timeout; the bound below leaves a Debug build with sanitizers on a busy machine ample time
// for its own teardown while staying far below that timeout.
TEST_F(Pointer, QuittingCutsAnAccountRequestShort) {
  constexpr std::chrono::seconds kQuitBound{10};
  SilentServer silent;
  testing::Library lib;  // empty: the first-run sheet shows
  const fs::path h = home("quit");
  RealApp app(display(), h, lib.root(), "1440x900", {{"BRISOLT_SERVER", silent.url()}});
  ASSERT_TRUE(app.started()) << app.output();
  ASSERT_TRUE(app.click("On another computer with Brisolt")) << app.output();
  ASSERT_TRUE(app.click("Link this computer")) << app.output();
  ASSERT_TRUE(silent.take()) << "the link request never reached the server\n" << app.output();
  const auto pid = app.pid();
  ASSERT_TRUE(pid);
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  ASSERT_GE(exited, 0) << std::strerror(errno);
  ASSERT_TRUE(app.key("ctrl+q"));
  const auto pressed = std::chrono::steady_clock::now();
  pollfd p{exited, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kQuitBound).count()));
  ::close(exited);
  RecordProperty(
      "quit_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed).count()));
  EXPECT_EQ(ready, 1) << "still running " << kQuitBound.count() << " s after Ctrl+Q";
  EXPECT_EQ(app.stop(), 0) << app.output();
  if (HasFailure()) std::cerr << app.output() << contents(h / "state" / "Brisolt" / "Brisolt.log");
}

// The folder chooser under the hand: each path typed at 30 ms a key after Ctrl+A, then Choose. A
// full path, one with a trailing slash, "~/..." and a folder not there yet all take the export
// there; a relative path is refused in the chooser, which stays open. The chooser starts in
// Pictures, then where the last export went.
TEST_F(Pointer, TheFolderChooserTakesTypedPaths) {
  testing::Library lib;
  add_real_photo(lib, "harbour.jpg", 0);
  const fs::path h = home("chooser");
  const fs::path x = h / "tmp" / "x";
  const fs::path pictures = h / "Pictures";
  const fs::path made = h / "tmp" / "new" / "export2";
  fs::create_directories(x);
  fs::create_directories(pictures);
  RealApp app(display(), h, lib.root(), "1440x900");
  ASSERT_TRUE(app.started()) << app.output();
  const fs::path log = h / "state" / "Brisolt" / "Brisolt.log";
  const auto jpegs = [](const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().extension() == ".jpg" && imaging::decode_file(e.path())) ++n;
    return n;
  };
  const auto opens_at = [&](const fs::path& folder) {
    return contents(log).find("folder chooser \"Export 1 photo to\" shows " + folder.string() + "\n") !=
           std::string::npos;
  };
  ASSERT_TRUE(app.click("cell/harbour.jpg"));

  struct Row {
    const char* name;
    std::string typed;
    std::optional<fs::path> written;  // none: refused, the chooser stays
    std::string says = {};
  };
  const std::vector<Row> rows = {
      {"a full path", x.string(), x},
      {"a relative path", "tmp/x", std::nullopt, "\u201ctmp/x\u201d is not a full path"},
      {"the home folder's Pictures", "~/Pictures", pictures},
      {"a trailing slash", x.string() + "/", x},
      {"a folder not there yet", made.string(), made},
  };
  bool first = true;
  std::optional<fs::path> last;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(app.click("tb-export"));
    ASSERT_TRUE(app.until_shown("chooser/path")) << app.controls_text();
    if (first) {
      EXPECT_TRUE(app.until([&] { return opens_at(pictures); })) << "starts in Pictures\n" << contents(log);
    } else if (last) {
      EXPECT_TRUE(app.until([&] { return opens_at(*last); })) << "starts where the last export went";
    }
    first = false;
    const std::size_t before = r.written ? jpegs(*r.written) : 0;
    ASSERT_TRUE(app.click("chooser/path") && app.until_shown("chooser/path/typing") && app.key("ctrl+a") &&
                app.type(r.typed, 30) && app.click("chooser/Choose"));
    if (!r.written) {
      EXPECT_TRUE(app.until_shown("chooser/problem")) << app.controls_text();
      EXPECT_TRUE(app.until([&] { return contents(log).find(r.says) != std::string::npos; })) << contents(log);
      EXPECT_TRUE(app.shows("chooser/path")) << "the chooser stays open";
      ASSERT_TRUE(app.click("chooser/Cancel"));
      EXPECT_TRUE(app.until([&] { return !app.shows("chooser/path"); }));
      continue;
    }
    EXPECT_TRUE(app.until([&] { return jpegs(*r.written) == before + 1 && !app.shows("chooser/path"); },
                          std::chrono::milliseconds(200)))
        << app.controls_text() << contents(log);
    last = *r.written;
    // The export's toast has gone before the next one starts: one export at a time.
    EXPECT_TRUE(app.until([&] { return contents(log).find("Exported 1 photo to") != std::string::npos; }));
  }
  if (HasFailure()) std::cerr << app.output() << contents(log);
}

// The toolbar at every size from the smallest window up, with the info panel shown and hidden, in
// the grid and in Develop: no two controls on top of each other, all of them inside the window, and
// the sort within reach (its button, or the list in the filter popup or the overflow menu).
TEST_F(Pointer, TheToolbarFitsEveryWindowSize) {
  testing::Library lib;
  add_real_photo(lib, "harbour.jpg", 0);
  const std::vector<std::string> toolbar_names = {"tb-",           "filters-button", "search-field", "search-clear",
                                                  "Grid (G)",      "Loupe (Space)",  "Develop (D)",  "flag-filter/",
                                                  "rating-filter", "label-filter/",  "show-sidebar"};
  const auto in_toolbar = [&](const std::string& name, const Box& b) {
    // The toolbar's band only: a popup's items lie below it.
    if (b.y0 > 70) return false;
    return std::any_of(toolbar_names.begin(), toolbar_names.end(),
                       [&](const std::string& p) { return name.starts_with(p); });
  };
  for (const std::string size : {"900x560", "1100x700", "1440x900", "2560x1440"}) {
    const float width = std::stof(size.substr(0, size.find('x')));
    const float height = std::stof(size.substr(size.find('x') + 1));
    const fs::path h = home("toolbar-" + size);
    RealApp app(display(), h, lib.root(), size);
    ASSERT_TRUE(app.started()) << app.output();
    ASSERT_TRUE(app.click("cell/harbour.jpg"));
    for (const bool develop : {false, true}) {
      for (const bool info : {true, false}) {
        SCOPED_TRACE(size + (develop ? " develop" : " grid") + (info ? ", info shown" : ", info hidden"));
        // Into the view and the info state wanted, by the keys (a control may sit in the overflow).
        ASSERT_TRUE(app.key(develop ? "d" : "g"));
        ASSERT_TRUE(app.until([&] { return app.shows("Develop (D)") || app.shows("tb-more"); }));
        if (!develop) {
          ASSERT_TRUE(app.until([&] { return app.shows("cell/harbour.jpg"); })) << app.controls_text();
          if (app.shows("pane/info") != info) {
            ASSERT_TRUE(app.key("i"));
          }
          ASSERT_TRUE(app.until([&] { return app.shows("pane/info") == info; })) << app.controls_text();
        } else {
          ASSERT_TRUE(app.until([&] { return !app.shows("cell/harbour.jpg"); })) << app.controls_text();
        }
        std::string why;
        const auto laid_out = [&] {
          why.clear();
          std::vector<std::pair<std::string, Box>> shown;
          for (const auto& [name, b] : app.controls())
            if (in_toolbar(name, b)) shown.emplace_back(name, b);
          if (shown.empty()) why = "no toolbar control shown";
          for (std::size_t i = 0; i < shown.size(); ++i) {
            const Box& b = shown[i].second;
            if (b.x0 < 0 || b.y0 < 0 || b.x1 > width || b.y1 > height) why += shown[i].first + " lies outside\n";
            for (std::size_t j = i + 1; j < shown.size(); ++j)
              if (b.overlaps(shown[j].second)) why += shown[i].first + " overlaps " + shown[j].first + "\n";
          }
          return why.empty();
        };
        // The level follows a change a frame late: wait until it has settled.
        EXPECT_TRUE(app.until(laid_out, std::chrono::milliseconds(100), std::chrono::seconds(20)))
            << why << app.controls_text();
        // Sort within reach.
        std::string opener;
        for (const char* o : {"tb-sort", "filters-button", "tb-more"})
          if (opener.empty() && app.shows(o)) opener = o;
        ASSERT_FALSE(opener.empty()) << "no way to the sort\n" << app.controls_text();
        ASSERT_TRUE(app.click(opener));
        if (!app.until([&] { return app.shows("sort/Oldest first"); }) && opener != "tb-more" && app.shows("tb-more")) {
          // The filter popup lists the sorts only at the last level; else the overflow holds them.
          ASSERT_TRUE(app.key("Escape"));
          opener = "tb-more";
          ASSERT_TRUE(app.click(opener));
        }
        ASSERT_TRUE(app.until([&] { return app.shows("sort/Oldest first"); })) << "opened " << opener << "\n"
                                                                               << app.controls_text();
        const Box item = *app.control("sort/Oldest first");
        EXPECT_TRUE(item.x0 >= 0 && item.x1 <= width && item.y1 <= height) << "the list lies inside the window";
        // Choosing from it sorts: the save-as-smart-album offer appears, here or in the overflow.
        ASSERT_TRUE(app.click("sort/Oldest first"));
        EXPECT_TRUE(app.until([&] { return !app.shows("sort/Newest first"); }));
        ASSERT_TRUE(app.click(opener));
        ASSERT_TRUE(app.until_shown("sort/Newest first"));
        ASSERT_TRUE(app.click("sort/Newest first"));
        EXPECT_TRUE(app.until([&] { return !app.shows("sort/Newest first"); })) << app.controls_text();
      }
    }
  }
}

// A drag that starts on a control of the toolbar belongs to the control: the window stays where it
// is. Only the bare title band moves it.
TEST_F(Pointer, DragsOnToolbarControlsLeaveTheWindowWhereItIs) {
  testing::Library lib;
  for (int i = 0; i < 4; ++i) testing::add_photo(lib, "p" + std::to_string(i) + ".jpg", i);
  for (const char* size : {"2560x1440", "1920x1200"}) {
    SCOPED_TRACE(size);
    RealApp app(display(), home(std::string("drag-") + size), lib.root(), size);
    ASSERT_TRUE(app.started()) << app.output();
    ASSERT_TRUE(app.until_shown("cell/p0.jpg")) << app.controls_text();
    // Each drag ends when a frame has judged its release: the window has gone where it goes.
    const auto drag_from = [&](float x, float y) {
      const int released = releases_judged(app);
      return app.drag(x, y, 40) && app.until([&] { return releases_judged(app) > released; });
    };
    const float cell_width = app.control("cell/p0.jpg")->x1 - app.control("cell/p0.jpg")->x0;
    for (const char* control :
         {"thumb-size/knob", "search-field", "Grid (G)", "Loupe (Space)", "Develop (D)", "tb-sort", "tb-info"}) {
      SCOPED_TRACE(control);
      ASSERT_TRUE(app.until_shown(control)) << app.controls_text();
      const auto before = app.position();
      ASSERT_TRUE(before);
      const Box b = *app.control(control);
      ASSERT_TRUE(drag_from(b.cx(), b.cy())) << app.controls_text();
      EXPECT_EQ(app.position(), before);
    }
    // The knob's drag was the slider's.
    EXPECT_TRUE(app.until([&] {
      const auto cell = app.control("cell/p0.jpg");
      return cell && cell->x1 - cell->x0 > cell_width + 10;
    })) << "the cells grew";
    // The band left of the title moves the window.
    ASSERT_TRUE(app.until_shown("toolbar-drag"));
    const Box band = *app.control("toolbar-drag");
    const auto before = app.position();
    ASSERT_TRUE(before);
    ASSERT_TRUE(drag_from(band.x0 + 8, band.cy()));
    const auto after = app.position();
    ASSERT_TRUE(after);
    EXPECT_GT(after->first, before->first) << "the bare band moves the window";
  }
}

// Escape closes the innermost open menu, popup or popover, and so does a click outside it, which
// also reaches what it was aimed at: here a cell, which is selected.
TEST_F(Pointer, EscapeOrAClickOutsideClosesMenusAndPopoversAndTheClickCounts) {
  testing::Library lib;
  std::vector<model::AssetId> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(testing::add_photo(lib, "p" + std::to_string(i) + ".jpg", i));
  add_album(lib, "Trips");
  struct Row {
    const char* name;
    const char* size;
    std::function<bool(RealApp&)> open;
    std::string seen;  // shown while it is open
  };
  const auto opened_by = [](const std::string& control, int button = 1) {
    return [control, button](RealApp& a) { return a.click(control, 1, button); };
  };
  std::vector<Row> rows;
  for (const char* m : {"Brisolt", "File", "Edit", "View", "Photo", "Window", "Help"})
    rows.push_back({m, "1440x900", opened_by(std::string("menubar/") + m), std::string("menubar-menu/") + m});
  rows.push_back({"the Filters popover", "1440x900", opened_by("filters-button"), "flag-filter/All"});
  rows.push_back({"the Sort list", "1440x900", opened_by("tb-sort"), "sort/Oldest first"});
  rows.push_back({"the album's context menu", "1440x900", opened_by("nav/Trips", 3), "menu/Delete"});
  rows.push_back({"the Add to album list", "1440x900", opened_by("add-album"), "album/Trips"});

  std::map<std::string, std::unique_ptr<RealApp>> apps;
  std::map<std::string, std::size_t> selected;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " at " + r.size);
    auto& app = apps[r.size];
    if (!app) {
      app = std::make_unique<RealApp>(display(), home(std::string("escape-") + r.size), lib.root(), r.size);
      ASSERT_TRUE(app->started()) << app->output();
      ASSERT_TRUE(app->click("cell/p0.jpg"));
      ASSERT_TRUE(app->until_shown("edit" + ids[0].to_string() + "stars/3")) << app->controls_text();
      selected[r.size] = 0;
    }
    RealApp& a = *app;
    // A cell clear of what is open, other than the one selected; its photo is then shown in the
    // info panel.
    const auto click_a_cell = [&](const std::vector<Box>& open) {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i == selected[r.size]) continue;
        const auto cell = a.control("cell/p" + std::to_string(i) + ".jpg");
        if (!cell || std::ranges::any_of(open, [&](const Box& b) { return b.overlaps(*cell); })) continue;
        selected[r.size] = i;
        return a.click("cell/p" + std::to_string(i) + ".jpg") && a.until_shown("edit" + ids[i].to_string() + "stars/3");
      }
      return false;
    };
    for (const bool by_escape : {true, false}) {
      SCOPED_TRACE(by_escape ? "Escape, then a click on a cell" : "a click on a cell");
      ASSERT_TRUE(r.open(a)) << a.controls_text();
      ASSERT_TRUE(a.until_shown(r.seen)) << a.controls_text();
      std::vector<Box> open;
      for (const auto& [name, box] : a.controls())
        if (name.starts_with("popup/")) open.push_back(box);
      EXPECT_FALSE(open.empty()) << a.controls_text();
      if (by_escape) {
        ASSERT_TRUE(a.key("Escape"));
        EXPECT_TRUE(a.until([&] { return !a.shows(r.seen); })) << a.controls_text();
      }
      EXPECT_TRUE(click_a_cell(open)) << "the cell's click was spent; shown:\n" << a.controls_text();
      EXPECT_FALSE(a.shows(r.seen)) << a.controls_text();
    }
  }
  // Escape closed only what was open: the view is the grid still.
  for (auto& [size, app] : apps) EXPECT_TRUE(app->shows("Grid (G)")) << size;
}

// A menu's title closes its menu again; another menu's title opens that one instead.
TEST_F(Pointer, MenuTitlesOpenAndCloseTheirMenus) {
  testing::Library lib;
  testing::add_photo(lib, "p0.jpg", 0);
  RealApp app(display(), home("menu-titles"), lib.root(), "1440x900");
  ASSERT_TRUE(app.started()) << app.output();
  const std::vector<Step> steps = {
      {"File's title opens File", click("menubar/File"), shown("menubar-menu/File")},
      {"Edit's title opens Edit in its place", click("menubar/Edit"),
       [](RealApp& a) { return a.shows("menubar-menu/Edit") && !a.shows("menubar-menu/File"); }},
      {"Edit's title closes it", click("menubar/Edit"), gone("menubar-menu/Edit")},
      {"a menu item acts: View > Info hides the info panel",
       [](RealApp& a) { return a.click("menubar/View") && a.click("menubar-item/View>Info"); },
       [](RealApp& a) { return !a.shows("pane/info") && !a.shows("menubar-menu/View"); }},
  };
  run_steps(app, steps);
}

// The environment ctest gives the tests, leak checks on: without it, the project's own.
std::map<std::string, std::string> sanitizer_env() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const char* lsan = std::getenv("LSAN_OPTIONS");
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  return {{"ASAN_OPTIONS", std::string(asan ? asan : "abort_on_error=0") + ":detect_leaks=1"},
          {"LSAN_OPTIONS", lsan ? lsan : "suppressions=" BRISOLT_LSAN_SUPP ":print_suppressions=0"},
          {"UBSAN_OPTIONS", ubsan ? ubsan : "print_stacktrace=1:halt_on_error=1"}};
}

// A clean quit exits 0 under the sanitizers, leak checks included: by Ctrl+Q and by SIGTERM.
TEST_F(Pointer, AQuitExitsZeroUnderTheSanitizers) {
  testing::Library lib;
  for (int i = 0; i < 3; ++i) testing::add_photo(lib, "p" + std::to_string(i) + ".jpg", i);
  struct Row {
    const char* name;
    std::function<int(RealApp&)> quit;
  };
  const std::vector<Row> rows = {
      {"Ctrl+Q", [](RealApp& a) { return a.key("ctrl+q") ? a.wait_exit() : -2; }},
      {"SIGTERM", [](RealApp& a) { return a.stop(); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RealApp app(display(), home(std::string("quit-") + r.name), lib.root(), "1440x900", sanitizer_env());
    ASSERT_TRUE(app.started()) << app.output();
    // Up and drawing: the grid, the info panel of a clicked photo.
    ASSERT_TRUE(app.click("cell/p1.jpg"));
    ASSERT_TRUE(app.until_shown("pane/info"));
    EXPECT_EQ(r.quit(app), 0) << app.output();
    EXPECT_EQ(app.output().find("LeakSanitizer"), std::string::npos) << app.output();
  }
}

#endif

}  // namespace
}  // namespace brisolt::desktop
