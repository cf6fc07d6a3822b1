/*
 * Runs HTTP requests over libcurl, either as one whole reply or as a body read while it arrives.
 * Both ways go through setup(), which vets the URL and headers before it sets curl's options, and
 * both drive curl's multi interface in short steps so that a Watch can end a transfer between
 * them. Http::send() loops until the transfer is over and reuses one handle pair, while
 * HttpBuilder::open() pumps a new State until the head is in and Download::read() pumps it further
 * on demand. Curl's callbacks write through raw pointers into Receiving or State, so these must
 * stay in place while a transfer is attached.
 */
#include "sync/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/thread.h"

namespace brisolt::sync {
namespace {

std::atomic<bool> g_plain_http_allowed{false};

constexpr long kUploadBuffer = 512 * 1024;

// Threads that arrive together wait here until curl's process-wide setup is done, because no
// handle may be made before it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower() on a negative char is undefined, and bytes above 127 are negative
  // where char is signed.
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
  // Line ends go too, because curl hands over each header line with its CR LF still attached.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool loopback_host(std::string host) {
  // Curl gives an IPv6 host in its URL brackets, as in "[::1]", which inet_pton() would not
  // accept.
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
    // The failed lookup is tested first, so loopback_host() never builds a string from a null
    // host.
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || !loopback_host(host))
      out = Error::network(
          fmt::format("plain http to {} would send the account's secrets in clear; use an https server address",
                      host ? host : "that server"));
  }
  // Freeing null is fine in curl, so the paths that never fetched the scheme or host can share
  // this cleanup.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

bool has_line_break(std::string_view s) {
  // The length of 3 is given so that the zero byte is searched for as well. Header lines reach
  // curl as C strings, and a zero byte would cut one short.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    // On failure curl leaves the old list as it was, so `list` is kept and the destructor still
    // frees it.
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// What the callbacks of one transfer fill. `over` tells a body stopped at the limit from other
// write errors, which curl reports with the same code.
struct Receiving {
  Reply reply;
  size_t limit = kJsonReplyLimit;
  bool over = false;
};

std::string too_large_text(size_t limit) { return fmt::format("the reply is larger than {} bytes", limit); }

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
  // The blank line that ends a head has no colon and is passed over here. The full count is
  // returned even for a skipped line, since any other count makes curl fail the transfer.
  // "Content-Type: text/plain" is stored as "content-type" and "text/plain".
  if (colon == std::string_view::npos || colon == 0) return n;
  r->reply.headers.push_back(
      Header{lower(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

size_t on_read(char* data, size_t size, size_t count, void* user) {
  auto* stream = static_cast<const BodyStream*>(user);
  auto n = stream->read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(data), size * count));
  // A count of 0 tells curl that the body has ended, so a reader that fails must give none, which
  // aborts the request.
  return n ? *n : CURL_READFUNC_ABORT;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* stream = static_cast<const BodyStream*>(user);
  // Only a return to the first byte can be served. For anything else curl is told that seeking is
  // impossible, whereas a rewind that was tried and failed ends the transfer.
  if (origin != SEEK_SET || offset != 0 || !stream->rewind) return CURL_SEEKFUNC_CANTSEEK;
  return stream->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Receiving*>(user);
  const size_t n = size * count;
  // Written as a subtraction so that the sum can't overflow; the body never grows past the limit,
  // so the difference can't wrap either. With a limit of 100 and 90 bytes held, a piece of 10 fits
  // and one of 11 is refused.
  if (n > r->limit - r->reply.body.size()) {
    // Any count short of n makes curl end the transfer with a write error.
    r->over = true;
    return 0;
  }
  r->reply.body.append(data, n);
  return n;
}

// Bytes moved either way so far: head, body sent, body received.
uint64_t moved(CURL* c) {
  curl_off_t up = 0, down = 0;
  long head = 0;
  curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl_easy_getinfo(c, CURLINFO_HEADER_SIZE, &head);
  // Negative values become 0 before the cast, which would otherwise turn them into huge counts.
  return static_cast<uint64_t>(std::max<curl_off_t>(up, 0)) + static_cast<uint64_t>(std::max<curl_off_t>(down, 0)) +
         static_cast<uint64_t>(std::max<long>(head, 0));
}

long long whole_seconds(std::chrono::milliseconds d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The limits of one transfer besides the network's own: the stop flags, the whole-request
// timeout and the low-speed floor, all on the client's clock.
struct Watch {
  const std::atomic<bool>* stop = nullptr;
  std::chrono::milliseconds timeout{0};
  LowSpeed low_speed;
  base::Steady clock = base::Steady::system();
  base::SteadyTime started{};
  base::SteadyTime window_start{};
  uint64_t window_bytes = 0;

  Watch(const HttpBuilder& config, std::optional<std::chrono::milliseconds> request_timeout)
      : stop(config.stop.get()),
        timeout(request_timeout.value_or(config.timeout)),
        low_speed(config.low_speed),
        clock(config.clock),
        started(clock.now()),
        window_start(started) {}

  // Either flag is enough: the client's own, which may be absent, or the one for the whole
  // process.
  bool stopped() const { return (stop && stop->load()) || base::process_threads().stopping().load(); }

  // None while the transfer may go on; else why it ends.
  std::optional<Error> check(uint64_t bytes) {
    if (stopped()) return Error::network("stopped");
    const base::SteadyTime now = clock.now();
    // The time runs from the construction of the Watch and is not restarted by progress, so a
    // steady but long transfer is ended too.
    if (timeout.count() > 0 && now - started >= timeout)
      return Error::network(fmt::format("no whole reply within {} s; gave up", whole_seconds(timeout)));
    if (low_speed.bytes_per_second > 0 && low_speed.window.count() > 0 && now - window_start >= low_speed.window) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start).count();
      // The floor is scaled to the time that really passed, because a look may come later than the
      // window's end. At 1000 bytes a second and a 10 s window, a look after 10,050 ms asks for
      // 10,050 bytes.
      const uint64_t floor = low_speed.bytes_per_second * static_cast<uint64_t>(ms) / 1000;
      if (bytes - window_bytes < floor)
        return Error::network(fmt::format("slower than {} bytes a second for {} s; gave up", low_speed.bytes_per_second,
                                          whole_seconds(low_speed.window)));
      // The next window starts at this look and counts only bytes moved after it, so an early
      // burst can't make up for a later trickle.
      window_start = now;
      window_bytes = bytes;
    }
    return std::nullopt;
  }
};

}  // namespace

