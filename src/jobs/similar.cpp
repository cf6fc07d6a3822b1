/*
 * Finds photos that belong together by comparing small fingerprints of their cached thumbnails.
 * scan fingerprints what the catalog lacks, sets aside twins (same shot, different extension),
 * groups the rest into stacks, checks brackets by aligning their thumbnails, then puts the twins
 * back and lists duplicates. Pool threads do the image work, while catalog calls and grouping stay
 * on the calling thread. scan stores fingerprints but no stacks; apply turns the groups into
 * catalog operations.
 */
#include "jobs/similar.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "base/idle.h"
#include "imaging/decode.h"
#include "imaging/kind.h"
#include "jobs/internal/pool.h"
#include "jobs/jobs.h"
#include "merge/align.h"
#include "merge/merge.h"

namespace brisolt::jobs::similar {

namespace {

using brisolt::similar::Candidate;
using catalog::SimilarityInput;
using catalog::VisualHash;

// A thumbnail that is not cached, does not decode or is empty gives none; callers treat all three
// as a photo that can't be judged.
std::optional<imaging::Rgb8> load_thumb(const std::string& key, const imaging::PreviewCache& cache) {
  const auto path = cache.get(key, imaging::PreviewSize::Thumb);
  if (!path) return std::nullopt;
  auto image = imaging::decode_file(*path);
  if (!image || image->empty()) return std::nullopt;
  return std::move(*image);
}

std::optional<merge::GrayImage> load_grey(const model::AssetId& id,
                                          const std::unordered_map<model::AssetId, std::string>& keys,
                                          const imaging::PreviewCache& cache) {
  const auto key = keys.find(id);
  if (key == keys.end()) return std::nullopt;
  auto rgb = load_thumb(key->second, cache);
  if (!rgb) return std::nullopt;
  return merge::align::gray(merge::view(*rgb));
}

// Changes A to Z alone, so the bytes of other UTF-8 characters stay intact and the result does not
// depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Stem and lower-cased extension of a display name, split at its last ".".
std::pair<std::string, std::string> stem_and_ext(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return {ascii_lower(name), {}};
  return {ascii_lower(std::string_view(name).substr(0, dot)), ascii_lower(std::string_view(name).substr(dot + 1))};
}

// classify works on a file name, so the bare extension gets a dummy stem.
bool is_raw_ext(const std::string& ext) { return imaging::kind::classify("x." + ext) == imaging::FileKind::Raw; }

struct Twins {
  // Marks partners but not anchors: an anchor still takes part in stack finding on behalf of its
  // partners.
  std::vector<bool> paired;                                                  // by stack-list index
  std::vector<std::pair<std::size_t, std::vector<model::AssetId>>> anchors;  // anchor index, partners
};

// Groups photos by camera model, stem and capture time, then picks one anchor per group and
// attaches the members that look like it. "IMG_1.JPG" and a RAW "img_1" with the same camera and
// time share a group; the RAW becomes the anchor and the JPEG its partner. Photos without a name
// or with an empty stem, such as ".jpg", are left alone.
Twins pair_twins(const std::vector<Candidate>& list, const std::unordered_map<model::AssetId, std::string>& names) {
  using TwinKey = std::tuple<std::optional<std::string>, std::string, model::CaptureTime>;
  std::map<TwinKey, std::vector<std::size_t>> groups;
  std::vector<std::string> exts(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto name = names.find(list[i].id);
    if (name == names.end()) continue;
    auto [stem, ext] = stem_and_ext(name->second);
    if (stem.empty()) continue;
    exts[i] = std::move(ext);
    groups[{list[i].camera_model, std::move(stem), list[i].capture_time}].push_back(i);
  }
  Twins twins;
  twins.paired.assign(list.size(), false);
  for (auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    // RAW files come first, and ties go by id bytes, so the same photos give the same anchor
    // whatever order the catalog returned them in.
    std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      const bool ra = is_raw_ext(exts[a]), rb = is_raw_ext(exts[b]);
      if (ra != rb) return ra;
      return list[a].id.bytes() < list[b].id.bytes();
    });
    const std::size_t anchor = members.front();
    std::vector<model::AssetId> partners;
    for (std::size_t m = 1; m < members.size(); ++m) {
      const std::size_t i = members[m];
      // Equal extensions are not twins, even when the pictures match. The distance is measured to
      // the anchor, not between partners.
      if (exts[i] != exts[anchor] && brisolt::similar::hamming(list[i].dhash, list[anchor].dhash) <= kTwinDistance) {
        partners.push_back(list[i].id);
        twins.paired[i] = true;
      }
    }
    if (!partners.empty()) twins.anchors.emplace_back(anchor, std::move(partners));
  }
  return twins;
}

