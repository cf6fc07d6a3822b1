/*
 * Checks how a library's sign-in is kept: server and email in sync.json beside the catalog, and
 * the device token either in that file or in the desktop's secret service. File mode, chosen by an
 * environment variable, and a missing service both put the token in the file. The first group of
 * tests runs in this process with the session bus pointed at nothing. The second runs each test
 * again in a child with its own bus and unlocked keyring, and looks at the result through
 * secret-tool as well as through the store.
 */
#include "sync/store.h"

#include <libsecret/secret.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "base/log.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "sync/keychain.h"
#include "sync/process.h"

namespace brisolt::sync {
namespace {

namespace fs = std::filesystem;

// Sets (or, with none, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is read before the new one is set, and the destructor puts it back. Scopes
  // nested on the same variable unwind correctly because they end in reverse order.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  // A copy would restore the variable a second time, possibly after another scope had changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) setenv(name_.c_str(), v->c_str(), 1);
    else unsetenv(name_.c_str());
  }
  std::string name_;
  // None means the variable was not set, which differs from set but empty, so the destructor
  // unsets it in that case.
  std::optional<std::string> old_;
};

// Points the session bus at nothing, so no secret service can answer in this process.
class NoSessionBus {
 public:
  // The socket path names a file that isn't created. The runtime folder is moved too because a bus
  // can be found there by default, and DISPLAY is unset because a bus can also be started through
  // an X display.
  explicit NoSessionBus(const fs::path& dir)
      : bus_("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()),
        runtime_("XDG_RUNTIME_DIR", dir.string()),
        display_("DISPLAY", std::nullopt) {}

 private:
  ScopedEnv bus_, runtime_, display_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type, so the
  // result compares directly with 0600.
  return st.st_mode & 07777;
}

std::string read_text(const fs::path& p) {
  const auto bytes = testing::read_file(p);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted before tests compare them with a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// A new library id on every call gives each test its own account in the keyring. A test must
// therefore keep the store it got, as a second call would look under another account.
Store store_in(const testing::TempDir& dir) {
  return Store::for_catalog(dir / "catalog.db", model::LibraryId::generate());
}

// Shared by most tests here; code that needs another token changes a copy.
const Credentials kCreds{"https://sync.example.com", "ana@example.com", "device-token-1"};

// The file goes in the catalog's own folder, whatever the catalog is called, and the account is
// the library's id. Nothing is read or written, so the path needn't exist.
TEST(SyncStore, ForCatalog) {
  const auto lib = model::LibraryId::generate();
  const Store s = Store::for_catalog("/home/ana/Pictures/Brisolt/catalog.db", lib);
  EXPECT_EQ(s.path, fs::path("/home/ana/Pictures/Brisolt/sync.json"));
  EXPECT_EQ(s.account, lib.to_string());
}

// Just the exact word "file" turns file mode on. Case, blanks and a final newline all matter, so a
// near miss leaves the secret service in use.
TEST(SyncStore, FileModeWord) {
  struct Row {
    const char* name;
    std::optional<std::string> value;
    bool want;
  };
  const Row rows[] = {
      {"file", "file", true},
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"capitals", "FILE", false},
      {"Capital", "File", false},
      {"leading blank", " file", false},
      {"trailing blank", "file ", false},
      {"plural", "files", false},
      {"newline", "file\n", false},
      {"keychain", "keychain", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ScopedEnv env("BRISOLT_CREDENTIALS", r.value);
    EXPECT_EQ(file_mode(), r.want);
  }
}

// Fixes the exact text: two-space indent, keys in a set order and no newline at the end. Without
// the token its key is left out entirely rather than written as null, and quotes, backslashes and
// newlines are escaped.
TEST(SyncStore, FileText) {
  EXPECT_EQ(credentials_file_text(kCreds, true),
            "{\n  \"url\": \"https://sync.example.com\",\n  \"email\": \"ana@example.com\",\n"
            "  \"device_token\": \"device-token-1\"\n}");
  EXPECT_EQ(credentials_file_text(kCreds, false),
            "{\n  \"url\": \"https://sync.example.com\",\n  \"email\": \"ana@example.com\"\n}");
  EXPECT_EQ(credentials_file_text(Credentials{"u\"\\", "\n", "t"}, false),
            "{\n  \"url\": \"u\\\"\\\\\",\n  \"email\": \"\\n\"\n}");
}

// Key order is free, unknown keys are ignored, and a null token counts as none. A repeated key, a
// value of the wrong type or anything but white space after the value makes the whole text
// invalid, as does an array with fewer than two or more than three entries.
TEST(SyncStore, ReadingRules) {
  struct Row {
    const char* name;
    std::string text;
    bool valid;
    std::optional<std::string> token;
  };
  const Row rows[] = {
      {"written form", credentials_file_text(kCreds, true), true, "device-token-1"},
      {"without token", R"({"url":"u","email":"e"})", true, std::nullopt},
      {"any order", R"({"device_token":"t","email":"e","url":"u"})", true, "t"},
      {"extra key", R"({"url":"u","email":"e","server":1,"device_token":"t"})", true, "t"},
      {"null token", R"({"url":"u","email":"e","device_token":null})", true, std::nullopt},
      {"white space around", " \n\t{\"url\":\"u\",\"email\":\"e\"}\r\n ", true, std::nullopt},
      {"array of two", R"(["u","e"])", true, std::nullopt},
      {"array of three", R"(["u","e","t"])", true, "t"},
      {"array with null token", R"(["u","e",null])", true, std::nullopt},
      {"url missing", R"({"email":"e","device_token":"t"})", false, std::nullopt},
      {"email missing", R"({"url":"u"})", false, std::nullopt},
      {"url not a string", R"({"url":1,"email":"e"})", false, std::nullopt},
      {"token a number", R"({"url":"u","email":"e","device_token":5})", false, std::nullopt},
      {"repeated key", R"({"url":"u","url":"v","email":"e"})", false, std::nullopt},
      {"array of one", R"(["u"])", false, std::nullopt},
      {"array of four", R"(["u","e","t","x"])", false, std::nullopt},
      {"something after", R"({"url":"u","email":"e"} x)", false, std::nullopt},
      {"two objects", R"({"url":"u","email":"e"}{})", false, std::nullopt},
      {"not JSON", "url=u", false, std::nullopt},
      {"empty", "", false, std::nullopt},
      {"a string", R"("u")", false, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = read_credentials_file(r.text);
    // Checked before the token so that a wrong verdict ends the test with the row's name in the
    // trace.
    ASSERT_EQ(got.has_value(), r.valid);
    if (got) {
      EXPECT_EQ(got->device_token, r.token);
    }
  }
}

// Walks one store through its life in file mode: nothing stored, an old file replaced, a file
// without a token, and clearing, which may be repeated.
TEST(SyncStore, FileMode) {
  testing::TempDir dir("sync-store");
  NoSessionBus bus(dir.path());
  ScopedEnv mode("BRISOLT_CREDENTIALS", "file");
  const Store store = store_in(dir);

  EXPECT_FALSE(store.load().has_value());
  // An older file with loose permissions is replaced by a private one.
  testing::write_file(store.path, R"({"url":"old","email":"old"})");
  ::chmod(store.path.c_str(), 0644);
  // With the umask at 0 nothing masks the permission bits, so a mode of 0600 can come only from
  // what the save asks for. The umask belongs to the whole process and is put back before the
  // first assertion that could leave the test.
  const mode_t old_umask = ::umask(0);
  auto saved = store.save(kCreds);
  ::umask(old_umask);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(mode_of(store.path), 0600u);
  EXPECT_EQ(read_text(store.path), credentials_file_text(kCreds, true));
  EXPECT_EQ(store.load(), kCreds);
  // Just the one file remains, so no temporary file from the save is left beside it.
  EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"sync.json"});

  // A file without a token (as the secret store leaves it) is no sign-in in file mode.
  testing::write_file(store.path, credentials_file_text(kCreds, false));
  EXPECT_FALSE(store.load().has_value());
  testing::write_file(store.path, R"({"url":"u","email":"e","device_token":null})");
  EXPECT_FALSE(store.load().has_value());

  ASSERT_TRUE(store.save(kCreds).has_value());
  ASSERT_TRUE(store.clear());
  EXPECT_FALSE(fs::exists(store.path));
  EXPECT_FALSE(store.load().has_value());
  ASSERT_TRUE(store.clear());  // nothing stored: no error, nothing removed
  EXPECT_TRUE(entries(dir.path()).empty());
}

// A file that cannot be removed keeps the sign-in for the next start: clearing says so, and why.
TEST(SyncStore, ClearingFailsWhenTheFileStays) {
  testing::TempDir dir("sync-store");
  NoSessionBus bus(dir.path());
  ScopedEnv mode("BRISOLT_CREDENTIALS", "file");
  const Store store = store_in(dir);
  // A folder with something in it stands where the file goes: no remove can take it.
  fs::create_directory(store.path);
  testing::write_file(store.path / "x", "x");
  // The store tries to remove its file, and a folder with an entry in it is not removed, so the
  // error carries a nonzero errno and names the path.
  auto cleared = store.clear();
  ASSERT_FALSE(cleared);
  EXPECT_NE(cleared.error().err, 0);
  EXPECT_TRUE(cleared.error().message.starts_with("can't remove " + store.path.string() + ": "))
      << cleared.error().message;
  EXPECT_TRUE(fs::exists(store.path));
}

// A missing file is the normal state before a first sign-in and stays quiet. A file that is there
// but can't be used means a lost sign-in, so loading it returns nothing and logs one warning.
TEST(SyncStore, AnUnreadableRecordSaysTheLibraryIsSignedOut) {
  testing::TempDir dir("sync-store");
  NoSessionBus bus(dir.path());
  ScopedEnv mode("BRISOLT_CREDENTIALS", "file");
  const Store store = store_in(dir);
  struct Case {
    const char* name;
    std::function<void()> make;
    bool warned;
  };
  // The cases share one path and run in this order. The folder comes last because the earlier
  // cases write a plain file there, which a folder in its place would prevent.
  const Case cases[] = {
      {"no file: never signed in", [&] { fs::remove_all(store.path); }, false},
      {"not JSON", [&] { testing::write_file(store.path, "{\"url\": \"u\", \"email"); }, true},
      {"empty", [&] { testing::write_file(store.path, ""); }, true},
      {"a folder in its place",
       [&] {
         fs::remove_all(store.path);
         fs::create_directory(store.path);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // A fresh capture for each case, so that a count of 1 can't include a warning from the case
    // before.
    testing::LogCapture log;
    EXPECT_FALSE(store.load().has_value());
    EXPECT_EQ(log.matching("this library is signed out until signed in again").size(), c.warned ? 1u : 0u);
  }
}

// With the mode variable unset the store would use the secret service, but none answers here. The
// save must then succeed with the token in the private file, log that no service was found, and
// keep the token itself out of the log.
TEST(SyncStore, NoSecretServiceKeepsTheTokenInTheFile) {
  testing::TempDir dir("sync-store");
  NoSessionBus bus(dir.path());
  ScopedEnv mode("BRISOLT_CREDENTIALS", std::nullopt);
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  // Lets through the program's own info lines and, from everything else, warnings and above, so
  // the message looked for below reaches the stream.
  base::set_log_filter("warn,brisolt=info");
  base::add_log_sink(sink);
  const Store store = store_in(dir);

  // Confirms the premise first: if a service did answer, the checks below would test something
  // else.
  EXPECT_FALSE(keychain::reachable());
  auto saved = store.save(kCreds);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(mode_of(store.path), 0600u);
  EXPECT_EQ(read_text(store.path), credentials_file_text(kCreds, true));
  // Loaded as file mode would, so the machine stays signed in across starts.
  EXPECT_EQ(store.load(), kCreds);
  ASSERT_TRUE(store.clear());
  EXPECT_FALSE(fs::exists(store.path));
  // Without a token in the file there is nothing to load.
  testing::write_file(store.path, credentials_file_text(kCreds, false));
  EXPECT_FALSE(store.load().has_value());
  // The sink holds a reference to the local stream, so it has to be taken off before the stream
  // goes out of scope.
  base::remove_log_sink(sink);

  const std::string text = log.str();
  EXPECT_NE(text.find("no secret service"), std::string::npos) << text;
  EXPECT_EQ(text.find(kCreds.device_token), std::string::npos) << text;
}

// Fails the Nth call of the write path, for N = 1 until a save runs clean.
TEST(SyncStore, SaveFaultLoop) {
  testing::TempDir dir("sync-store");
  NoSessionBus bus(dir.path());
  ScopedEnv mode("BRISOLT_CREDENTIALS", "file");
  const Store store = store_in(dir);
  const Credentials older{"https://old.example.com", "old@example.com", "old-token"};
  ASSERT_TRUE(store.save(older).has_value());
  const std::string old_text = read_text(store.path);
  const std::string new_text = credentials_file_text(kCreds, true);

  // True just to enter the loop. Each round clears it, and it stays false when the save makes
  // fewer than n of the wrapped calls.
  bool fired = true;
  for (int n = 1; fired; ++n) {
    SCOPED_TRACE(n);
    int calls = 0;
    fired = false;
    // Wraps one system call. The counter is captured by reference and so is shared by the four
    // wrappers, which makes n count calls across open, write, fsync and rename in the order they
    // happen. The real function is copied, since the parameter ends when this returns.
    auto fail = [&](auto real) {
      return [&, real](auto... args) {
        if (++calls == n) {
          fired = true;
          errno = EIO;
          // The cast gives -1 the wrapped call's own return type, so one wrapper fits calls that
          // return int and those that return ssize_t.
          return decltype(real(args...))(-1);
        }
        return real(args...);
      };
    };
    const auto& sys = base::FileOps::system();
    base::FileOps ops{fail(sys.open), fail(sys.write), fail(sys.fsync), fail(sys.rename)};
    auto saved = store.save(kCreds, ops);
    const std::string now = read_text(store.path);
    if (saved) {
      EXPECT_EQ(now, new_text);
    } else {
      EXPECT_TRUE(fired);
      EXPECT_EQ(now, old_text);
      EXPECT_FALSE(saved.error().message.empty());
    }
    // Holds after a failure too: a half-made temporary file must not stay beside the real one.
    EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"sync.json"});
    EXPECT_EQ(mode_of(store.path), 0600u);
    if (saved) {
      // Puts the old text back, so the next round's failure is again compared with the old
      // sign-in. This matters if a save succeeds although one of its calls was made to fail.
      ASSERT_TRUE(store.save(older).has_value());
    }
  }
}

// The pretty name wins, then the host name, then a fixed text. Blanks at both ends are trimmed
// first, and a name that is empty after that or isn't valid UTF-8 is passed over, so "St\xff"
// yields the host name instead of a mended string.
TEST(SyncStore, DeviceName) {
  struct Row {
    const char* name;
    std::optional<std::string> pretty;
    std::optional<std::string> host;
    std::string want;
  };
  const Row rows[] = {
      {"pretty name", "Ana's Studio\n", "studio", "Ana's Studio"},
      {"blanks around", " \t Kitchen iMac \n", "k", "Kitchen iMac"},
      {"pretty blank", " \n", "studio\n", "studio"},
      {"pretty empty", "", "studio", "studio"},
      {"pretty absent", std::nullopt, "studio", "studio"},
      {"pretty not UTF-8", "St\xff", "studio", "studio"},
      {"both blank", "\n", " ", "A computer"},
      {"neither", std::nullopt, std::nullopt, "A computer"},
      {"host not UTF-8", std::nullopt, "\xc3", "A computer"},
      {"UTF-8 kept", "Caf\xc3\xa9", std::nullopt, "Caf\xc3\xa9"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(device_name_from(r.pretty, r.host), r.want);
  }
  // The real machine's name can't be known here, so just what holds for any result is checked: it
  // isn't empty and has no blank at either end.
  const std::string here = device_name();
  EXPECT_FALSE(here.empty());
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(here.front())));
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(here.back())));
}

