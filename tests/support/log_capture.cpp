#include "support/log_capture.h"

#include "base/log.h"

namespace brisolt::testing {

LogCapture::LogCapture(std::string_view filter) : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
  sink_->set_pattern("%n %l %v");
  base::set_log_filter(filter);
  base::add_log_sink(sink_);
}

LogCapture::~LogCapture() {
  base::remove_log_sink(sink_);
  base::set_log_filter("");
}

std::vector<std::string> LogCapture::lines() const {
  sink_->flush();
  std::vector<std::string> out;
  std::istringstream in(out_.str());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> LogCapture::matching(std::string_view needle) const {
  std::vector<std::string> out;
  for (auto& line : lines())
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace brisolt::testing