const std::string* Reply::header(std::string_view name) const {
  // The pointer goes into `headers`, so it is valid only while the reply lives and its headers are
  // not changed.
  for (const auto& h : headers)
    if (iequal(h.name, name)) return &h.value;
  return nullptr;
}

Result<std::string> Reply::text() && {
  // A body that was cut short is never handed out as text, even though part of it may be in
  // `body`.
  if (body_error) return std::unexpected(Error::network(*body_error));
  return std::move(body);
}

Result<std::string> Reply::text() const& {
  if (body_error) return std::unexpected(Error::network(*body_error));
  return body;
}

struct Http::Handle {
  CURLM* multi = nullptr;  // holds the connections between requests
  CURL* curl = nullptr;
  HttpBuilder config;
  // The easy handle goes first, since the multi handle holds the connections it used. Either may
  // be null when build() failed halfway.
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
    if (multi) curl_multi_cleanup(multi);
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
  h->multi = curl_multi_init();
  if (h->curl == nullptr || h->multi == nullptr) return std::unexpected(Error::network("can't create an HTTP client"));
  // A copy, so later changes to the builder don't reach this client; the stop flag itself stays
  // shared.
  h->config = *this;
  return Http(std::move(h));
}

Http::Http(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
Http::~Http() = default;
Http::Http(Http&&) noexcept = default;
Http& Http::operator=(Http&&) noexcept = default;

namespace {

// Sets every option of one request on a reset handle except where the reply goes. None, or the
// refusal of a URL or header.
std::optional<Error> setup(CURL* c, const HttpBuilder& config, const Request& request, SList& headers, char* errbuf) {
  if (auto refused = check_url(request.url)) return refused;
  bool has_type = false;
  bool ok = true;
  auto add = [&](const Header& h) {
    // A colon in the name would move the point where the name ends, and a line break would start
    // another header.
    if (h.name.empty() || has_line_break(h.name) || h.name.find(':') != std::string::npos || has_line_break(h.value))
      return false;
    if (iequal(h.name, "content-type")) has_type = true;
    // Curl takes "name:" with nothing after it as an order to leave that header out. The form
    // "name;" is its way to send the header with an empty value.
    return headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  };
  for (const auto& h : config.headers) ok = ok && add(h);
  for (const auto& h : request.headers) ok = ok && add(h);
  if (!ok) return Error::network("refusing a request header that is empty or holds a line break");
  // No "Expect: 100-continue" pause before large bodies, and no form content type by default.
  ok = ok && headers.add("Expect:");
  if ((request.body || request.stream) && !has_type) ok = ok && headers.add("Content-Type:");
  if (!ok) return Error::network("can't build request headers: out of memory");

  // Curl keeps the pointers to the error buffer, the header list, the body bytes and the stream
  // without copying what they point to. The caller must keep all of them alive until the handle is
  // detached or reset.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // check_url() only looks closer at http, so this is what keeps schemes such as file from being
  // used.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which is not sound in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 asks that the certificate also match the host name, not just that it be valid.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (config.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
  // The whole-request timeout and the low-speed floor are kept by the transfer loops, on the
  // client's clock, beside its stop flags.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);

  // Tested before the body, so a stream wins when both are set. Upload mode sends PUT by itself,
  // and other methods replace only the word in the request line.
  if (request.stream) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.stream->length));
    // Larger pieces than the default 64 KiB: fewer callbacks and sends for an original.
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &*request.stream);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &*request.stream);
    if (request.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET" && !request.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD" && !request.body) {
    // Naming HEAD as a custom method instead would leave curl waiting for a body that such replies
    // don't have.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body) {
      // The size is given because the body may hold zero bytes, at which curl would otherwise stop
      // measuring.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    }
    // Setting the post fields already makes the request a POST. Other methods, and a POST without
    // a body, need their name set here.
    if (request.method != "POST" || !request.body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return std::nullopt;
}

std::string curl_message(CURLcode rc, const char* errbuf) {
  // The buffer holds the more exact reason but is not filled for every error, so the general text
  // stands in when it is empty.
  return errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(rc), errbuf) : std::string(curl_easy_strerror(rc));
}

}  // namespace

