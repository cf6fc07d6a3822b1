#include "base/log.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace brisolt::base {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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
  char next = target[prefix.size()];
  return next == ':' || (next == '_' && prefix == "brisolt");
}

struct State {
  std::mutex mu;
  std::vector<LogDirective> filter = parse_log_filter({});
  std::vector<spdlog::sink_ptr> sinks;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

std::vector<LogDirective> parse_log_filter(std::string_view text) {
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
  std::string env;
  if (filter_text.empty()) {
    if (const char* v = std::getenv("BRISOLT_LOG")) env = v;
    filter_text = env;
  }
  s.filter = parse_log_filter(filter_text);
  s.sinks.clear();
  if (log_file.empty()) s.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  else s.sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file, false));
  for (auto& [target, lg] : s.loggers) {
    lg->sinks() = s.sinks;
    lg->set_level(level_for(s.filter, target));
  }
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.loggers.find(std::string(target));
  if (it != s.loggers.end()) return it->second;
  if (s.sinks.empty()) s.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  auto lg = std::make_shared<spdlog::logger>(std::string(target), s.sinks.begin(), s.sinks.end());
  lg->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n: %v");
  lg->set_level(level_for(s.filter, target));
  s.loggers.emplace(std::string(target), lg);
  return lg;
}

void add_log_sink(spdlog::sink_ptr sink) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.sinks.empty()) s.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  s.sinks.push_back(sink);
  for (auto& [target, lg] : s.loggers) lg->sinks() = s.sinks;
}

void remove_log_sink(const spdlog::sink_ptr& sink) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  std::erase(s.sinks, sink);
  for (auto& [target, lg] : s.loggers) lg->sinks() = s.sinks;
}

void set_log_filter(std::string_view filter_text) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.filter = parse_log_filter(filter_text);
  for (auto& [target, lg] : s.loggers) lg->set_level(level_for(s.filter, target));
}

}  // namespace brisolt::base