// ---- the secret service: each test runs again in a child with a private session bus and an
// unlocked keyring of its own ----------------------------------------------------------------

void run_under_keyring() {
  testing::TempDir dir("sync-keyring");
  for (const char* sub : {"home", "data", "config", "cache", "run"}) fs::create_directory(dir / sub);
  // The runtime folder is meant to be open to its owner alone, so it gets 0700 whatever the umask
  // was.
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  // Starts a private bus, and on it a shell that unlocks a keyring with a password from standard
  // input and then becomes the test through exec. The last "sh" is the shell's $0, so that the
  // test command appended after it arrives whole in "$@".
  const std::vector<std::string> wrap = {
      "dbus-run-session",
      "--",
      "sh",
      "-c",
      "printf %s brisolt-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$@\"",
      "sh"};
  // Home and the XDG folders point into the temporary folder, so the child's keyring is kept apart
  // from the user's. The mode variable is unset as well, because file mode in the caller's
  // environment would bypass the keyring.
  const int code = testing::rerun_current_test(wrap, {{"HOME", (dir / "home").string()},
                                                      {"XDG_DATA_HOME", (dir / "data").string()},
                                                      {"XDG_CONFIG_HOME", (dir / "config").string()},
                                                      {"XDG_CACHE_HOME", (dir / "cache").string()},
                                                      {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                                      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                                      {"DISPLAY", std::nullopt},
                                                      {"BRISOLT_CREDENTIALS", std::nullopt}});
  EXPECT_EQ(code, 0) << "the test failed under the private keyring (its output is above)";
}

// In the parent this reruns the test in a child and returns, so the rest of the body runs just in
// the child. Both that return and the one inside GTEST_SKIP must leave the test function itself,
// which is why this is a macro, used as the first statement of a test. It skips when a needed
// program is not installed.
#define RUN_UNDER_KEYRING()                                                                     \
  do {                                                                                          \
    if (!testing::in_child()) {                                                                 \
      for (const char* p : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})         \
        if (!testing::on_path(p)) GTEST_SKIP() << p << " is not installed (scripts/bootstrap)"; \
      run_under_keyring();                                                                      \
      return;                                                                                   \
    }                                                                                           \
  } while (0)

