// Where a library's credentials are kept: "sync.json" beside the catalog, the device token in the
// user's secret store (or in the file, in file mode or when no secret service is reachable).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/atomic_file.h"
#include "model/ids.h"
#include "sync/auth.h"

namespace brisolt::sync {

struct Store {
  std::filesystem::path path;  // "sync.json" in the catalog's folder
  std::string account;         // the library id's text; names the secret-store item

  static Store for_catalog(const std::filesystem::path& catalog_file, const model::LibraryId& library);

  // None when this machine is not signed in for the library, or anything needed is unreadable.
  std::optional<Credentials> load() const;
  // The same, telling a record that is there but cannot be read (damaged, or refused by the file
  // system) from one never made: the user is to hear of the first.
  struct Loaded {
    std::optional<Credentials> credentials;
    bool unreadable = false;
  };
  Loaded load_record() const;
  // The server URL of the credentials file alone: never asks the secret store, so it may be
  // read on the interface thread. None without a readable file.
  std::optional<std::string> server() const;
  // Keeps the credentials: the token goes to the secret store first (its failure leaves the file
  // as it was), then the file is replaced whole with mode 0600.
  [[nodiscard]] std::expected<void, base::IoError> save(const Credentials& credentials,
                                                        const base::FileOps& ops = base::FileOps::system()) const;
  // Removes the file and the secret-store item. Fails when the file stays (the next start would
  // sign in again with it); nothing stored is no failure.
  [[nodiscard]] std::expected<void, base::IoError> clear() const;
};

// BRISOLT_CREDENTIALS is exactly "file": the device token lives in "sync.json".
bool file_mode();

// The credentials file's text: "url", "email" and, when given, "device_token", two-space
// indented, one member per line, no newline at the end.
std::string credentials_file_text(const Credentials& credentials, bool with_token);

// The file's fields; none unless it is a JSON object (any key order, extra keys ignored) or an
// array of two or three values, with "url" and "email" strings and "device_token" a string,
// null or absent.
struct OnDisk {
  std::string url;
  std::string email;
  std::optional<std::string> device_token;
};
std::optional<OnDisk> read_credentials_file(std::string_view text);

// This machine's name as people know it: the pretty host name, else the host name, else "A computer".
std::string device_name();
// The same from the two sources' raw outputs (none when a source could not be read).
std::string device_name_from(const std::optional<std::string>& pretty, const std::optional<std::string>& host);

}  // namespace brisolt::sync