Result<Reply> Http::send(const Request& request) {
  CURL* c = h_->curl;
  // Forget the previous request's options; the connection cache stays.
  curl_easy_reset(c);
  SList headers;
  char errbuf[CURL_ERROR_SIZE] = {};
  if (auto refused = setup(c, h_->config, request, headers, errbuf)) return std::unexpected(std::move(*refused));
  Receiving rx;
  rx.limit = request.reply_limit;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &rx);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &rx);

  // The multi interface so that the loop can look at the stop flags and timers while it waits.
  CURLM* m = h_->multi;
  if (CURLMcode mc = curl_multi_add_handle(m, c); mc != CURLM_OK)
    return std::unexpected(Error::network(curl_multi_strerror(mc)));
  Watch watch(h_->config, request.timeout);
  CURLcode rc = CURLE_OK;
  std::optional<Error> cut;
  for (bool done = false; !done;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    int left = 0;
    // Finished transfers are collected before the Watch is asked, so a reply completed in this
    // step is not thrown away because its time ran out in the same step.
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
        done = true;
        rc = msg->data.result;
      }
    if (done) break;
    if (mc == CURLM_OK) {
      if ((cut = watch.check(moved(c)))) break;
      // Returns early when the network has something; the 50 ms bound is what gets the stop flags
      // and timers looked at on a silent connection.
      mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(kTransferStep.count()), nullptr);
    }
    if (mc != CURLM_OK) {
      cut = Error::network(curl_multi_strerror(mc));
      break;
    }
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle outlives this call but `rx`, `headers` and `errbuf` don't, so it must be detached
  // before they go. The connection stays with the multi handle for the next request.
  curl_multi_remove_handle(m, c);
  // Once a status has come in, a timeout or a slow transfer still gives a reply, for example a 200
  // with `body_error` set. A stop is always an error, whatever has arrived.
  if (cut && (status <= 0 || status > 999 || cut->message == "stopped")) return std::unexpected(std::move(*cut));
  if (status <= 0 || status > 999)
    return std::unexpected(Error::network(rc == CURLE_OK ? "no reply" : curl_message(rc, errbuf)));
  rx.reply.status = static_cast<uint16_t>(status);
  if (cut) {
    rx.reply.body_error = cut->message;
  } else if (rx.over) {
    rx.reply.body_error = too_large_text(rx.limit);
    // The swap gives the memory back, which clear() need not do; up to `limit` bytes may be held
    // here.
    std::string().swap(rx.reply.body);
  } else if (rc != CURLE_OK) {
    rx.reply.body_error = curl_message(rc, errbuf);
  }
  return std::move(rx.reply);
}

