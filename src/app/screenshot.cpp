/*
 * Drives the running application from a list of text steps and ends the run with one picture of
 * the window. On each frame tick first deals with a capture that has arrived, then checks what
 * holds the script back, plays at most one step and last decides whether to ask for a capture. A
 * step either acts on App at once or sets a hold that later ticks read, and one that must be tried
 * again puts itself back at the front of the queue. The picture returns through deliver, and the
 * next tick converts it, writes it and closes the window.
 */
#include "app/screenshot.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "app/app.h"
#include "app/commands.h"
#include "app/develop_edits.h"
#include "app/import_state.h"
#include "app/menu.h"
#include "app/sync_window.h"
#include "base/atomic_file.h"
#include "base/json.h"
#include "base/text.h"
#include "imaging/png_write.h"
#include "toolkit/window.h"

namespace brisolt::desktop::devshot {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The earliest frame on which an idle application may be captured; a "shot" step or the cut-off
// can capture before it.
constexpr std::uint32_t kIdleFrames = 21;
// A capture request that brought nothing is repeated after this long.
constexpr auto kRetry = 2s;
// "waitsecs" holds at most this long, so a typo never stalls a run for ever.
constexpr double kMaxWaitSecs = 24.0 * 3600;

// Inner blanks stay: " a b " has its first other character at 1 and its last at 3, so three
// characters, "a b", are kept. Text of blanks alone gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The whole text must be the number: "12x", an empty text and a value out of range for T all give
// nothing. from_chars skips no blanks and takes no leading "+", so callers deal with those first.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  const auto* end = s.data() + s.size();
  const auto [p, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> parse_unsigned(std::string_view s) { return parse_number<std::uint32_t>(s); }

// An index: an unsigned decimal with an optional "+".
std::optional<std::size_t> parse_index(std::string_view s) {
  // One "+" is dropped and a second sign refused, so "+3" gives 3 while "++3", "+-3" and "-3" give
  // nothing.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  return parse_number<std::size_t>(s);
}

// from_chars also reads "inf" and "nan", so a caller that needs a finite value tests for it, as
// tick does with the window size.
std::optional<float> parse_float(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  return parse_number<float>(s);
}

// The pointer leads into d and lives no longer than d does. A null result means that the name is
// no slider.
float* slider(model::Develop& d, std::string_view name) {
  if (name == "exposure") return &d.exposure;
  if (name == "contrast") return &d.contrast;
  if (name == "highlights") return &d.highlights;
  if (name == "shadows") return &d.shadows;
  if (name == "whites") return &d.whites;
  if (name == "blacks") return &d.blacks;
  if (name == "temperature") return &d.temperature;
  if (name == "tint") return &d.tint;
  if (name == "vibrance") return &d.vibrance;
  if (name == "saturation") return &d.saturation;
  if (name == "angle") return &d.angle;
  return nullptr;
}

// Only s is folded, and only its ASCII letters, so suffix must be given in lower case: ".PNG" then
// matches ".png".
bool ends_with_ci(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> split_script(std::string_view script) {
  std::vector<std::string> out;
  while (true) {
    // Every comma cuts, so no step's argument can contain one. "a,, b" gives "a" and "b".
    const auto cut = script.find(',');
    const std::string_view piece = trim(script.substr(0, cut));
    if (!piece.empty()) out.emplace_back(piece);
    // The last piece must end the loop here: npos + 1 wraps to 0, so remove_prefix would drop
    // nothing and the loop would never end.
    if (cut == std::string_view::npos) break;
    script.remove_prefix(cut + 1);
  }
  return out;
}

void unpremultiply(std::vector<std::uint8_t>& rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    // Alpha 0 would divide by zero, and at 255 the two forms are equal.
    if (a == 0 || a == 255) continue;
    for (std::size_t c = 0; c < 3; ++c) {
      // Adding a / 2 rounds to the nearest: 100 at alpha 128 gives (25500 + 64) / 128 = 199. A
      // colour above its alpha would pass 255, as 200 at alpha 128 gives 398, hence the cap below.
      const unsigned v = (rgba[i + c] * 255u + a / 2) / a;
      rgba[i + c] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
    }
  }
}

// The extension is checked before anything is encoded, so a wrong name costs no work and leaves no
// file. Errors from the encoder and from the file write are passed on as text.
std::expected<void, std::string> write_capture(const fs::path& path, const Capture& c) {
  if (!ends_with_ci(path.native(), ".png"))
    return std::unexpected(fmt::format("{}: the file name names no image format this build writes (use .png)",
                                       base::lossy_utf8(path.native())));
  auto png = imaging::encode_png_rgba(c.width, c.height, c.rgba);
  if (!png) return std::unexpected(png.error());
  if (auto written = base::write_file_atomic(path, *png); !written) return std::unexpected(written.error().message);
  return {};
}

std::optional<DevShot> DevShot::from_env(base::SteadyTime now) {
  const char* out = std::getenv("BRISOLT_SCREENSHOT");
  if (!out) return std::nullopt;
  std::string script;
  // A script that is not valid UTF-8 is dropped whole; the run then has no steps and is captured
  // once the application is idle.
  if (const char* s = std::getenv("BRISOLT_SCREENSHOT_SCRIPT"); s && base::valid_utf8(s)) script = s;
  DevShot shot(fs::path(out), script, now);
  // A missing or refused limit leaves the default of the member in force.
  if (auto limit = cut_off_from(std::getenv("BRISOLT_SCREENSHOT_LIMIT"))) shot.cut_off = *limit;
  return shot;
}

std::optional<std::chrono::nanoseconds> cut_off_from(const char* env) {
  if (!env) return std::nullopt;
  auto secs = parse_number<double>(trim(env));
  // "inf" and "nan" parse as numbers, so they are refused here together with zero and negative
  // values.
  if (!secs || !std::isfinite(*secs) || *secs <= 0) return std::nullopt;
  // Capped at a day before the cast, because a huge number of seconds would not fit the integer
  // nanoseconds. "90" gives 90 seconds and "1e9" gives 86400.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::min(*secs, kMaxWaitSecs)));
}

DevShot::DevShot(fs::path path_, std::string_view script, base::SteadyTime now) : path(std::move(path_)), started(now) {
  for (auto& s : split_script(script)) steps.push_back(std::move(s));
}

void DevShot::say(std::string_view line) const {
  // The view need not end in a null character, so the length is passed along with the pointer.
  if (print) print(line);
  else std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void DevShot::tick(App& a) {
  const base::SteadyTime now = a.host().steady.now();
  // The capture asked for in an earlier tick has arrived. finished is set whether or not the write
  // succeeded, so a failure ends the run as well, and steps still queued are not played.
  if (delivered_ && !finished) {
    Capture c = std::move(*delivered_);
    delivered_.reset();
    unpremultiply(c.rgba);
    if (auto written = write_capture(path, c); written) say("screenshot saved to " + base::lossy_utf8(path.native()));
    else say("screenshot failed: " + written.error());
    finished = true;
    if (window.close) window.close();
    return;
  }
  if (finished) return;

  ++frames;
  // Asks for the next frame each time, since the frame counters and the script move on only when
  // tick runs.
  if (a.host().repaint) a.host().repaint();
  if (frames == 1) {
    // Read on the first frame only, in the form "1280x800". If either side is not a finite number,
    // the window keeps its size.
    if (const char* w = std::getenv("BRISOLT_WINDOW")) {
      const std::string_view text(w);
      const auto x = text.find('x');
      if (x != std::string_view::npos) {
        auto width = parse_float(text.substr(0, x)), height = parse_float(text.substr(x + 1));
        if (width && height && std::isfinite(*width) && std::isfinite(*height) && window.resize) {
          const WindowSize size = clamp_window_size({*width, *height, false});
          // The window keeps it within the monitor; an int must hold it first.
          const auto edge = [](float v) { return static_cast<int>(std::lround(std::min(v, float{kMaxEdge}))); };
          window.resize(edge(size.width), edge(size.height));
        }
      }
    }
  }
  if (until) {
    // This return also skips the capture test at the end, so neither a "shot" nor the cut-off
    // takes effect until the time has passed.
    if (now < *until) return;
    until.reset();
  }
  if (develop_wait) {
    // The photo, its looks and a render of the settings on screen; the cut-off ends the wait.
    const auto& s = a.session;
    // Without a session this stays false, and only the cut-off lifts the hold. A photo that failed
    // counts as ready, since no render of it will come.
    const bool ready = s && (s->failed || (!s->looks.empty() && s->shown && s->shown->first == s->wanted()));
    if (ready || now - started > cut_off) develop_wait = false;
  }
  if (!lr_wait.empty()) {
    // The job's thread sets its pace: its state, not a time, ends the wait (the cut-off aside).
    const std::string_view p = a.lr_job ? lightroom::phase_name(a.lr_job->status().phase) : std::string_view();
    if (std::ranges::find(lr_wait, p) != lr_wait.end() || now - started > cut_off) lr_wait.clear();
  }
  // The script plays once the stored sign-in was looked up (and a join was answered), so that its
  // steps meet the account state the library really has (the share sheet opens only while signed
  // in).
  // A step that names an album waits for the sidebar's lists, which are read on their own thread.
  const bool lists_wanted =
      !steps.empty() && steps.front().starts_with("sharesheet:") && !a.lists_read && now - started <= cut_off;
  // A link step's code is on its way from the server while the window has not reached a stage.
  const bool link_starting =
      a.sync_dialog && a.sync_dialog->reply && a.sync_dialog->stage == LinkStage::NotLinked && now - started <= cut_off;
  // The first step runs on the third frame at the earliest. Whatever holds the steps here, the
  // capture test below still runs, so the cut-off can end the run with steps left.
  if (frames > 2 && wait == 0 && !develop_wait && lr_wait.empty() && !a.keychain_rx && !a.connecting &&
      !a.signing_out && !lists_wanted && !link_starting) {
    if (!steps.empty()) {
      // Taken out of the queue before it runs, because a step may push itself back to the front to
      // be tried on the next frame.
      const std::string s = std::move(steps.front());
      steps.pop_front();
      step(a, s, now);
    }
  } else if (wait > 0) {
    // "wait:3" therefore leaves three frames without a step before the next one plays.
    --wait;
  }

  // The view's transition target is the view itself until the view transition arrives.
  const bool in_develop = a.view == View::Develop;
  // "shot:land" fires on the first frame in the develop view that follows a frame outside it. A
  // run that is already there when the step plays has to leave and come back first.
  if (in_develop && away && land) shot = true;
  away = !in_develop;

  // shot stays set once raised, so without this pause a capture would be requested on every frame
  // until one is delivered.
  const bool retry = !requested || now - *requested > kRetry;
  // A Lightroom job reading or writing is shown once it has settled.
  const bool lr_busy = a.lr_job && [&] {
    const auto p = a.lr_job->status().phase;
    return std::holds_alternative<lightroom::phase::Reading>(p) ||
           std::holds_alternative<lightroom::phase::MakingProxies>(p) ||
           std::holds_alternative<lightroom::phase::Importing>(p);
  }();
  // Nothing may be queued, held or still loading. A pending "shot:land" also rules out idleness,
  // so such a run ends by the landing, a plain "shot" or the cut-off.
  const bool idle = frames >= kIdleFrames && steps.empty() && wait == 0 && !develop_wait && lr_wait.empty() && !land &&
                    !link_starting && a.previews->pending().empty() && !a.merge_job && !lr_busy &&
                    !(a.share_sheet && (a.share_sheet->pending || !a.share_sheet->loaded));
  // shot does not look at the queue: the capture is requested in the same tick as the step, even
  // with more steps behind it.
  if (retry && (idle || shot || now - started > cut_off)) {
    requested = now;
    if (window.capture) window.capture();
  }
}

// Needs an open dialog, which the caller checks. The new reply replaces the one the dialog held,
// and the old message is cleared with it.
void DevShot::link_now(App& a, SyncDialog& d) {
  // As a click does: the server is asked on a worker, whose answer the window takes (the script
  // waits for it); no page opens in a screenshot run.
  d.open_page = false;
  d.reply = start_link(trimmed(d.server), a.catalog.device);
  d.message.reset();
}

// value is a position in the list of libraries that came with the approval. Without a dialog, an
// approval or a valid position nothing is joined and the dialog stays as it is.
void DevShot::join(App& a, std::string_view value) {
  if (!a.sync_dialog) return;
  SyncDialog& d = *a.sync_dialog;
  // A link still waiting for approval holds the step (the cut-off ends the wait).
  if (!d.approved && d.stage == LinkStage::AwaitingApproval && d.reply) {
    // The step has already been taken off the queue, so putting it back at the front keeps the
    // order of those behind it.
    steps.push_front(fmt::format("syncjoin:{}", value));
    return;
  }
  const auto i = parse_index(value);
  if (!d.approved || !i || *i >= d.approved->second.size()) return;
  // Copied out of the dialog's own list. After sync_connect the dialog is looked up again through
  // the App, and d is not used any more.
  const model::LibraryId id = d.approved->second[*i].id;
  auto joined = a.sync_connect(d.approved->first, LibraryChoice{id});
  if (!joined) say("devshot: join failed: " + joined.error());
  // The flag is raised before the reset, which destroys the dialog's pointer to it. This happens
  // after a failed join too.
  if (a.sync_dialog) a.sync_dialog->stop->store(true);
  a.sync_dialog.reset();
  a.needs_refresh = a.lists_stale = a.detail_stale = true;
}

void DevShot::step(App& a, const std::string& text, base::SteadyTime now) {
  // Cut at the first colon only, so "click:4:cmd" has the name "click" and the value "4:cmd".
  const auto colon = text.find(':');
  const std::string_view name = std::string_view(text).substr(0, colon);
  const std::optional<std::string_view> arg =
      colon == std::string::npos ? std::nullopt : std::optional(std::string_view(text).substr(colon + 1));
  const std::string_view value = arg.value_or("");
  // A step that takes an argument runs without one as with an empty one; a bare word given an
  // argument is unknown.
  auto is = [&](std::string_view n, bool with_arg) { return name == n && (with_arg || !arg); };
  auto& session = a.session;

  if (is("wait", true)) {
    // "wait" alone or with an unreadable number waits one frame; "wait:0" adds none.
    wait = parse_unsigned(value).value_or(1);
  } else if (is("waitsecs", true)) {
    double s = parse_number<double>(value).value_or(1.0);
    // Negative and non-finite times become zero, and the cap follows, so the cast to clock ticks
    // below gets a value in range.
    if (!std::isfinite(s) || s < 0) s = 0;
    s = std::min(s, kMaxWaitSecs);
    until = now + std::chrono::duration_cast<base::SteadyTime::duration>(std::chrono::duration<double>(s));
  } else if (is("shot", false)) {
    shot = true;
  } else if (is("shot", true) && value == "land") {
    land = true;
  } else if (is("export", true)) {
    a.start_export_to(fs::path(std::string(value)));
  } else if (is("merge", false)) {
    a.merge_hdr();
  } else if (is("open", true)) {
    a.open_sections.emplace_back(value);
  } else if (is("all", false)) {
    a.select_all();
  } else if (is("tag", true)) {
    if (auto k = a.catalog.ensure_keyword_path(value)) {
      a.tag_targets(*k, true);
      a.lists_stale = true;
    }
  } else if (is("dev", true)) {
    if (!session) return;
    // Expects "dev:exposure=0.5". Without a session, an "=" or a readable number nothing changes.
    const auto eq = value.find('=');
    const std::string_view field = value.substr(0, eq);
    const auto number = eq == std::string_view::npos ? std::nullopt : parse_float(value.substr(eq + 1));
    if (!number) return;
    // The slider is moved on a copy, which then goes through develop_set instead of being written
    // into the session here.
    model::Develop d = session->current;
    if (float* f = slider(d, field)) *f = *number;
    else say("devshot: unknown slider " + std::string(field));
    a.develop_set(d, true);
  } else if (is("devready", false)) {
    develop_wait = true;
  } else if (is("auto", false)) {
    a.develop_auto();
  } else if (is("copy", false)) {
    a.develop_copy();
  } else if (is("paste", false)) {
    a.develop_paste();
  } else if (is("info", false)) {
    commands::toggle_info(a);
  } else if (is("panels", false)) {
    commands::toggle_panels(a);
  } else if (is("menu", true)) {
    const bool chosen = menu::imp::choose(value);
    say(fmt::format("menu {}: {}", value, chosen ? "chosen" : "not found"));
  } else if (is("menuopen", true)) {
    menu::request_open(std::string(value));
  } else if (is("menudump", false)) {
    std::string dump = menu::imp::dump();
    // say ends its line itself, so the newline of the dump is taken off.
    if (dump.ends_with('\n')) dump.pop_back();
    say("menu bar:\n" + dump);
  } else if (is("crop", false)) {
    a.crop_start();
  } else if (is("cropbox", true)) {
    // The script is split at ",", so the four numbers are separated by ";" or spaces.
    if (!session) return;
    std::vector<float> n;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto cut = rest.find_first_of("; ");
      const std::string_view piece = rest.substr(0, cut);
      // Empty pieces are passed over, so "0.1; 0.2" is two numbers although the ";" and the blank
      // enclose an empty piece.
      if (!piece.empty()) {
        auto f = parse_float(piece);
        if (!f) return;
        n.push_back(*f);
      }
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    // The crop is written only after all the pieces were read, so a bad or missing number leaves
    // the old one untouched.
    if (n.size() != 4) return;
    session->current.crop = model::Crop{n[0], n[1], n[2], n[3]}.clamped();
  } else if (is("cropdone", false)) {
    if (!session) return;
    develop_view::crop_done(a);
  } else if (is("aspect", true)) {
    if (!session) return;
    using develop_view::Aspect;
    // A label that matches none of the listed ratios falls back to the free one.
    Aspect chosen = Aspect::free();
    for (const Aspect& asp : {Aspect::original(), Aspect::free(), Aspect::of(1, 1), Aspect::of(4, 5), Aspect::of(3, 2),
                              Aspect::of(16, 9)}) {
      if (asp.label() == value) {
        chosen = asp;
        break;
      }
    }
    session->set_aspect(chosen, session->cropping ? session->cropping->flipped : false);
  } else if (is("line", false)) {
    if (session) session->force_level = true;
  } else if (is("look", true)) {
    if (!session) return;
    for (const auto& [look, texture] : session->looks) {
      if (look.name == value) {
        develop_view::apply_look(a, look, session->current);
        break;
      }
    }
  } else if (is("advice", false)) {
    if (session && !session->suggestions.empty()) {
      session->preview = std::pair(session->suggestions.front().title, session->suggestions.front().settings);
      session->preview_locked = true;
    }
  } else if (is("advice", true) && value == "apply") {
    if (session && !session->suggestions.empty()) develop_view::apply_advice(a, session->suggestions.front());
  } else if (is("level", false)) {
    if (session && session->finding) develop_view::apply_level(a, *session->finding);
  } else if (is("levelsel", false)) {
    a.level_selected();
  } else if (is("grid", false)) {
    if (a.view == View::Develop) {
      a.close_develop();
    } else {
      a.view = View::Grid;
    }
  } else if (is("loupe", false)) {
    if (a.focus) a.view = View::Loupe;
  } else if (is("develop", false)) {
    a.open_develop();
  } else if (is("loupezoom", true)) {
    // "z" asks for 0, and an unreadable factor becomes 2.
    loupe::request_zoom(a, value == "z" ? 0.0f : parse_float(value).value_or(2.0f));
  } else if (is("rate", true)) {
    const auto n = parse_unsigned(value);
    // Anything unreadable or above 5 rates 0. The range is tested before the narrowing, since 257
    // would otherwise turn into 1.
    const auto stars = n && *n <= 5 ? static_cast<std::uint8_t>(*n) : std::uint8_t{0};
    if (auto r = model::Rating::try_from(stars)) a.edit_selected(model::RatingValue{*r});
  } else if (is("pick", false)) {
    a.edit_selected(model::FlagValue{model::Flag::pick});
  } else if (is("reject", false)) {
    a.edit_selected(model::FlagValue{model::Flag::reject});
  } else if (is("label", true)) {
    a.edit_selected(model::LabelValue{model::parse_color_label(value)});
  } else if (is("stack", false)) {
    a.toggle_stack();
  } else if (is("bracket", false)) {
    // Selects the first row that belongs to a bracket stack. Rows without a stack, or whose stack
    // is not in the map, are passed over.
    for (std::size_t i = 0; i < a.rows.size(); ++i) {
      const auto& st = a.rows[i].stack;
      if (!st) continue;
      auto kind = a.stacks.find(*st);
      if (kind != a.stacks.end() && kind->second == model::StackKind::bracket) {
        a.select(i);
        break;
      }
    }
  } else if (is("select", true)) {
    // An unreadable position counts as 0, while one past the end selects nothing.
    const std::size_t i = parse_index(value).value_or(0);
    if (i < a.ids.size()) a.select(i);
  } else if (is("click", true)) {
    const auto c2 = value.find(':');
    const std::size_t i = parse_index(value.substr(0, c2)).value_or(0);
    // The modifiers are found anywhere in the rest, so "click:4:cmd+shift" sets both, whatever
    // stands between them.
    const std::string_view mods = c2 == std::string_view::npos ? std::string_view() : value.substr(c2 + 1);
    if (i < a.ids.size())
      a.click(i, mods.find("cmd") != std::string_view::npos, mods.find("shift") != std::string_view::npos);
  } else if (is("scope", true) && (value == "tilted" || value == "duplicates")) {
    if (value == "tilted") a.scope = scope::Tilted{};
    else a.scope = scope::Duplicates{};
    a.needs_refresh = true;
  } else if (is("search", true)) {
    a.filters.text = std::string(value);
    a.needs_refresh = true;
  } else if (is("import", true)) {
    panels::open_import(a, false, fs::path(std::string(value)));
  } else if (is("keepsheet", false)) {
    a.keep_sheet_open = true;
  } else if (is("lightroom", false)) {
    a.open_lightroom();
  } else if (is("lrstart", false)) {
    if (a.lr_job) a.lr_job->start();
  } else if (is("lrwait", true)) {
    lr_wait.clear();
    // Splits at "|", so "a|b" ends the hold on either phase. An empty value leaves the list empty,
    // which holds nothing.
    for (std::string_view rest = value; !rest.empty();) {
      const auto bar = rest.find('|');
      lr_wait.emplace_back(rest.substr(0, bar));
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
  } else if (is("onboarding", false)) {
    a.onboarding_step = 0;
  } else if (is("onboarding", true) && value == "other") {
    a.onboarding_step = 1;
  } else if (is("syncdialog", false)) {
    a.open_sync_dialog();
  } else if (is("syncserver", true)) {
    if (a.sync_dialog) {
      a.sync_dialog->server = std::string(value);
      a.sync_dialog->show_server = true;
    }
  } else if (is("linkstart", false)) {
    if (a.sync_dialog) link_now(a, *a.sync_dialog);
  } else if (is("linkwait", false)) {
    // Held while the code waits for approval (the cut-off ends the wait).
    const SyncDialog* d = a.sync_dialog ? &*a.sync_dialog : nullptr;
    if (d && d->stage == LinkStage::AwaitingApproval && d->reply && now - started <= cut_off)
      steps.push_front("linkwait");
  } else if (is("syncwait", false)) {
    // Held until the running sync has synced and its live socket is up (the cut-off ends it).
    const bool settled = a.syncer && a.syncer->sync_status && [&] {
      const sync::Status st = a.syncer->status();
      return st.live && std::holds_alternative<sync::Phase::Idle>(st.phase.value);
    }();
    // Tried again on each frame until settled. Past the cut-off the step is dropped and the script
    // goes on.
    if (!settled && now - started <= cut_off) {
      steps.push_front("syncwait");
      if (a.host().repaint_after) a.host().repaint_after(0.1);
    }
  } else if (is("syncsignout", false)) {
    a.sync_dialog.reset();
    a.sync_sign_out();
  } else if (is("syncjoin", true)) {
    join(a, value);
  } else if (name == "syncdemo" && (!arg || value == "busy" || value == "plain")) {
    a.open_sync_dialog();
    if (a.sync_dialog)
      a.sync_dialog->overview = std::make_shared<OverviewData>(syncwin::demo_overview(value, base::wall_now()));
  } else if (is("sharesheet", true)) {
    for (const auto& album : a.albums) {
      // The first album of that name is taken; an unknown name opens nothing.
      if (album.name == value) {
        a.open_share_sheet(album.id);
        break;
      }
    }
  } else {
    // Reported but not fatal: the next step plays as usual.
    say("devshot: unknown step " + json::debug_quote(name));
  }
}

}  // namespace brisolt::desktop::devshot
