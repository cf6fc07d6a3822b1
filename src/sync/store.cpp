/*
 * Keeps a library's sign-in in a small JSON file next to its catalog, with the device token either
 * in that file or in the desktop's secret service. Saving picks the place: the file when the
 * environment asks for it or no service is reachable, the service otherwise. Loading reads the
 * file first, because it holds the address and email in both cases, and turns to the service when
 * the file has no token. Signing out clears both places. The rest works out a readable name for
 * this computer from a system command or the host name.
 */
#include "sync/store.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "sync/keychain.h"

// Handed to the spawned program so that it runs with this process's environment.
extern char** environ;

namespace brisolt::sync {
namespace {

// Readable and writable by the owner alone, since the file may hold the device token.
constexpr mode_t kFileMode = 0600;

std::shared_ptr<spdlog::logger> store_log() { return base::logger("brisolt_sync"); }

// Gives no value both for a missing file and for one that can't be opened; load_record tells the
// two apart. An empty file gives an empty string.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// Null counts as absent and leaves ok alone, while any other non-string clears it. The caller must
// set ok to true first and test it afterwards.
std::optional<std::string> optional_string(const json::Value& v, bool& ok) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) ok = false;
  return ok ? std::optional<std::string>(v.as_string()) : std::nullopt;
}

// The result points into the argument's characters, so they must outlive it.
std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> usable_name(const std::optional<std::string>& raw) {
  if (!raw || !base::valid_utf8(*raw)) return std::nullopt;
  std::string_view name = trim_space(*raw);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// Runs a program (no shell) and captures its standard output; standard error is dropped.
std::optional<std::string> run_capture(const char* const argv[]) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 puts on its
  // standard output, which doesn't inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never report the end of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      // Past 64 KiB the loop stops with what it has. Closing the read end next makes further
      // writes by the child fail, so it isn't left blocked on a full pipe while waitpid waits.
      if (out.size() > (1u << 16)) break;  // a name is short; do not keep a runaway output
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fds[0]);
  int status = 0;
  // Reaps the child so that no zombie remains. Its exit status isn't looked at, so a failing
  // command gives whatever it printed, possibly nothing.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace

// Read anew on each call, and the match is exact: "File" or an empty value leaves the secret
// service in use.
bool file_mode() {
  const char* v = std::getenv("BRISOLT_CREDENTIALS");
  return v != nullptr && std::string_view(v) == "file";
}

Store Store::for_catalog(const std::filesystem::path& catalog_file, const model::LibraryId& library) {
  return Store{catalog_file.parent_path() / "sync.json", library.to_string()};
}

std::string credentials_file_text(const Credentials& c, bool with_token) {
  std::string out = "{\n  \"url\": ";
  json::write_string(out, c.url);
  out += ",\n  \"email\": ";
  json::write_string(out, c.email);
  if (with_token) {
    out += ",\n  \"device_token\": ";
    json::write_string(out, c.device_token);
  }
  out += "\n}";
  return out;
}

// Accepts an object or an array. Unknown object keys are skipped; a missing address or email, or a
// value of the wrong type, rejects the whole record.
std::optional<OnDisk> read_credentials_file(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  const json::Value* url = nullptr;
  const json::Value* email = nullptr;
  const json::Value* token = nullptr;
  if (doc->is_object()) {
    for (const json::Member& m : doc->as_object()) {
      const json::Value** slot = m.key == "url"            ? &url
                                 : m.key == "email"        ? &email
                                 : m.key == "device_token" ? &token
                                                           : nullptr;
      if (!slot) continue;
      if (*slot) return std::nullopt;  // a repeated key is not a valid record
      *slot = &m.value;
    }
  } else if (doc->is_array()) {
    const json::Array& a = doc->as_array();
    // The array form is positional: address, email and optionally the token, so two elements mean
    // a record without a token.
    if (a.size() < 2 || a.size() > 3) return std::nullopt;
    url = &a[0];
    email = &a[1];
    if (a.size() == 3) token = &a[2];
  } else {
    return std::nullopt;
  }
  if (!url || !email || !url->is_string() || !email->is_string()) return std::nullopt;
  OnDisk out{url->as_string(), email->as_string(), std::nullopt};
  if (token) {
    bool ok = true;
    out.device_token = optional_string(*token, ok);
    if (!ok) return std::nullopt;
  }
  return out;
}

