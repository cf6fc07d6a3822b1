#include "imaging/internal/colour.h"

#include <lcms2_plugin.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "imaging/jpeg_segments.h"

namespace brisolt::imaging::internal {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("brisolt_imaging::colour");
  return l;
}

struct ProfileClose {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileClose>;
struct TransformFree {
  void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Transform = std::unique_ptr<void, TransformFree>;

// lcms reports through this; its messages belong in the log, never on stderr.
void lcms_error(cmsContext, cmsUInt32Number, const char* text) { log()->debug("lcms: {}", text ? text : ""); }

// Matrix-and-curves profiles (nearly all embedded ones) convert with three table look-ups and a
// 3x3 matrix in linear light, several times faster than the general transform and the same
// result within a level: the input curves as 256-entry tables, the matrix from the profile's
// colorants to sRGB's, and the sRGB curve over 16384 linear steps.
struct Fast {
  std::array<std::array<float, 256>, 3> linear{};
  std::array<float, 9> m{};
  std::array<std::uint8_t, 16385> encode{};

  void apply(std::uint8_t* p, std::uint32_t n) const {
    for (std::uint32_t i = 0; i < n; ++i, p += 3) {
      const float r = linear[0][p[0]], g = linear[1][p[1]], b = linear[2][p[2]];
      for (int c = 0; c < 3; ++c) {
        const float v = m[c * 3] * r + m[c * 3 + 1] * g + m[c * 3 + 2] * b;
        const float clipped = v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
        p[c] = encode[static_cast<std::size_t>(clipped * 16384.0f + 0.5f)];
      }
    }
  }
};

std::optional<Fast> fast_of(void* source) {
  if (!cmsIsMatrixShaper(source)) return std::nullopt;
  const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
  const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  Profile srgb_profile(cmsCreate_sRGBProfile());
  // Columns: the XYZ (D50) of each primary; rows: X, Y, Z.
  auto matrix_of = [&](void* h, cmsMAT3& out) {
    for (int c = 0; c < 3; ++c) {
      const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(h, colorants[c]));
      if (!xyz) return false;
      out.v[0].n[c] = xyz->X;
      out.v[1].n[c] = xyz->Y;
      out.v[2].n[c] = xyz->Z;
    }
    return true;
  };
  cmsMAT3 src, dst, inv, m;
  if (!matrix_of(source, src) || !matrix_of(srgb_profile.get(), dst) || !_cmsMAT3inverse(&dst, &inv))
    return std::nullopt;
  _cmsMAT3per(&m, &inv, &src);
  Fast f;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) f.m[r * 3 + c] = static_cast<float>(m.v[r].n[c]);
  for (int c = 0; c < 3; ++c) {
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(source, curves[c]));
    if (!curve) return std::nullopt;
    for (int v = 0; v < 256; ++v) f.linear[c][v] = cmsEvalToneCurveFloat(curve, static_cast<float>(v / 255.0));
  }
  for (std::size_t i = 0; i < f.encode.size(); ++i) {
    const double l = static_cast<double>(i) / 16384.0;
    const double e = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
    f.encode[i] = static_cast<std::uint8_t>(std::clamp(std::lround(e * 255.0), 0L, 255L));
  }
  return f;
}

// A conversion to sRGB, or neither form when it would change nothing (the profile is sRGB in all
// but name) or the profile cannot be used.
struct Entry {
  Transform transform;
  std::optional<Fast> fast;

  bool active() const { return transform || fast; }
  void apply(std::uint8_t* row, std::uint32_t n) const {
    if (fast) fast->apply(row, n);
    else cmsDoTransform(transform.get(), row, row, n);
  }
};

Profile srgb() { return Profile(cmsCreate_sRGBProfile()); }

