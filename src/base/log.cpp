/*
 * Hands out named spdlog loggers whose levels come from a text filter and whose output goes
 * through one shared sink. A message passes its logger's level check, then the shared sink, which
 * forwards it under a lock to the sinks currently installed. The filter, the logger table and the
 * shared sink live in one process-wide state, so changing the filter re-levels loggers already
 * handed out. Warnings and above are flushed at once; a background thread started by init_logging
 * flushes the rest about once a second until stop_log_flusher ends it.
 */
#include "base/log.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/thread.h"

namespace brisolt::base {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Matches a whole level name without regard to letter case, so "WARN" is accepted but "warning" is
// not. On failure `out` is left unset.
bool parse_level(std::string_view s, spdlog::level::level_enum& out) {
  static const std::pair<std::string_view, spdlog::level::level_enum> names[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  for (auto& [name, level] : names) {
    if (s.size() == name.size()) {
      bool eq = true;
      for (size_t i = 0; i < s.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != name[i]) eq = false;
      if (eq) {
        out = level;
        return true;
      }
    }
  }
  return false;
}

// "brisolt" covers "brisolt_catalog::x" too: module paths begin with the crate name.
bool target_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  if (target.size() == prefix.size()) return true;
  // The prefix must end at a name boundary: "brisolt_catalog" covers "brisolt_catalog::x" but not
  // "brisolt_catalogue".
  char next = target[prefix.size()];
  return next == ':' || (next == '_' && prefix == "brisolt");
}

constexpr auto kFlushEvery = std::chrono::seconds(1);

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n: %v";

spdlog::sink_ptr stdout_sink() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_pattern(kPattern);
  return sink;
}

// Every logger writes to this one sink, which forwards to the current list. A logger's own sink
// list is not safe to change while other threads log through it; this list is, so tests can add and
// remove sinks while threads are logging, and a removed sink is never written to afterwards.
class Fanout final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mu_);
    // An empty list gets a stdout sink on the first message, so logging before init_logging, or
    // after the last sink was removed, still shows.
    if (sinks_.empty()) sinks_.push_back(stdout_sink());
    for (auto& s : sinks_)
      if (s->should_log(msg.level)) s->log(msg);
    // A warning or an error may be the last line before a crash or a kill: on disk at once.
    if (msg.level >= spdlog::level::warn) {
      for (auto& s : sinks_) s->flush();
      dirty_ = false;
    } else {
      dirty_ = true;
    }
  }
  // Flushes when anything was written since the last flush.
  void flush_if_written() {
    std::lock_guard lock(mu_);
    if (!dirty_) return;
    for (auto& s : sinks_) s->flush();
    dirty_ = false;
  }
  void flush() override {
    std::lock_guard lock(mu_);
    for (auto& s : sinks_) s->flush();
    dirty_ = false;
  }
  // The loggers' pattern applies to the sinks present; a sink added later keeps its own.
  void set_pattern(const std::string& pattern) override {
    std::lock_guard lock(mu_);
    for (auto& s : sinks_) s->set_pattern(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(mu_);
    // Each sink owns its formatter, so each gets its own clone.
    for (auto& s : sinks_) s->set_formatter(formatter->clone());
  }
  // Drops the whole former list, sinks added through add_log_sink included.
  void replace(std::vector<spdlog::sink_ptr> sinks) {
    std::lock_guard lock(mu_);
    sinks_ = std::move(sinks);
  }
  void add(spdlog::sink_ptr sink) {
    std::lock_guard lock(mu_);
    // Without this the added sink would make the list non-empty, and log() would never install the
    // stdout default.
    if (sinks_.empty()) sinks_.push_back(stdout_sink());
    sinks_.push_back(std::move(sink));
  }
  void remove(const spdlog::sink_ptr& sink) {
    std::lock_guard lock(mu_);
    std::erase(sinks_, sink);
  }

 private:
  std::mutex mu_;
  std::vector<spdlog::sink_ptr> sinks_;
  bool dirty_ = false;
};

struct State {
  // Guards `filter` and `loggers`; the sink list has its own mutex inside Fanout.
  std::mutex mu;
  std::vector<LogDirective> filter = parse_log_filter({});
  std::shared_ptr<Fanout> fanout = std::make_shared<Fanout>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  // Writes what the sinks hold at least once a second; started with the first init_logging.
  std::mutex flusher_mu;
  std::jthread flusher;
};

