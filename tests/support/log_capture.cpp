/*
 * Collects formatted log messages in one growing string inside a sink and cuts that string into
 * lines only when asked. The constructor applies the filter and registers the sink, and the
 * destructor removes it.
 */
#include "support/log_capture.h"

#include <mutex>
#include <sstream>

#include <spdlog/sinks/base_sink.h>

#include "base/log.h"

namespace brisolt::testing {

// Lines are read while other threads still log, so reading takes the sink's own lock.
class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  // The base class calls this with mutex_ already held, so taking that lock here again would
  // deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    text_.append(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

LogCapture::LogCapture(std::string_view filter) : sink_(std::make_shared<Sink>()) {
  base::set_log_filter(filter);
  base::add_log_sink(sink_);
  sink_->set_pattern("%n %l %v");
}

LogCapture::~LogCapture() {
  base::remove_log_sink(sink_);
  base::set_log_filter("");
}

// Works on a copy of the text, so later messages don't alter the result; a message holding a line
// break yields several entries.
std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(sink_->text());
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
