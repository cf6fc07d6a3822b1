// Captures log lines while alive, under a filter of the test's choosing.
#pragma once

#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brisolt::testing {

class LogCapture {
 public:
  // Lines read "<logger> <level> <message>".
  explicit LogCapture(std::string_view filter = "warn,brisolt=info");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // The lines containing `needle`.
  std::vector<std::string> matching(std::string_view needle) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace brisolt::testing