void run_flusher(std::stop_token stop, std::shared_ptr<Fanout> fanout) {
  set_thread_name("log-flush");
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    // The predicate is constantly false, so only the timeout or a stop request ends the wait. The
    // mutex is local because the wait needs one, not to protect data.
    cv.wait_for(lock, stop, kFlushEvery, [] { return false; });
    fanout->flush_if_written();
  }
}

// Never destroyed: detached threads may still log while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

std::vector<LogDirective> parse_log_filter(std::string_view text) {
  // Blank text means the default: info for brisolt targets, warn for all others. Text with only
  // commas is not blank and yields no directives, which turns every logger off.
  if (trim(text).empty()) text = "warn,brisolt=info";
  std::vector<LogDirective> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    spdlog::level::level_enum level;
    if (eq == std::string_view::npos) {
      // A lone word is a level for all targets if it names one ("debug"); otherwise it is a
      // target, opened fully at trace.
      if (parse_level(part, level)) out.push_back({"", level});
      else out.push_back({std::string(part), spdlog::level::trace});
    } else if (parse_level(trim(part.substr(eq + 1)), level)) {
      out.push_back({std::string(trim(part.substr(0, eq))), level});
    }
  }
  return out;
}

spdlog::level::level_enum level_for(const std::vector<LogDirective>& filter, std::string_view target) {
  spdlog::level::level_enum level = spdlog::level::off;
  size_t best = 0;
  bool found = false;
  for (const auto& d : filter) {
    if (!target_matches(d.target, target)) continue;
    // The longest matching target wins, and on equal length the later directive. With
    // "warn,brisolt=info", "brisolt::db" matches the empty target (length 0) and then "brisolt"
    // (length 7), giving info.
    if (!found || d.target.size() >= best) {
      level = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return level;
}

void init_logging(std::string_view filter_text, const std::string& log_file) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Declared outside the branch because filter_text may point into it until the filter is parsed.
  std::string env;
  if (filter_text.empty()) {
    if (const char* v = std::getenv("BRISOLT_LOG")) env = v;
    filter_text = env;
  }
  s.filter = parse_log_filter(filter_text);
  spdlog::sink_ptr sink;
  if (log_file.empty()) {
    sink = stdout_sink();
  } else {
    // The false argument means append: an existing log file is kept.
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file, false);
    sink->set_pattern(kPattern);
  }
  s.fanout->replace({sink});
  // Loggers store their own level, so those already created must be updated by hand.
  for (auto& [target, lg] : s.loggers) lg->set_level(level_for(s.filter, target));
  std::lock_guard flusher_lock(s.flusher_mu);
  // A repeated call keeps the running thread; after stop_log_flusher has joined it, a new one is
  // started.
  if (!s.flusher.joinable()) s.flusher = std::jthread(run_flusher, s.fanout);
}

void flush_log() { state().fanout->flush(); }

void stop_log_flusher() {
  auto& s = state();
  std::lock_guard lock(s.flusher_mu);
  if (s.flusher.joinable()) {
    s.flusher.request_stop();
    // Joining with flusher_mu held cannot deadlock, since the thread takes only its local mutex
    // and the Fanout's.
    s.flusher.join();
  }
  s.fanout->flush();
}

// Returns the same logger for the same target each time. Lookup and insertion share one lock, so
// two threads cannot create rivals, and a filter change cannot miss a new logger.
std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.loggers.find(std::string(target));
  if (it != s.loggers.end()) return it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(target), s.fanout);
  lg->set_level(level_for(s.filter, target));
  s.loggers.emplace(std::string(target), lg);
  return lg;
}

void add_log_sink(spdlog::sink_ptr sink) {
  // Set before the sink is shared, so no message reaches it in another layout; it replaces any
  // pattern the caller had set.
  sink->set_pattern(kPattern);
  state().fanout->add(std::move(sink));
}

void remove_log_sink(const spdlog::sink_ptr& sink) { state().fanout->remove(sink); }

// Changes levels only and leaves the sinks alone. Unlike init_logging, empty text goes straight to
// the default without consulting BRISOLT_LOG.
void set_log_filter(std::string_view filter_text) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.filter = parse_log_filter(filter_text);
  for (auto& [target, lg] : s.loggers) lg->set_level(level_for(s.filter, target));
}

}  // namespace brisolt::base