// Chromaticities of the coded primaries (red, green, blue, white), from the H.273 table when
// the decoder did not fill them in; none for primaries not listed.
const float* primaries_of(const Nclx& n) {
  bool filled = true;
  for (float v : n.xy) filled = filled && v > 0;
  if (filled) return n.xy;
  static constexpr float kTable[][9] = {
      {1, 0.640f, 0.330f, 0.300f, 0.600f, 0.150f, 0.060f, 0.3127f, 0.3290f},
      {5, 0.640f, 0.330f, 0.290f, 0.600f, 0.150f, 0.060f, 0.3127f, 0.3290f},
      {6, 0.630f, 0.340f, 0.310f, 0.595f, 0.155f, 0.070f, 0.3127f, 0.3290f},
      {7, 0.630f, 0.340f, 0.310f, 0.595f, 0.155f, 0.070f, 0.3127f, 0.3290f},
      {9, 0.708f, 0.292f, 0.170f, 0.797f, 0.131f, 0.046f, 0.3127f, 0.3290f},
      {11, 0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.314f, 0.351f},
      {12, 0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.3127f, 0.3290f},
      {22, 0.630f, 0.340f, 0.295f, 0.605f, 0.155f, 0.077f, 0.3127f, 0.3290f},
  };
  for (const auto& row : kTable)
    if (row[0] == n.primaries) return row + 1;
  return nullptr;
}

Profile profile_of_nclx(const Nclx& n) {
  // Coded as sRGB or as BT.709 (whose camera curve displays are not told apart here): nothing to do.
  const bool srgb_primaries = n.primaries == 1 || n.primaries == 2;
  if (srgb_primaries && (n.transfer == 1 || n.transfer == 2 || n.transfer == 6 || n.transfer == 13 ||
                         n.transfer == 14 || n.transfer == 15))
    return nullptr;
  cmsToneCurve* curve = nullptr;
  switch (n.transfer) {
    case 1:
    case 6:
    case 14:
    case 15: {
      const double p[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
      curve = cmsBuildParametricToneCurve(nullptr, 4, p);
      break;
    }
    case 8: curve = cmsBuildGamma(nullptr, 1.0); break;
    case 4: curve = cmsBuildGamma(nullptr, 2.2); break;
    case 5: curve = cmsBuildGamma(nullptr, 2.8); break;
    default: {  // sRGB's curve, also for unspecified and for curves 8-bit output cannot carry
      const double p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
      curve = cmsBuildParametricToneCurve(nullptr, 4, p);
      break;
    }
  }
  if (!curve) return nullptr;
  const float* xy = primaries_of(n);
  if (!xy) {
    cmsFreeToneCurve(curve);
    return nullptr;
  }
  const cmsCIExyY white{xy[6], xy[7], 1.0};
  const cmsCIExyYTRIPLE primaries{{xy[0], xy[1], 1.0}, {xy[2], xy[3], 1.0}, {xy[4], xy[5], 1.0}};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  Profile p(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(curve);
  return p;
}

// True when the conversion moves no colour of a coarse grid by more than one level.
bool is_identity(const Entry& entry) {
  std::array<std::uint8_t, 9 * 9 * 9 * 3> in{}, out{};
  std::size_t i = 0;
  for (int r = 0; r < 9; ++r)
    for (int g = 0; g < 9; ++g)
      for (int b = 0; b < 9; ++b) {
        in[i++] = static_cast<std::uint8_t>(r * 255 / 8);
        in[i++] = static_cast<std::uint8_t>(g * 255 / 8);
        in[i++] = static_cast<std::uint8_t>(b * 255 / 8);
      }
  out = in;
  entry.apply(out.data(), 9 * 9 * 9);
  for (std::size_t k = 0; k < in.size(); ++k)
    if (std::abs(int(in[k]) - int(out[k])) > 1) return false;
  return true;
}

std::shared_ptr<const Entry> make_entry(const Colour& c) {
  auto entry = std::make_shared<Entry>();
  Profile source;
  if (!c.icc.empty()) {
    source.reset(cmsOpenProfileFromMem(c.icc.data(), static_cast<cmsUInt32Number>(c.icc.size())));
    if (!source) {
      log()->warn("embedded colour profile of {} bytes cannot be read; the picture is taken as sRGB", c.icc.size());
      return entry;
    }
    if (cmsGetColorSpace(source.get()) != cmsSigRgbData) {
      log()->debug("embedded colour profile is not an RGB profile; left as it is");
      return entry;
    }
  } else if (c.nclx) {
    source = profile_of_nclx(*c.nclx);
    if (!source) return entry;
  } else {
    return entry;
  }
  Profile out = srgb();
  Transform t(cmsCreateTransform(source.get(), TYPE_RGB_8, out.get(), TYPE_RGB_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE));
  if (!t) {
    log()->warn("embedded colour profile cannot be converted to sRGB; the picture is taken as sRGB");
    return entry;
  }
  entry->fast = fast_of(source.get());
  if (!entry->fast) entry->transform = std::move(t);
  if (is_identity(*entry)) {
    entry->fast.reset();
    entry->transform.reset();
  }
  return entry;
}

// Transforms by profile bytes (or nclx code points); a handful of distinct profiles is normal,
// so the cache is simply emptied when it grows large.
std::shared_ptr<const Entry> cached(const Colour& c) {
  static std::once_flag once;
  std::call_once(once, [] { cmsSetLogErrorHandler(lcms_error); });
  std::string key;
  if (!c.icc.empty()) {
    key.assign(reinterpret_cast<const char*>(c.icc.data()), c.icc.size());
  } else {
    key = fmt::format("nclx {} {} {}", c.nclx->primaries, c.nclx->transfer, fmt::join(c.nclx->xy, " "));
  }
  // Never destroyed: a decoding thread may still reach it while the process's statics go.
  struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const Entry>> entries;
  };
  static Cache* const cache = new Cache;
  {
    std::lock_guard lock(cache->mutex);
    if (auto it = cache->entries.find(key); it != cache->entries.end()) return it->second;
  }
  auto entry = make_entry(c);  // outside the lock: building a transform takes a while
  std::lock_guard lock(cache->mutex);
  if (cache->entries.size() >= 64) cache->entries.clear();
  return cache->entries.emplace(std::move(key), std::move(entry)).first->second;
}

}  // namespace

