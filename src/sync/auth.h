// The account: what a linked machine keeps to find its account again.
#pragma once

#include <string>

namespace brisolt::sync {

// Printing one never shows the device token.
struct Credentials {
  std::string url;
  std::string email;
  std::string device_token;  // this machine's long-lived secret for the account
};

}  // namespace brisolt::sync
