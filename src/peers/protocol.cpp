#include "peers/protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "peers/internal/quic.h"

namespace brisolt::peers {

namespace {

using Fd = base::UniqueFd;

std::array<uint8_t, 8> big_endian(uint64_t v) {
  std::array<uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return out;
}

Result<std::optional<uint64_t>> not_here(quic::Stream& stream, const ServeTimers& timers) {
  const auto header = big_endian(kNotHere);
  if (auto w = stream.write(header, true, timers.progress, &timers.clock); !w) return std::unexpected(w.error());
  return std::nullopt;
}

}  // namespace

bool is_hex_hash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char ch : hash) {
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<std::optional<uint64_t>> ask(quic::Conn& conn, std::string_view hash, const Sink& sink, const Progress& progress,
                                    const AskTimers& timers, std::optional<uint64_t> expected) {
  const base::Steady& clock = timers.clock;
  const auto answer_by = clock.now() + timers.answer;
  auto stream = conn.open_stream(answer_by, &clock);
  if (!stream) return std::unexpected(stream.error());
  std::span<const uint8_t> request(reinterpret_cast<const uint8_t*>(hash.data()), hash.size());
  if (auto w = (*stream)->write(request, true); !w) return std::unexpected(w.error());
  std::array<uint8_t, 8> header{};
  if (auto r = (*stream)->read_exact(header, answer_by, &clock); !r) return std::unexpected(r.error());
  uint64_t size = 0;
  for (uint8_t b : header) size = (size << 8) | b;
  if (size == kNotHere) return std::nullopt;
  if (expected && size != *expected)
    return std::unexpected(net(fmt::format("announced {} bytes where {} were expected", size, *expected)));

  uint64_t received = 0;
  bool past = false;
  std::optional<Error> sink_failed;
  if (progress) progress(0, size);
  while (received < size) {
    // The bytes are lent straight from the stream's receive buffer. A peer that stops sending
    // is given up after a silence, not left to keep-alives.
    auto n = (*stream)->read_with(
        [&](std::span<const uint8_t> part) -> Result<void> {
          if (part.size() > size - received) {  // past the announced size: none of it reaches the sink
            received += part.size();
            past = true;
            return std::unexpected(net("past the announced size"));
          }
          if (auto s = sink(part); !s) {
            sink_failed = Error::io_text(s.error().text);
            return std::unexpected(*sink_failed);
          }
          received += part.size();
          if (progress) progress(received, size);
          return {};
        },
        clock.now() + timers.silence, &clock);
    if (sink_failed) return std::unexpected(*sink_failed);
    if (past) break;
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
  }
  if (received != size) return std::unexpected(net(fmt::format("got {} of {} bytes", received, size)));
  return size;
}

Result<std::optional<uint64_t>> serve_one(quic::Stream& stream, const Locate& locate, const ServeTimers& timers) {
  const base::Steady& clock = timers.clock;
  std::array<uint8_t, kRequestSize> request{};
  if (auto r = stream.read_exact(request, clock.now() + timers.request, &clock); !r) {
    return std::unexpected(r.error());
  }
  const std::string hash(reinterpret_cast<const char*>(request.data()), request.size());
  // Only a well-formed hash reaches the catalog.
  if (!is_hex_hash(hash)) return not_here(stream, timers);
  const auto located = locate(hash);
  if (!located) return not_here(stream, timers);
  // Never through a link put in the file's place, nor a device or pipe that could block.
  Fd file{::open(located->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.get() < 0) return not_here(stream, timers);
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(Error::io(std::error_code(errno, std::generic_category())));
  if (!S_ISREG(st.st_mode)) return not_here(stream, timers);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A file changed behind the catalog's back is not the original asked for.
  if (located->size && *located->size != size) return not_here(stream, timers);
  if (auto w = stream.write(big_endian(size), size == 0, timers.progress, &clock); !w) {
    return std::unexpected(w.error());
  }
  uint64_t sent = 0;
  // Exactly the announced length goes out, even if the file grows meanwhile; it is read straight
  // into the stream's send buffer.
  auto read_into = [&](std::span<uint8_t> into) -> Result<void> {
    for (size_t got = 0; got < into.size();) {
      const ssize_t n = ::pread(file.get(), into.data() + got, into.size() - got, static_cast<off_t>(sent));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Error::io(std::error_code(errno, std::generic_category())));
      if (n == 0) return std::unexpected(net(fmt::format("the file shrank to {} of {} bytes", sent, size)));
      got += static_cast<size_t>(n);
      sent += static_cast<uint64_t>(n);
    }
    return {};
  };
  while (sent < size) {
    const size_t part = static_cast<size_t>(std::min<uint64_t>(kServeBuffer, size - sent));
    const bool last = sent + part == size;
    if (auto w = stream.write_with(part, read_into, last, timers.progress, &clock); !w)
      return std::unexpected(w.error());
  }
  return size;
}

}  // namespace brisolt::peers