std::vector<std::uint8_t> jpeg_icc(std::span<const std::uint8_t> b) {
  static constexpr char kTag[] = "ICC_PROFILE";  // with its NUL: 12 bytes
  std::map<int, std::span<const std::uint8_t>> parts;
  int count = 0;
  JpegSegments segments(b);
  while (auto s = segments.next()) {
    if (!s->whole()) break;
    if (s->marker == 0xE2 && s->data.size() >= 14 && std::memcmp(s->data.data(), kTag, 12) == 0) {
      const int seq = s->data[12], total = s->data[13];
      if (seq >= 1 && total >= 1) {
        count = total;
        parts.emplace(seq, s->data.subspan(14));
      }
    }
  }
  std::vector<std::uint8_t> icc;
  if (parts.empty() || static_cast<int>(parts.size()) != count) return icc;
  int expect = 1;
  for (const auto& [seq, data] : parts) {
    if (seq != expect++) return {};
    icc.insert(icc.end(), data.begin(), data.end());
  }
  return icc;
}

std::vector<std::uint8_t> webp_icc(std::span<const std::uint8_t> b) {
  std::size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const std::uint64_t len = le32(&b[pos + 4]);
    if (len > b.size() - pos - 8) break;
    if (std::memcmp(&b[pos], "ICCP", 4) == 0) return {b.begin() + pos + 8, b.begin() + pos + 8 + len};
    pos += 8 + len + (len & 1);
  }
  return {};
}

void to_srgb(Rgb8& image, const Colour& colour) {
  if (colour.empty() || image.empty()) return;
  const auto entry = cached(colour);
  if (!entry->active()) return;
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, image.height, 64), [&](const auto& rows) {
    for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) entry->apply(image.row(y), image.width);
  });
}

}  // namespace brisolt::imaging::internal