// ---- Download -------------------------------------------------------------------------------

struct Download::State {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  SList headers;
  Request request;  // kept alive: curl reads the URL and body from it
  char errbuf[CURL_ERROR_SIZE] = {};
  // Only the status and headers are used here. The body goes to `pending`, so the limit in it
  // plays no part.
  Receiving rx;
  bool head_done = false;
  std::string pending;  // body bytes received and not yet read
  size_t taken = 0;     // of `pending`
  // Set when on_data() refuses a piece and cleared by read() once the unread bytes are gone.
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  uint64_t activity = 0;  // bumped by every byte of head or body
  // The value of `activity` at the last pump; a difference means something arrived and restarts
  // the stall timer at `last`.
  uint64_t seen = 0;
  Stall stall;
  base::SteadyTime last{};
  std::optional<Watch> watch;
  std::shared_ptr<const std::atomic<bool>> stop;  // kept alive for `watch`

  ~State() {
    // The transfer is detached before its handle is freed, and the multi handle goes last. The
    // buffers curl points to are members, so they are still alive here.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }

  static size_t on_head(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    const size_t n = size * count;
    ++s->activity;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      s->rx.reply.headers.clear();
      const auto sp = line.find(' ');
      unsigned code = 0;
      if (sp != std::string_view::npos) {
        // "HTTP/1.1 200 OK" and "HTTP/2 200" both give 200. Without digits the code stays 0, which
        // open() refuses.
        auto digits = line.substr(sp + 1, 3);
        std::from_chars(digits.data(), digits.data() + digits.size(), code);
      }
      s->rx.reply.status = static_cast<uint16_t>(code);
      return n;
    }
    if (trim_ows(line).empty()) {
      // The end of a head; an interim 1xx head is followed by the real one.
      if (s->rx.reply.status >= 200) s->head_done = true;
      return n;
    }
    return on_header(data, size, count, &s->rx);
  }

  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    // Tested before the piece is added, so a piece is taken whole or not at all. Curl keeps a
    // refused piece and delivers it again when the transfer resumes.
    if (s->pending.size() - s->taken >= kDownloadBuffer) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // The space is reused only when everything in it was read, because `taken` is an offset from
    // its start.
    if (s->taken == s->pending.size()) {
      s->pending.clear();
      s->taken = 0;
    }
    ++s->activity;
    s->head_done = true;
    s->pending.append(data, size * count);
    return size * count;
  }

  // Moves the transfer on by one step, waiting up to 50 ms for the network.
  std::optional<Error> pump() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Error::network(curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left))
      if (m->msg == CURLMSG_DONE) {
        finished = true;
        result = m->data.result;
      }
    const base::SteadyTime now = stall.clock.now();
    // Looked at after curl has run, so bytes that arrived in this step restart the stall timer
    // before it is compared with the limit.
    if (activity != seen) {
      seen = activity;
      last = now;
    } else if (!finished && stall.limit.count() > 0 && now - last >= stall.limit) {
      return Error::network(fmt::format("no data for {} s; gave up",
                                        std::chrono::duration_cast<std::chrono::seconds>(stall.limit).count()));
    }
    if (!finished)
      if (auto cut = watch->check(moved(easy))) return cut;
    // No waiting when the caller already has bytes or an end to handle.
    if (finished || (pending.size() > taken)) return std::nullopt;
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(kTransferStep.count()), nullptr);
    if (mc != CURLM_OK) return Error::network(curl_multi_strerror(mc));
    return std::nullopt;
  }
};

Download::Download(std::unique_ptr<State> s) : s_(std::move(s)) {}
Download::~Download() = default;
Download::Download(Download&&) noexcept = default;
Download& Download::operator=(Download&&) noexcept = default;