// Puts ids in one fixed order, so two sets can be compared as plain vectors.
std::vector<model::AssetId> sorted_ids(std::vector<model::AssetId> ids) {
  std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.bytes() < b.bytes(); });
  return ids;
}

}  // namespace

// Looks at the final kinds, so a bracket that failed its alignment check counts as a burst.
std::size_t Scan::count(model::StackKind kind) const {
  return static_cast<std::size_t>(
      std::count_if(stacks.begin(), stacks.end(), [&](const Group& g) { return g.kind == kind; }));
}

// Compares each member with the cover. A missing thumbnail is no evidence against the group:
// without the cover the answer is true, and a member without one is skipped.
bool lines_up(const Group& group, const std::unordered_map<model::AssetId, std::string>& keys,
              const imaging::PreviewCache& cache) {
  const auto cover = load_grey(group.cover, keys, cache);
  if (!cover) return true;
  for (const auto& member : group.members) {
    if (member == group.cover) continue;
    const auto frame = load_grey(member, keys, cache);
    if (!frame) continue;
    const auto dw = static_cast<std::int64_t>(frame->width) - cover->width;
    const auto dh = static_cast<std::int64_t>(frame->height) - cover->height;
    // Allows for rounding when thumbnails are scaled: against a cover 171 high, a frame 173 high
    // passes and one 174 high fails.
    if (dw > 2 || dw < -2 || dh > 2 || dh < -2) return false;
    const auto fit = merge::Fit::of(cover->view(), frame->view());
    if (!merge::Fit::lines_up(fit, cover->width, cover->height)) return false;
  }
  return true;
}

