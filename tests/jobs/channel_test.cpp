/*
 * Exercises a channel that hands values from sending threads to one receiver, with polling, timed
 * waits and the closing of either end. Senders can be copied, and the receiver counts as finished
 * once the queue is empty and the last sender is gone. Tests drop an end by moving it into a local
 * of an inner block.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace brisolt::base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, KeepsOrderAndPollsWithoutBlocking) {
  auto [tx, rx] = channel<int>();
  EXPECT_FALSE(rx.try_recv().has_value());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.try_recv(), i);
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_FALSE(rx.finished());
}

TEST(Channel, ManyProducersLoseNothing) {
  auto [tx, rx] = channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([tx, t] {
      // The value carries its producer: 3042 is item 42 of thread 3.
      for (int i = 0; i < 1000; ++i) tx.send(t * 1000 + i);
    });
  }
  {
    // Without this the test's own sender would keep the channel open, and the loop below would end
    // by timeout.
    auto drop = std::move(tx);
  }
  std::set<int> seen;
  // Starts at -1 so that each producer's first item, 0, counts as an advance.
  std::vector<int> last(8, -1);
  while (auto v = rx.recv_for(10s)) {
    // Each producer's values arrive in its own order.
    EXPECT_GT(*v % 1000, last[*v / 1000]);
    last[*v / 1000] = *v % 1000;
    seen.insert(*v);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 8000u);
  EXPECT_TRUE(rx.finished());
}

TEST(Channel, ClosesWhenTheLastSenderGoes) {
  auto [tx, rx] = channel<std::string>();
  auto copy = tx;
  tx.send("a");
  {
    auto drop = std::move(tx);
  }
  EXPECT_FALSE(rx.finished());
  copy.send("b");
  {
    auto drop = std::move(copy);
  }
  EXPECT_EQ(rx.recv_for(1s), "a");
  EXPECT_EQ(rx.recv_for(1s), "b");
  // Nothing left and nobody to send: returns at once instead of waiting out the timeout.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rx.recv_for(60s).has_value());
  // The bound sits well below the 60 s timeout, so a slow machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_TRUE(rx.finished());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<std::vector<int>>();
  EXPECT_TRUE(tx.send({1}));
  {
    auto drop = std::move(rx);
  }
  EXPECT_FALSE(tx.send({2}));
}

TEST(Channel, RecvWaitsForAValueFromAnotherThread) {
  auto [tx, rx] = channel<int>();
  std::thread t([tx = std::move(tx)] { tx.send(42); });
  EXPECT_EQ(rx.recv_for(30s), 42);
  t.join();
}

}  // namespace
}  // namespace brisolt::base
