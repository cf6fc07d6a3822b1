// One shared album as the account server lists it.
#pragma once

#include <string>

namespace brisolt::sync {

struct Share {
  std::string collection;  // the album id as hyphenated text
  bool expired = false;
};

}  // namespace brisolt::sync