// What secret-tool (an independent client of the service) finds for an account.
std::optional<std::string> lookup(const std::string& account) {
  auto r = testing::run({"secret-tool", "lookup", "service", std::string(keychain::kService), "account", account});
  // A nonzero exit means that no item was found, though any other failure of the tool reads the
  // same way.
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

// Counts the "label = " lines in the output, one for each item found. Without --all the search
// would stop at the first, and a duplicate would go unseen.
size_t items(const std::string& account) {
  auto r =
      testing::run({"secret-tool", "search", "--all", "service", std::string(keychain::kService), "account", account});
  size_t n = 0;
  for (size_t at = r.out.find("label = "); at != std::string::npos; at = r.out.find("label = ", at + 1)) ++n;
  return n;
}

// With a service present the token goes there and the file keeps the rest, so loading needs both.
// The item is checked through secret-tool as well, because a load alone couldn't show where the
// token was kept.
TEST(SyncSecretStore, SaveLoadClear) {
  RUN_UNDER_KEYRING();
  testing::TempDir dir("sync-store");
  const Store store = store_in(dir);
  ASSERT_TRUE(keychain::reachable());

  auto saved = store.save(kCreds);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  // The token is in the secret store only; the file holds the server and the address.
  EXPECT_EQ(read_text(store.path), credentials_file_text(kCreds, false));
  EXPECT_EQ(mode_of(store.path), 0600u);
  EXPECT_EQ(lookup(store.account), kCreds.device_token);
  EXPECT_EQ(store.load(), kCreds);

  // File mode reads that file as not signed in.
  {
    ScopedEnv mode("BRISOLT_CREDENTIALS", "file");
    EXPECT_FALSE(store.load().has_value());
  }
  // Words other than exactly "file" keep the secret store.
  for (const char* word : {"FILE", " file", "file ", "files", ""}) {
    SCOPED_TRACE(word);
    // Includes the set but empty value, which must act like an unset one.
    ScopedEnv mode("BRISOLT_CREDENTIALS", word);
    EXPECT_EQ(store.load(), kCreds);
  }

  // A second save leaves one item with the second token.
  Credentials second = kCreds;
  second.device_token = "device-token-2";
  ASSERT_TRUE(store.save(second).has_value());
  // Saving again replaces the item for the account instead of adding one beside it.
  EXPECT_EQ(items(store.account), 1u);
  EXPECT_EQ(lookup(store.account), "device-token-2");
  EXPECT_EQ(store.load(), second);

  ASSERT_TRUE(store.clear());
  EXPECT_FALSE(fs::exists(store.path));
  EXPECT_EQ(lookup(store.account), std::nullopt);
  EXPECT_FALSE(store.load().has_value());
  ASSERT_TRUE(store.clear());
}

// A sign-in needs the file and a readable item of the store's own. The steps remove or spoil one
// piece at a time, and each must load as signed out; a new save afterwards brings the sign-in
// back.
TEST(SyncSecretStore, MissingOrBadPieces) {
  RUN_UNDER_KEYRING();
  testing::TempDir dir("sync-store");
  const Store store = store_in(dir);
  ASSERT_TRUE(store.save(kCreds).has_value());

  // The item deleted behind the store's back: a file alone is no sign-in.
  ASSERT_EQ(testing::run({"secret-tool", "clear", "service", std::string(keychain::kService), "account", store.account})
                .exit_code,
            0);
  EXPECT_FALSE(store.load().has_value());

  // An item without a file is no sign-in either.
  ASSERT_TRUE(keychain::set(keychain::kService, store.account, "device-token-3").has_value());
  // Removed by hand, since the store's own clear would take the item as well.
  fs::remove(store.path);
  EXPECT_FALSE(store.load().has_value());

  // An item whose bytes are not UTF-8 replaces the saved one.
  ASSERT_TRUE(store.save(kCreds).has_value());
  // Uses the same schema name and attributes as the keychain code, so storing replaces the saved
  // item. The count of 1 below confirms that no second item was made.
  const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = keychain::kSchema;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  // The length is 6 bytes, the middle one 0xff, which can't occur in UTF-8.
  SecretValue* bad = secret_value_new("to\xffken", 6, "application/octet-stream");
  GError* err = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "bad", bad, nullptr, &err,
                                                "service", std::string(keychain::kService).c_str(), "account",
                                                store.account.c_str(), nullptr))
      << (err ? err->message : "");
  secret_value_unref(bad);
  auto raw = keychain::find(keychain::kService, store.account);
  // The outer result tells whether the service could be asked, the inner one whether an item was
  // there. Both are checked before the bytes are read.
  ASSERT_TRUE(raw.has_value());
  ASSERT_TRUE(raw->has_value());
  // The raw bytes come back unchanged, so it is the load below, not the lookup, that turns them
  // down.
  EXPECT_EQ(**raw, "to\xffken");
  EXPECT_EQ(items(store.account), 1u);
  EXPECT_FALSE(store.load().has_value());

  // An item of another program with the same attributes is not ours.
  ASSERT_TRUE(keychain::remove(keychain::kService, store.account).has_value());
  ASSERT_EQ(
      testing::run({"sh", "-c", "printf %s foreign | secret-tool store --label=other service \"$0\" account \"$1\"",
                    std::string(keychain::kService), store.account})
          .exit_code,
      0);
  // secret-tool matches by attributes alone and sees the item, whereas the store also goes by its
  // schema and doesn't take it for its own.
  EXPECT_EQ(lookup(store.account), "foreign");
  EXPECT_FALSE(store.load().has_value());
  ASSERT_TRUE(store.save(kCreds).has_value());
  EXPECT_EQ(store.load(), kCreds);

  // The secret store's own operations on an absent item.
  const std::string absent = model::LibraryId::generate().to_string();
  auto none = keychain::find(keychain::kService, absent);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Removing what isn't there succeeds, which is what lets a clear be repeated.
  EXPECT_TRUE(keychain::remove(keychain::kService, absent).has_value());
}

