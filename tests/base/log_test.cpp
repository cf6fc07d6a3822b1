/*
 * Checks how a filter string becomes a level for a named target, first through parsing and lookup
 * alone, then through a live logger that writes into a string stream. The second test changes the
 * shared filter and sink list, so it puts both back before its assertions run.
 */
#include "base/log.h"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace {

using brisolt::base::level_for;
using brisolt::base::parse_log_filter;
namespace lv = spdlog::level;

TEST(LogFilter, LevelsByTarget) {
  // A filter name covers the same target and longer ones that continue with an underscore:
  // `brisolt` covers `brisolt_import` but not `brisoltx`. The more specific entry wins.
  struct Case {
    const char* filter;
    const char* target;
    lv::level_enum want;
  } cases[] = {
      {"", "brisolt_catalog::schema", lv::info},
      {"", "tbb", lv::warn},
      {"warn,brisolt=info", "brisolt", lv::info},
      {"warn,brisolt=info", "brisoltx", lv::warn},
      {"warn,brisolt=info,brisolt_catalog=debug", "brisolt_catalog::apply", lv::debug},
      {"warn,brisolt=info,brisolt_catalog=debug", "brisolt_catalogue", lv::info},
      {"warn,brisolt=info,brisolt_catalog=debug", "brisolt_import", lv::info},
      {"error", "brisolt_import", lv::err},
      {"brisolt_sync=trace", "brisolt_import", lv::off},
      {"  WARN , brisolt = Debug ", "brisolt_develop", lv::debug},
      {"info,brisolt=bogus", "brisolt_develop", lv::info},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    EXPECT_EQ(level_for(parse_log_filter(c.filter), c.target), c.want);
  }
}

TEST(LogFilter, LoggersFollowTheFilter) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  brisolt::base::add_log_sink(sink);
  brisolt::base::set_log_filter("warn,brisolt=info");
  auto lg = brisolt::base::logger("brisolt_base::log_test");
  lg->debug("hidden");
  lg->info("shown {}", 1);
  // The logger obtained earlier has to obey this change, so its level cannot be fixed at creation.
  brisolt::base::set_log_filter("warn");
  lg->info("hidden too");
  lg->flush();
  brisolt::base::remove_log_sink(sink);
  brisolt::base::set_log_filter("");
  EXPECT_EQ(out.str().find("hidden"), std::string::npos);
  EXPECT_NE(out.str().find("brisolt_base::log_test: shown 1"), std::string::npos);
}

}  // namespace
