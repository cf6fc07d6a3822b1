/*
 * Keeps, finds and clears secrets through libsecret's blocking calls, and asks the session bus
 * whether a Secret Service can answer. The three item calls pass the same schema and the same two
 * attributes, so find and remove match what set stored. Their GErrors go through io_error, which
 * frees them; the bus helpers clear theirs and report plain false.
 */
#include "sync/keychain.h"

#include <libsecret/secret.h>

#include <memory>

namespace brisolt::sync::keychain {
namespace {

const SecretSchema* schema() {
  // Built once on first use and kept for the life of the program, so the pointer stays valid. The
  // zeroed attributes after the second end the list for libsecret.
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = kSchema;
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// Takes ownership of `raw` and copies its message before freeing it. A null error or one without a
// message gives `fallback`.
base::IoError io_error(GError* raw, std::string_view fallback) {
  std::unique_ptr<GError, ErrorFree> e(raw);
  return base::IoError{e && e->message ? std::string(e->message) : std::string(fallback), 0};
}

// False means the call itself failed within its 5000 ms limit, and `out` is left as it was; the
// bus's answer is in `out` only on true.
bool call_bool(GDBusConnection* bus, const char* method, GVariant* args, bool& out) {
  GError* err = nullptr;
  GVariant* r =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                  args, G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    g_clear_error(&err);
    return false;
  }
  // GLib writes a gboolean, which is an int, so the value goes through a local of that type and
  // not straight into the bool.
  gboolean b = FALSE;
  g_variant_get(r, "(b)", &b);
  g_variant_unref(r);
  out = b;
  return true;
}

bool activatable(GDBusConnection* bus, const char* name) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                            G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    g_clear_error(&err);
    return false;
  }
  GVariantIter* names = nullptr;
  g_variant_get(r, "(as)", &names);
  bool found = false;
  const gchar* n = nullptr;
  // "&s" borrows each name from the reply: nothing to free per name, but `r` must outlive the
  // loop.
  while (g_variant_iter_loop(names, "&s", &n))
    if (g_strcmp0(n, name) == 0) found = true;
  g_variant_iter_free(names);
  g_variant_unref(r);
  return found;
}

}  // namespace

bool reachable() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  // The photo library must not end with the session bus, as GLib's shared connection would.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  constexpr const char* kName = "org.freedesktop.secrets";
  bool owned = false;
  // A running service settles it; the longer list of activatable names is fetched only when no
  // owner was found.
  const bool ok = call_bool(bus, "NameHasOwner", g_variant_new("(s)", kName), owned) && owned;
  const bool out = ok || activatable(bus, kName);
  g_object_unref(bus);
  return out;
}

std::expected<void, base::IoError> set(std::string_view service, std::string_view account, std::string_view secret) {
  // The C calls need null-terminated text, which a string_view does not promise.
  const std::string svc(service), acct(account);
  const std::string label = "Brisolt sign-in (" + acct + ")";
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* err = nullptr;
  const gboolean ok =
      secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &err,
                                        "service", svc.c_str(), "account", acct.c_str(), nullptr);
  secret_value_unref(value);
  if (!ok) return std::unexpected(io_error(err, "the secret service refused to keep the item"));
  return {};
}

std::expected<std::optional<std::string>, base::IoError> find(std::string_view service, std::string_view account) {
  const std::string svc(service), acct(account);
  GError* err = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", svc.c_str(), "account",
                                                          acct.c_str(), nullptr);
  // A null value alone can't tell a missing item from a failed lookup, so the error is tested
  // first.
  if (err) {
    if (value) secret_value_unref(value);
    return std::unexpected(io_error(err, "can't read the secret service's item"));
  }
  if (!value) return std::optional<std::string>();
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  // Copied with its length before the unref frees the bytes, so zero bytes inside the secret
  // survive.
  std::string out(bytes ? bytes : "", bytes ? len : 0);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(out));
}

std::expected<void, base::IoError> remove(std::string_view service, std::string_view account) {
  const std::string svc(service), acct(account);
  GError* err = nullptr;
  // The returned flag is also false when nothing matched, so only `err` counts as failure.
  secret_password_clear_sync(schema(), nullptr, &err, "service", svc.c_str(), "account", acct.c_str(), nullptr);
  if (err) return std::unexpected(io_error(err, "can't remove the secret service's item"));
  return {};
}

}  // namespace brisolt::sync::keychain