uint16_t Download::status() const { return s_->rx.reply.status; }

const std::string* Download::header(std::string_view name) const { return s_->rx.reply.header(name); }

Result<size_t> Download::read(std::span<uint8_t> buf) {
  State& s = *s_;
  // Even while bytes are at hand: a stop ends a fast transfer too.
  if (s.watch->stopped()) return std::unexpected(Error::network("stopped"));
  for (;;) {
    if (s.pending.size() > s.taken) {
      // An empty `buf` would give 0, the same as the end of the body, so the caller must offer
      // room for at least one byte.
      const size_t n = std::min(buf.size(), s.pending.size() - s.taken);
      std::memcpy(buf.data(), s.pending.data() + s.taken, n);
      s.taken += n;
      if (s.taken == s.pending.size() && s.paused) {
        // Cleared before the call, because curl may run on_data() from inside it and that may
        // pause again. The bytes for this read are already copied out by then, so `pending` may be
        // refilled.
        s.paused = false;
        curl_easy_pause(s.easy, CURLPAUSE_CONT);
      }
      return n;
    }
    // Reached only when no bytes are left, so whatever arrived before a failure is handed out
    // first and the error comes after it.
    if (s.finished) {
      if (s.result != CURLE_OK) return std::unexpected(Error::network(curl_message(s.result, s.errbuf)));
      return 0;
    }
    if (auto e = s.pump()) return std::unexpected(std::move(*e));
  }
}

Reply Download::into_reply(size_t limit) && {
  Reply out;
  out.status = status();
  out.headers = s_->rx.reply.headers;
  std::array<uint8_t, 16384> buf;
  for (;;) {
    auto n = read(buf);
    if (!n) {
      out.body_error = n.error().message;
      break;
    }
    if (*n == 0) break;
    // The piece that would pass the limit is dropped and the earlier ones stay. With a limit of
    // 20,000, a full first piece of 16,384 is kept and a second of 4,000 is not.
    if (out.body.size() + *n > limit) {
      out.body_error = "reply too large";
      break;
    }
    out.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

Result<Download> HttpBuilder::open(const Request& request, Stall stall) const {
  global_init();
  auto s = std::make_unique<Download::State>();
  // Copied because the transfer goes on after this call returns, when the caller's request may be
  // gone.
  s->request = request;
  s->stall = std::move(stall);
  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  if (!s->multi || !s->easy) return std::unexpected(Error::network("can't create an HTTP client"));
  if (auto refused = setup(s->easy, *this, s->request, s->headers, s->errbuf))
    return std::unexpected(std::move(*refused));
  curl_easy_setopt(s->easy, CURLOPT_HEADERFUNCTION, &Download::State::on_head);
  // Curl keeps this address. Moving a Download moves only its pointer to the State, so the address
  // stays right.
  curl_easy_setopt(s->easy, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(s->easy, CURLOPT_WRITEFUNCTION, &Download::State::on_data);
  curl_easy_setopt(s->easy, CURLOPT_WRITEDATA, s.get());
  if (CURLMcode mc = curl_multi_add_handle(s->multi, s->easy); mc != CURLM_OK)
    return std::unexpected(Error::network(curl_multi_strerror(mc)));
  s->stop = stop;
  // The request timeout starts here and covers the reading of the body too, so a slow caller uses
  // it up as well.
  s->watch.emplace(*this, request.timeout);
  s->last = s->stall.clock.now();
  while (!s->head_done && !s->finished)
    if (auto e = s->pump()) return std::unexpected(std::move(*e));
  // The transfer may end without a usable head; curl's own reason is given when it has one.
  if (!s->head_done || s->rx.reply.status < 100 || s->rx.reply.status > 999) {
    const std::string why = s->result != CURLE_OK ? curl_message(s->result, s->errbuf) : "no reply";
    return std::unexpected(Error::network(why));
  }
  return Download(std::move(s));
}

void allow_plain_http_for_tests(bool allow) { g_plain_http_allowed.store(allow); }

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

Request json_request(std::string method, std::string url, std::optional<std::string_view> token,
                     const json::Value* body) {
  Request r{std::move(method), std::move(url), {}, std::nullopt};
  if (token) r.headers.push_back(Header{"authorization", bearer(*token)});
  // A null `body` sends none, and then no content type either.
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
