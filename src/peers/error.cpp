/*
 * Adds the network prefix only on display; the stored text stays bare.
 */
#include "peers/error.h"

namespace brisolt::peers {

std::string Error::display() const {
  switch (kind) {
    case Kind::Io: return text;
    case Kind::Net: return "peer network: " + text;
  }
  return text;
}

}  // namespace brisolt::peers
