// The model library's error: a display text, worded as the catalog and the interface show it.
#pragma once

#include <ostream>
#include <string>

namespace brisolt::model {

struct Error {
  std::string message;

  const std::string& what() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message; }
};

}  // namespace brisolt::model