catalog::Result<Scan> scan(catalog::Catalog& catalog, const imaging::PreviewCache& cache,
                           const std::atomic<bool>* stop) {
  const auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
  // Each step below takes long at a large library: a stop asked meanwhile ends the scan after it,
  // with nothing found and nothing to store.
  auto inputs = catalog.similarity_inputs();
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  if (stopped()) return Scan{};
  auto stored = catalog.visual_hashes();
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stopped()) return Scan{};
  std::unordered_map<std::string, VisualHash> hashes = std::move(*stored);

  std::vector<std::string> work;
  {
    std::unordered_set<std::string> queued;
    for (const SimilarityInput& in : *inputs) {
      // The queued set makes sure that assets sharing a file hash have it fingerprinted once.
      if (in.blake3 && !hashes.contains(*in.blake3) && queued.insert(*in.blake3).second) work.push_back(*in.blake3);
    }
  }

  // Threads of its own at idle priority that step aside while the user interacts: the pass never
  // competes with a frame or a click, and a stop ends it at the next photo.
  internal::Pool pool("similar", level_threads());
  if (pool.error()) return std::unexpected(catalog::Error::invalid(*pool.error()));
  const std::stop_token quitting = base::process_threads().stop_token();
  // The stop is asked again after the wait, because it may have been set while the thread was held
  // back.
  const auto go_on = [&] { return !stopped() && base::interaction().wait_quiet(quitting) && !stopped(); };

  std::vector<std::optional<VisualHash>> computed(work.size());
  const std::function<void(std::size_t)> fingerprint = [&](std::size_t i) {
    if (!go_on()) return;
    auto thumb = load_thumb(work[i], cache);
    if (!thumb) return;
    const auto fp = brisolt::similar::fingerprint(*thumb);
    // A square thumbnail counts as landscape.
    computed[i] = VisualHash{fp.dhash, fp.luma, fp.detail, thumb->width >= thumb->height};
  };
  pool.run_batch(work.size(), fingerprint);

  Scan out;
  std::vector<catalog::VisualHashEntry> fresh;
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (computed[i]) fresh.push_back({work[i], *computed[i]});
  }
  if (!fresh.empty()) {
    // Runs before the stop is asked again, so fingerprints finished before a stop are still handed
    // to the catalog. It must also precede the loop that moves the keys out of fresh.
    if (auto ok = catalog.put_visual_hashes(fresh); !ok) return std::unexpected(std::move(ok.error()));
  }
  out.fingerprinted = fresh.size();
  if (stopped()) return out;
  for (auto& e : fresh) hashes.emplace(std::move(e.key), e.hash);

  std::vector<Candidate> all;
  std::vector<Candidate> stackable;
  std::unordered_map<model::AssetId, std::string> keys;
  std::unordered_map<model::AssetId, std::string> names;
  for (const SimilarityInput& in : *inputs) {
    names.emplace(in.id, in.name);
    // Without a hash there is no fingerprint, and without a capture time no place in a sequence;
    // such photos are not counted as unfingerprinted either.
    if (!in.blake3 || !in.capture_time) continue;
    keys.emplace(in.id, *in.blake3);
    const auto h = hashes.find(*in.blake3);
    if (h == hashes.end()) {
      ++out.unfingerprinted;
      continue;
    }
    Candidate c;
    c.camera_model = in.camera_model;
    c.id = in.id;
    c.dhash = h->second.dhash;
    c.luma = h->second.luma;
    c.detail = h->second.detail;
    c.capture_time = *in.capture_time;
    c.landscape = h->second.landscape;
    c.rating = in.rating;
    all.push_back(c);
    // Photos that are in a stack, or once had their stack set, are not grouped again, but they
    // stay in the list searched for duplicates.
    if (!in.in_stack && !in.stack_ever_set) stackable.push_back(std::move(c));
  }

  if (stopped()) return out;
  const Twins twins = pair_twins(stackable, names);
  std::vector<Candidate> unpaired;
  for (std::size_t i = 0; i < stackable.size(); ++i) {
    if (!twins.paired[i]) unpaired.push_back(stackable[i]);
  }
  const brisolt::similar::Params params{2, 18, 0.6f};
  std::vector<Group> groups = brisolt::similar::find_stacks(unpaired, params);

  // One group per item, its pixel loops kept on that item's thread: thumbnails are too small for
  // the row loops to pay for spreading, and the groups already fill the pool.
  const std::function<void(std::size_t)> line_up = [&](std::size_t i) {
    // After a stop the group goes unchecked, and the return further down keeps it out of the
    // result.
    if (groups[i].kind != model::StackKind::bracket || !go_on()) return;
    bool ok = true;
    tbb::task_arena serial(1);
    serial.execute([&] { ok = lines_up(groups[i], keys, cache); });
    if (!ok) groups[i].kind = model::StackKind::burst;
  };
  pool.run_batch(groups.size(), line_up);

  std::unordered_map<model::AssetId, const std::vector<model::AssetId>*> partners_of;
  // Holds pointers into twins.anchors, which is const and outlives the map.
  for (const auto& [anchor, partners] : twins.anchors) partners_of.emplace(stackable[anchor].id, &partners);
  std::unordered_set<model::AssetId> stacked;
  for (Group& g : groups) {
    // Fixed before partners are appended, so the loop covers the original members. A bracket A, B,
    // C where A has partner a ends as A, B, C, a with own still 3.
    const std::size_t own = g.members.size();
    for (std::size_t m = 0; m < own; ++m) {
      const model::AssetId id = g.members[m];
      stacked.insert(id);
      if (const auto p = partners_of.find(id); p != partners_of.end()) {
        g.members.insert(g.members.end(), p->second->begin(), p->second->end());
      }
    }
  }
  // An anchor that no stack took forms a pair with its partners and serves as the cover.
  for (const auto& [anchor, partners] : twins.anchors) {
    const model::AssetId id = stackable[anchor].id;
    if (stacked.contains(id)) continue;
    Group g;
    g.members.push_back(id);
    g.members.insert(g.members.end(), partners.begin(), partners.end());
    g.cover = id;
    g.kind = model::StackKind::pair;
    groups.push_back(std::move(g));
  }
  if (stopped()) return out;
  out.stacks = std::move(groups);

  std::vector<std::vector<model::AssetId>> twin_sets;
  for (const auto& [anchor, partners] : twins.anchors) {
    std::vector<model::AssetId> set{stackable[anchor].id};
    set.insert(set.end(), partners.begin(), partners.end());
    twin_sets.push_back(sorted_ids(std::move(set)));
  }
  for (auto& dup : brisolt::similar::find_duplicates(all, kDuplicateDistance, params)) {
    const auto sorted = sorted_ids(dup);
    // Drops a duplicate set that is exactly one twin set. If a third copy is in it, the sets
    // differ and the whole set is reported. The comparison uses a sorted copy, so the reported
    // order is unchanged.
    if (std::find(twin_sets.begin(), twin_sets.end(), sorted) != twin_sets.end()) continue;
    out.duplicates.push_back(std::move(dup));
  }
  return out;
}

import::Result<std::size_t> apply(catalog::Catalog& catalog, const std::vector<Group>& groups) {
  if (groups.empty()) return std::size_t{0};
  std::vector<model::OpBody> ops;
  for (const Group& g : groups) {
    // One id ties the group together: the create operation comes first, then one assignment per
    // member, so 3 members give 4 operations.
    const model::StackId stack;
    ops.push_back(model::StackCreate{stack, g.kind, g.cover});
    for (const auto& m : g.members) ops.push_back(model::AssetSet{m, model::StackValue{stack}});
  }
  // All groups go into a single commit_all call, and its failure is returned in place of the
  // count.
  if (auto done = catalog.commit_all(std::move(ops)); !done) {
    return std::unexpected(import::Error::from_catalog(std::move(done.error())));
  }
  return groups.size();
}  // namespace brisolt::jobs::similar

}  // namespace brisolt::jobs::similar
