#include "jobs/level.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/thread.h"

namespace brisolt::jobs::level {

namespace {

// A fixed set of named threads that run one batch of items at a time; the caller waits for each
// batch. Items are taken through an atomic index, so the threads share the batch evenly.
class Pool {
 public:
  explicit Pool(unsigned threads) {
    try {
      for (unsigned i = 0; i < threads; ++i) {
        workers_.emplace_back([this, i] { run(i); });
      }
    } catch (const std::system_error& e) {
      error_ = e.what();
      stop();
    }
  }
  ~Pool() { stop(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::optional<std::string>& error() const { return error_; }

  // Calls body(i) for every i below n on the pool threads and returns when all are done.
  void run_batch(std::size_t n, const std::function<void(std::size_t)>& body) {
    std::unique_lock lock(mu_);
    body_ = &body;
    size_ = n;
    next_.store(0);
    finished_ = 0;
    ++generation_;
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return finished_ == workers_.size(); });
    body_ = nullptr;
  }

 private:
  void run(unsigned index) {
    base::set_thread_name(fmt::format("level-{}", index));
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(std::size_t)>* body = nullptr;
      std::size_t n = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        body = body_;
        n = size_;
      }
      for (std::size_t i = next_.fetch_add(1); i < n; i = next_.fetch_add(1)) (*body)(i);
      std::lock_guard lock(mu_);
      if (++finished_ == workers_.size()) done_cv_.notify_one();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    workers_.clear();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::vector<std::thread> workers_;
  const std::function<void(std::size_t)>* body_ = nullptr;
  std::size_t size_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t finished_ = 0;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::optional<std::string> error_;
};

}  // namespace

import::Result<LevelTotals> scan(catalog::Catalog& catalog, unsigned threads, const std::atomic<bool>* cancel,
                                 const PhotoFn& analyse, const ProgressFn& progress, const Hooks& hooks) {
  // A stop ends the scan after the step under way, a read the connection cut short included: it is
  // no failure, and what was stored stays.
  const auto stopped = [cancel] { return cancel && cancel->load(); };
  LevelTotals totals;
  auto stored = catalog.levels();
  if (stopped()) return totals;
  if (!stored) return std::unexpected(import::Error::from_catalog(std::move(stored.error())));
  auto rows = catalog.list_assets(catalog::query::AssetFilter{});
  if (stopped()) return totals;
  if (!rows) return std::unexpected(import::Error::from_catalog(std::move(rows.error())));

  struct Pending {
    model::AssetId asset;
    std::string key;
    std::optional<std::uint8_t> orientation;
  };
  std::vector<Pending> work;
  for (const auto& row : *rows) {
    if (!row.blake3) continue;
    const auto s = stored->find(*row.blake3);
    if (s != stored->end() && s->second.version == kVersion) continue;
    work.push_back({row.id, *row.blake3, row.orientation});
  }
  if (work.empty()) return totals;

  Pool pool(std::max(threads, 1u));
  if (pool.error()) return std::unexpected(import::Error::merge(*pool.error()));

  const std::uint64_t total = work.size();
  std::atomic<std::uint64_t> done{0};
  for (std::size_t start = 0; start < work.size(); start += kChunk) {
    if (stopped()) break;
    const std::span<const Pending> chunk(work.data() + start, std::min(kChunk, work.size() - start));

    std::vector<WorkItem> items;
    items.reserve(chunk.size());
    for (const Pending& p : chunk) {
      auto files = catalog.asset_files(p.asset);
      if (stopped()) return totals;
      if (!files) return std::unexpected(import::Error::from_catalog(std::move(files.error())));
      items.push_back({p.key, p.orientation, std::move(*files)});
    }

    std::vector<std::optional<Analysed>> results(items.size());
    const std::function<void(std::size_t)> body = [&](std::size_t i) {
      // A photo too large for memory is unreadable here, not the end of the scan.
      try {
        results[i] = analyse(items[i]);
      } catch (const std::exception& e) {
        base::logger("brisolt_import::level")->warn("level analysis failed key={} error={}", items[i].key, e.what());
      }
      const std::uint64_t now = done.fetch_add(1) + 1;
      if (progress) progress(now, total);
    };
    pool.run_batch(items.size(), body);

    std::vector<catalog::LevelEntry> entries;
    LevelTotals chunk_totals;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!results[i]) {
        ++chunk_totals.unreadable;
        continue;
      }
      ++chunk_totals.analysed;
      if (results[i]->found) ++chunk_totals.found;
      entries.push_back({items[i].key, kVersion, results[i]->found});
    }
    if (!entries.empty()) {
      if (auto ok = catalog.put_levels(entries); !ok) {
        // Cut short by the stop: the chunk's transaction is undone, and the next scan does it.
        if (stopped()) return totals;
        return std::unexpected(import::Error::from_catalog(std::move(ok.error())));
      }
    }
    totals.analysed += chunk_totals.analysed;
    totals.found += chunk_totals.found;
    totals.unreadable += chunk_totals.unreadable;
    if (hooks.chunk_stored) hooks.chunk_stored(items.size());
  }
  return totals;
}  // namespace brisolt::jobs::level

}  // namespace brisolt::jobs::level
