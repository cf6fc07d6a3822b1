// The resend rule of library requests: a reply of 401 makes the session forget its token,
// renew, and the request go out once more; the second reply stands whatever its status.
#pragma once

#include <string_view>
#include <utility>

#include "sync/auth.h"
#include "sync/http.h"

namespace brisolt::sync::internal {

inline uint16_t status_of(const Reply& r) { return r.status; }
inline uint16_t status_of(const Download& d) { return d.status(); }

// `attempt` sends the request with the given access token and returns Result<Reply> or
// Result<Download>.
template <class Attempt>
auto with_renewal(Session& session, Attempt&& attempt) -> decltype(attempt(std::string_view{})) {
  auto token = session.access_token();
  if (!token) return std::unexpected(std::move(token.error()));
  auto first = attempt(*token);
  if (!first || status_of(*first) != 401) return first;
  first = std::unexpected(Error::network("refused token"));  // drops the first reply
  session.forget_access();
  token = session.access_token();
  if (!token) return std::unexpected(std::move(token.error()));
  return attempt(*token);
}

}  // namespace brisolt::sync::internal