// Follows one library from the secret service to file mode and back. The older item can outlive a
// save in file mode, so a token in the file has to win, and clearing has to remove both.
TEST(SyncSecretStore, MovingBetweenModes) {
  RUN_UNDER_KEYRING();
  testing::TempDir dir("sync-store");
  const Store store = store_in(dir);
  ASSERT_TRUE(store.save(kCreds).has_value());

  // A file-mode save leaves the earlier item alone; the file's newer token is the one loaded.
  Credentials newer = kCreds;
  newer.device_token = "device-token-file";
  {
    ScopedEnv mode("BRISOLT_CREDENTIALS", "file");
    ASSERT_TRUE(store.save(newer).has_value());
    EXPECT_EQ(read_text(store.path), credentials_file_text(newer, true));
    EXPECT_EQ(lookup(store.account), kCreds.device_token);
    EXPECT_EQ(store.load(), newer);
  }
  // The mode variable is unset again here, yet the file's token is the one returned and not the
  // older one still in the keyring.
  EXPECT_EQ(store.load(), newer);

  // Clearing in file mode also removes the leftover item.
  {
    ScopedEnv mode("BRISOLT_CREDENTIALS", "file");
    // If the item stayed, a token the user had signed out of would remain in the keyring.
    ASSERT_TRUE(store.clear());
  }
  EXPECT_FALSE(fs::exists(store.path));
  EXPECT_EQ(lookup(store.account), std::nullopt);

  // Back to the secret store: the file loses its token again.
  ASSERT_TRUE(store.save(kCreds).has_value());
  // The file is written anew without its token, so the copy in the keyring is the one left to
  // load.
  EXPECT_EQ(read_text(store.path), credentials_file_text(kCreds, false));
  EXPECT_EQ(store.load(), kCreds);
}

}  // namespace
}  // namespace brisolt::sync
