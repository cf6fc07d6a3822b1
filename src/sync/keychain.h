// The user's secret store: generic password items matched by service and account, kept by the
// Secret Service (GNOME Keyring, KWallet) on the session bus.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"

namespace brisolt::sync::keychain {

// The service of every item this application keeps; the account names the library.
inline constexpr std::string_view kService = "app.brisolt.Brisolt";
// The items' schema: only items of this schema are found, replaced or removed, so an item another
// program made with the same attributes never shadows ours.
inline constexpr const char* kSchema = "app.brisolt.Brisolt.Credential";

// True when the session bus has a Secret Service running or ready to start. Nothing else here
// starts a bus of its own.
bool reachable();

// Adds the item or replaces its secret; an error carries the secret service's message.
[[nodiscard]] std::expected<void, base::IoError> set(std::string_view service, std::string_view account,
                                                     std::string_view secret);
// The item's bytes, none when there is no such item, an error when it cannot be read.
[[nodiscard]] std::expected<std::optional<std::string>, base::IoError> find(std::string_view service,
                                                                            std::string_view account);
// Removes the item; no such item is no error.
[[nodiscard]] std::expected<void, base::IoError> remove(std::string_view service, std::string_view account);

}  // namespace brisolt::sync::keychain
