#include "sync/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

namespace brisolt::sync {
namespace {

std::atomic<bool> g_plain_http_allowed{false};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (iequal(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Refuses a URL that would carry secrets in clear to another machine.
std::optional<Error> check_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Error::network("can't parse a URL: out of memory");
  std::optional<Error> out;
  char* scheme = nullptr;
  char* host = nullptr;
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    out = Error::network(fmt::format("bad server address {:?}: {}", url, curl_url_strerror(rc)));
  } else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && iequal(scheme, "http") &&
             !g_plain_http_allowed.load()) {
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || !loopback_host(host))
      out = Error::network(
          fmt::format("plain http to {} would send the account's secrets in clear; use an https server address",
                      host ? host : "that server"));
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

struct Receiving {
  Reply reply;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Receiving*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // Each new status line (after an interim 1xx reply too) starts a fresh head.
    r->reply.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  r->reply.headers.push_back(
      Header{lower(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Receiving*>(user);
  r->reply.body.append(data, size * count);
  return size * count;
}

}  // namespace

const std::string* Reply::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequal(h.name, name)) return &h.value;
  return nullptr;
}

Result<std::string> Reply::text() && {
  if (body_error) return std::unexpected(Error::network(*body_error));
  return std::move(body);
}

Result<std::string> Reply::text() const& {
  if (body_error) return std::unexpected(Error::network(*body_error));
  return body;
}

struct Http::Handle {
  CURL* curl = nullptr;
  HttpBuilder config;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpBuilder http_builder() {
  HttpBuilder b;
  b.headers.push_back(Header{std::string(kBuildHeader), std::string(kBuildNumber)});
  return b;
}

Result<Http> HttpBuilder::build() const {
  global_init();
  auto h = std::make_unique<Http::Handle>();
  h->curl = curl_easy_init();
  if (h->curl == nullptr) return std::unexpected(Error::network("can't create an HTTP client"));
  h->config = *this;
  return Http(std::move(h));
}

Http::Http(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
Http::~Http() = default;
Http::Http(Http&&) noexcept = default;
Http& Http::operator=(Http&&) noexcept = default;

Result<Reply> Http::send(const Request& request) {
  if (auto refused = check_url(request.url)) return std::unexpected(std::move(*refused));
  CURL* c = h_->curl;
  // Forget the previous request's options; the connection cache stays.
  curl_easy_reset(c);

  SList headers;
  bool has_type = false;
  bool ok = true;
  auto add = [&](const Header& h) {
    if (h.name.empty() || has_line_break(h.name) || h.name.find(':') != std::string::npos || has_line_break(h.value))
      return false;
    if (iequal(h.name, "content-type")) has_type = true;
    return headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  };
  for (const auto& h : h_->config.headers) ok = ok && add(h);
  for (const auto& h : request.headers) ok = ok && add(h);
  if (!ok) return std::unexpected(Error::network("refusing a request header that is empty or holds a line break"));
  // No "Expect: 100-continue" pause before large bodies, and no form content type by default.
  ok = ok && headers.add("Expect:");
  if (request.body && !has_type) ok = ok && headers.add("Content-Type:");
  if (!ok) return std::unexpected(Error::network("can't build request headers: out of memory"));

  char errbuf[CURL_ERROR_SIZE] = {};
  Receiving rx;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (h_->config.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(h_->config.connect_timeout.count()));
  if (h_->config.timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(h_->config.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &rx);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &rx);

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD" && !request.body) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    }
    if (request.method != "POST" || !request.body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  auto message = [&] {
    return errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(rc), errbuf) : std::string(curl_easy_strerror(rc));
  };
  if (status <= 0 || status > 999) return std::unexpected(Error::network(rc == CURLE_OK ? "no reply" : message()));
  rx.reply.status = static_cast<uint16_t>(status);
  if (rc != CURLE_OK) rx.reply.body_error = message();
  return std::move(rx.reply);
}

void allow_plain_http_for_tests(bool allow) { g_plain_http_allowed.store(allow); }

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

Request json_request(std::string method, std::string url, std::optional<std::string_view> token,
                     const json::Value* body) {
  Request r{std::move(method), std::move(url), {}, std::nullopt};
  if (token) r.headers.push_back(Header{"authorization", bearer(*token)});
  if (body) {
    std::string text;
    json::write_sorted(text, *body);
    r.headers.push_back(Header{"content-type", "application/json"});
    r.body = std::move(text);
  }
  return r;
}

std::string_view trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace brisolt::sync
