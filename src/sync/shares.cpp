/*
 * Turns calls on shared albums into JSON requests on a session and reads the replies back into
 * records. Each request function builds a path, and a body where one is needed, makes one session
 * call and passes a failed call's error on unchanged. The record readers work by position: a key
 * table fixes the order of the fields, and list uses them for each share and the invitations
 * inside it. Building a manifest and publishing it are separate steps, joined only by the text
 * that passes between them.
 */
#include "sync/shares.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "sync/auth.h"
#include "sync/internal/record.h"
#include "sync/media.h"

namespace brisolt::sync::shares {
namespace {

using internal::fields_of;
using internal::in_field;
using internal::Read;
using internal::read_field;
using internal::read_opt_field;

// Reads all or nothing: the first bad element fails the whole array, and with it the share that
// holds it.
Read<std::vector<Invite>> read_invites(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<Invite> out;
  for (const auto& e : v.as_array()) {
    auto item = read_invite(e);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

json::Value object(std::vector<json::Member> members) { return json::Value(json::Object(std::move(members))); }

// No end is written as an explicit null rather than left out, so the body always states the
// setting. That is how update clears an earlier end.
json::Value expires_value(std::optional<int64_t> expires) {
  return expires ? json::Value(*expires) : json::Value(nullptr);
}

// Encodes the id as one segment, so an id such as "a/b" gives /v1/shares/a%2Fb and can't reach
// another route.
std::string share_path(std::string_view share) { return "/v1/shares/" + path_segment(share); }

}  // namespace

Read<Invite> read_invite(const json::Value& v) {
  // The order matters: it is the order of the array form, and the reads below pick each value by
  // the same index. A new key needs its place here and a matching read.
  static constexpr std::string_view kKeys[] = {"token", "email", "url", "created", "opened", "last_seen"};
  // These must be the keys read with read_opt_field below; a key in only one of the two places
  // would be treated as required by one step and optional by the other.
  static constexpr std::string_view kOptional[] = {"opened", "last_seen"};
  auto f = fields_of(v, "Invite", kKeys, kOptional);
  if (!f) return std::unexpected(std::move(f.error()));
  Invite out;
  json::Error err;
  // The chain stops at the first field that fails, so err describes that one, and the half-filled
  // record is dropped.
  if (!read_field(kKeys[0], (*f)[0], json::read_string, out.token, err) ||
      !read_field(kKeys[1], (*f)[1], json::read_string, out.email, err) ||
      !read_field(kKeys[2], (*f)[2], json::read_string, out.url, err) ||
      !read_field(kKeys[3], (*f)[3], json::read_i64, out.created, err) ||
      !read_opt_field(kKeys[4], (*f)[4], json::read_i64, out.opened, err) ||
      !read_opt_field(kKeys[5], (*f)[5], json::read_i64, out.last_seen, err))
    return std::unexpected(std::move(err));
  return out;
}

Read<Share> read_share(const json::Value& v) {
  // As for an invitation, the position ties a key to its value: "invites" is index 9 here and in
  // the last read below.
  static constexpr std::string_view kKeys[] = {"id",      "collection",      "title", "from_name",     "expires",
                                               "expired", "allow_originals", "link",  "manifest_hash", "invites"};
  static constexpr std::string_view kOptional[] = {"expires", "link", "manifest_hash"};
  auto f = fields_of(v, "Share", kKeys, kOptional);
  if (!f) return std::unexpected(std::move(f.error()));
  Share out;
  json::Error err;
  // Reads in table order and stops at the first failure. The last step hands the nested array to
  // read_invites, so one bad invitation refuses the share.
  if (!read_field(kKeys[0], (*f)[0], json::read_string, out.id, err) ||
      !read_field(kKeys[1], (*f)[1], json::read_string, out.collection, err) ||
      !read_field(kKeys[2], (*f)[2], json::read_string, out.title, err) ||
      !read_field(kKeys[3], (*f)[3], json::read_string, out.from_name, err) ||
      !read_opt_field(kKeys[4], (*f)[4], json::read_i64, out.expires, err) ||
      !read_field(kKeys[5], (*f)[5], json::read_bool, out.expired, err) ||
      !read_field(kKeys[6], (*f)[6], json::read_bool, out.allow_originals, err) ||
      !read_opt_field(kKeys[7], (*f)[7], json::read_string, out.link, err) ||
      !read_opt_field(kKeys[8], (*f)[8], json::read_string, out.manifest_hash, err) ||
      !read_field(kKeys[9], (*f)[9], read_invites, out.invites, err))
    return std::unexpected(std::move(err));
  return out;
}

// Needs a text "id" in the reply, since the other calls name the share by it. The bad-reply error
// comes after the server has answered, so it does not mean that the request was never made.
Result<std::string> create(Session& session, std::string_view library, std::string_view album, std::string_view title,
                           std::string_view from_name, std::optional<int64_t> expires, bool allow_originals) {
  const json::Value body = object({
      {"allow_originals", json::Value(allow_originals)},
      {"collection", json::Value(album)},
      {"expires", expires_value(expires)},
      {"from_name", json::Value(from_name)},
      {"library", json::Value(library)},
      {"title", json::Value(title)},
  });
  auto reply = session.call("POST", "/v1/shares", &body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const json::Value* id = reply->find("id");
  if (!id || !id->is_string()) return std::unexpected(Error::bad_reply("no share id"));
  return id->as_string();
}

Result<void> update(Session& session, std::string_view share, std::string_view title, std::string_view from_name,
                    std::optional<int64_t> expires, bool allow_originals) {
  // Library and collection are not in this body; only create sends them. All four settings go each
  // time, so a caller changing one must pass the present values of the others.
  const json::Value body = object({
      {"allow_originals", json::Value(allow_originals)},
      {"expires", expires_value(expires)},
      {"from_name", json::Value(from_name)},
      {"title", json::Value(title)},
  });
  auto reply = session.call("PATCH", share_path(share), &body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// One request carries all the addresses. The result can be shorter than the input: with two
// addresses given and one listed under "sent", one comes back, so callers should compare rather
// than assume.
Result<std::vector<std::string>> invite(Session& session, std::string_view share, std::span<const std::string> emails,
                                        std::string_view note) {
  json::Array list;
  for (const auto& e : emails) list.emplace_back(e);
  const json::Value body = object({{"emails", json::Value(std::move(list))}, {"note", json::Value(note)}});
  auto reply = session.call("POST", share_path(share) + "/invites", &body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::vector<std::string> sent;
  const json::Value* list_sent = reply->find("sent");
  // A reply without a "sent" array counts as nobody reported, not as an error, because the request
  // itself succeeded.
  if (!list_sent || !list_sent->is_array()) return sent;
  for (const auto& e : list_sent->as_array()) {
    const json::Value* email = e.find("email");
    if (email && email->is_string()) sent.push_back(email->as_string());
  }
  return sent;
}

// Uses PUT on the share's link path, the same path remove_password_link deletes. A reply without a
// text "url" is an error, as there would be no link to hand back.
Result<std::string> set_password(Session& session, std::string_view share, std::string_view password) {
  const json::Value body = object({{"password", json::Value(password)}});
  auto reply = session.call("PUT", share_path(share) + "/link", &body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const json::Value* url = reply->find("url");
  if (!url || !url->is_string()) return std::unexpected(Error::bad_reply("no link"));
  return url->as_string();
}

// Share and token are encoded separately, so neither can add a segment to the path.
Result<void> remove_invite(Session& session, std::string_view share, std::string_view token) {
  auto reply = session.call("DELETE", share_path(share) + "/invites/" + path_segment(token));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// Deletes only the link below the share; stop deletes the share's own path.
Result<void> remove_password_link(Session& session, std::string_view share) {
  auto reply = session.call("DELETE", share_path(share) + "/link");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

Result<std::vector<Share>> list(Session& session, std::string_view library) {
  auto reply = session.call("GET", "/v1/shares?library=" + path_segment(library));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Checked from the outside in (an object, then the key, then an array), so the error names the
  // exact mismatch.
  if (!reply->is_object()) return std::unexpected(Error::bad_reply(json::invalid_type(*reply, "a map").to_string()));
  const json::Value* shares = reply->find("shares");
  if (!shares) return std::unexpected(Error::bad_reply(json::missing_field("shares").to_string()));
  if (!shares->is_array())
    return std::unexpected(Error::bad_reply(in_field("shares", json::invalid_type(*shares, "a sequence")).to_string()));
  std::vector<Share> out;
  out.reserve(shares->as_array().size());
  for (const auto& e : shares->as_array()) {
    auto s = read_share(e);
    // One unreadable share fails the whole list, so a caller never takes a shortened list for the
    // full one. The error is placed under "shares" to show where it arose.
    if (!s) return std::unexpected(Error::bad_reply(in_field("shares", std::move(s.error())).to_string()));
    out.push_back(std::move(*s));
  }
  return out;
}

Result<void> stop(Session& session, std::string_view share) {
  auto reply = session.call("DELETE", share_path(share));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

Result<void> publish(Session& session, std::string_view share, std::string_view manifest) {
  auto doc = json::parse(manifest);
  // The same error kind as for a malformed server reply, though here the text came from the caller
  // and nothing has been sent.
  if (!doc) return std::unexpected(Error::bad_reply(doc.error().to_string()));
  // Sends the parsed value rather than the caller's text.
  auto reply = session.call("PUT", share_path(share) + "/manifest", &*doc);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// Builds the text that publish takes. One photo with k "ab", w 4 and h 3 gives
// {"photos":[{"h":3,"k":"ab","w":4}],"v":1}.
std::string manifest_json(std::span<const Photo> photos) {
  // A damaged catalog can hold names that are not UTF-8: written raw they would make a text that
  // publish (and the server) refuses, and the share would never publish again.
  auto text = [](const std::string& s) { return json::Value(base::lossy_utf8(s)); };
  json::Array list;
  list.reserve(photos.size());
  for (const Photo& p : photos) {
    json::Object o;
    o.push_back(json::Member{"k", text(p.k)});
    // Fields without a value are left out altogether, not written as null; only k is in every
    // entry.
    if (p.w) o.push_back(json::Member{"w", json::Value(uint64_t{*p.w})});
    if (p.h) o.push_back(json::Member{"h", json::Value(uint64_t{*p.h})});
    if (p.t) o.push_back(json::Member{"t", text(*p.t)});
    if (p.o) o.push_back(json::Member{"o", text(*p.o)});
    if (p.n) o.push_back(json::Member{"n", text(*p.n)});
    list.emplace_back(std::move(o));
  }
  const json::Value doc = object({{"photos", json::Value(std::move(list))}, {"v", json::Value(uint64_t{1})}});
  std::string out;
  // Sorting happens here, so the order in which members were pushed above has no effect, and equal
  // photos in equal order give equal text.
  json::write_sorted(out, doc);
  return out;
}

}  // namespace brisolt::sync::shares
