// Logging: spdlog loggers named by module path ("brisolt_catalog::schema"), filtered by
// BRISOLT_LOG in the "warn,brisolt=info" form.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/format.h"

namespace brisolt::base {

// One directive of a filter: a target prefix (empty for the default) and its level.
struct LogDirective {
  std::string target;
  spdlog::level::level_enum level;
};

// Parses "warn,brisolt=info,brisolt_catalog::schema=debug". Unknown level names are
// skipped; an empty text gives the default "warn,brisolt=info".
std::vector<LogDirective> parse_log_filter(std::string_view text);

// The level a target gets under a filter: the directive with the longest matching prefix
// (matching on whole "::" segments or the crate-name prefix "brisolt"), else the default.
spdlog::level::level_enum level_for(const std::vector<LogDirective>& filter, std::string_view target);

// Installs the filter (from BRISOLT_LOG when `filter_text` is empty) and the sinks: stdout
// when `log_file` is empty, otherwise that file. Safe to call more than once. Warnings and
// errors are flushed as they are written; other lines within a second (a "log-flush" thread).
void init_logging(std::string_view filter_text = {}, const std::string& log_file = {});
// Writes out what the sinks hold now.
void flush_log();
// Ends the "log-flush" thread and flushes; the executable calls it before it returns.
void stop_log_flusher();

// The logger of one module path, created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Tests capture log lines through an extra sink (e.g. spdlog::sinks::ostream_sink_mt). The sink gets
// the log's line pattern; set another after adding it. Once removed, it is never written to again.
void add_log_sink(spdlog::sink_ptr sink);
void remove_log_sink(const spdlog::sink_ptr& sink);
// Replaces the filter of every logger, existing and future.
void set_log_filter(std::string_view filter_text);

}  // namespace brisolt::base
