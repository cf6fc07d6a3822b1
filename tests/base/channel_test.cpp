#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/manual_clock.h"

namespace brisolt::base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, DropsWhatDoesNotFit) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_FALSE(tx.send(3));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(tx.send(4));
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_FALSE(rx.try_recv());
}

TEST(RecvUntil, EndsOnAValueTheDeadlineTheLastSenderOrAStop) {
  testing::ManualClock clock;
  auto steady = clock.steady();
  auto [tx, rx] = channel<int>();

  // The deadline on the manual clock.
  std::optional<int> got = 0;
  std::thread waiter([&] { got = rx.recv_until(steady, clock.now() + 5s); });
  clock.await_waiters(1);
  clock.advance(5s);
  waiter.join();
  EXPECT_FALSE(got);

  // A value ends the wait whatever the clock says.
  waiter = std::thread([&] { got = rx.recv_until(steady, clock.now() + 1h); });
  clock.await_waiters(1);
  EXPECT_TRUE(tx.send(7));
  waiter.join();
  EXPECT_EQ(got, 7);

  // A value already waiting: no wait at all.
  EXPECT_TRUE(tx.send(8));
  EXPECT_EQ(rx.recv_until(steady, clock.now() + 1h), 8);

  // A stop request on the token given.
  std::stop_source stop;
  waiter = std::thread([&] { got = rx.recv_until(steady, clock.now() + 1h, stop.get_token()); });
  clock.await_waiters(1);
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(got);

  // The last sender going.
  auto [t2, r2] = channel<int>();
  std::optional<Sender<int>> last(std::move(t2));
  std::optional<int> g = 0;
  std::thread w([&] { g = r2.recv_until(steady, clock.now() + 1h); });
  clock.await_waiters(1);
  last.reset();
  w.join();
  EXPECT_FALSE(g);
  EXPECT_TRUE(r2.finished());
}

}  // namespace
}  // namespace brisolt::base