// Needs just the file, so it answers even when the token is missing or the secret service is down.
std::optional<std::string> Store::server() const {
  auto text = read_whole(path);
  if (!text) return std::nullopt;
  auto disk = read_credentials_file(*text);
  if (!disk) return std::nullopt;
  return std::move(disk->url);
}

std::optional<Credentials> Store::load() const { return load_record().credentials; }

// The second value is true when a record exists but can't be read or parsed. A missing file or an
// unavailable token leaves it at its default.
Store::Loaded Store::load_record() const {
  auto text = read_whole(path);
  if (!text) {
    // No file is the ordinary state of a library never signed in; a file that is there is not.
    std::error_code ec;
    // A failed lookup, such as one denied by permissions, has a type other than not_found and so
    // falls through to the warning.
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return {};
    store_log()->warn("can't read the sign-in record; this library is signed out until signed in again (path={})",
                      path.string());
    return {std::nullopt, true};
  }
  auto disk = read_credentials_file(*text);
  if (!disk) {
    store_log()->warn("the sign-in record is damaged; this library is signed out until signed in again (path={})",
                      path.string());
    return {std::nullopt, true};
  }
  // A token in the file was put there by file mode or while no secret service answered; it is
  // never older than a secret-store item (a save through the secret store drops it from the file).
  if (disk->device_token) return {Credentials{disk->url, disk->email, *disk->device_token}};
  // In file mode the secret service is never consulted, so a record without a token means signed
  // out.
  if (file_mode()) return {};
  if (!keychain::reachable()) {
    store_log()->warn("no secret service on the session bus; not signed in (path={})", path.string());
    return {};
  }
  auto item = keychain::find(keychain::kService, account);
  if (!item) {
    store_log()->warn("can't read the sign-in from the secret service: {}", item.error().message);
    return {};
  }
  if (!*item || !base::valid_utf8(**item)) return {};
  return {Credentials{disk->url, disk->email, std::move(**item)}};
}

// The token goes to the secret service before the file is written. If that fails, the error
// returns at once and the previous file stays as it was.
std::expected<void, base::IoError> Store::save(const Credentials& credentials, const base::FileOps& ops) const {
  bool token_in_file = file_mode();
  if (!token_in_file) {
    if (keychain::reachable()) {
      if (auto kept = keychain::set(keychain::kService, account, credentials.device_token); !kept)
        return std::unexpected(std::move(kept.error()));
    } else {
      store_log()->warn(
          "no secret service on the session bus; keeping the device token in the credentials file "
          "(path={})",
          path.string());
      token_in_file = true;
    }
  }
  // Replacing the whole file also removes a token left there by an earlier save when this one went
  // to the secret service.
  return base::write_file_atomic(path, credentials_file_text(credentials, token_in_file), kFileMode, ops);
}

std::expected<void, base::IoError> Store::clear() const {
  // In file mode too: an item left from an earlier secret-store save should not outlive sign-out.
  // Its failure alone is logged: without the file, `load` finds no sign-in whatever the item holds.
  if (keychain::reachable()) {
    if (auto gone = keychain::remove(keychain::kService, account); !gone)
      store_log()->warn("can't remove the sign-in from the secret service: {}", gone.error().message);
  }
  std::error_code ec;
  // Removing a file that isn't there sets no error, so signing out twice succeeds.
  std::filesystem::remove(path, ec);
  if (ec)
    return std::unexpected(base::IoError{fmt::format("can't remove {}: {}", path.string(), ec.message()), ec.value()});
  return {};
}

// Each candidate must be valid UTF-8 and more than white space: a pretty name of "  \n" is passed
// over for the host name, and the fixed text comes last.
std::string device_name_from(const std::optional<std::string>& pretty, const std::optional<std::string>& host) {
  if (auto name = usable_name(pretty)) return *name;
  if (auto name = usable_name(host)) return *name;
  return "A computer";
}

std::string device_name() {
  static const char* const kPretty[] = {"hostnamectl", "--pretty", nullptr};
  std::optional<std::string> host;
  char buf[256] = {};
  // One byte is held back from gethostname, so the zeroed buffer stays terminated even if a long
  // name is cut without an ending zero.
  if (gethostname(buf, sizeof buf - 1) == 0) host = std::string(buf);
  return device_name_from(run_capture(kPretty), host);
}

}  // namespace brisolt::sync
