#include "core/blocking_lane.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace ps {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The point of the lane: while a call blocks, the thread of the task that
// awaits it goes on running other work. Here the blocked call can only end
// when another task on the same one-thread context releases it.
TEST(BlockingLaneTest, AwaitingTasksThreadRunsOtherWorkWhileACallBlocks) {
  asio::io_context io;
  BlockingLane lane;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool released_in_time = false;
  bool resumed_on_context = false;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto blocked = [released] { return released.wait_for(30s) == std::future_status::ready; };
        released_in_time = co_await lane.run(std::move(blocked));
        resumed_on_context = io.get_executor().running_in_this_thread();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        release.set_value();
        co_return;
      },
      asio::detached);
  io.run();

  EXPECT_TRUE(released_in_time);
  EXPECT_TRUE(resumed_on_context);
}

TEST(BlockingLaneTest, GivesEachCallsResultAndRunsThemOffTheCallersThread) {
  asio::io_context io;
  BlockingLane lane;
  std::string text;
  std::thread::id call_thread;
  bool void_call_ran = false;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto make = [suffix = std::string(40, 'x')] { return "candles" + suffix; };
        text = co_await lane.run(std::move(make));
        auto note = [&] {
          call_thread = std::this_thread::get_id();
          void_call_ran = true;
        };
        co_await lane.run(std::move(note));
      },
      asio::detached);
  io.run();

  EXPECT_EQ(text, "candles" + std::string(40, 'x'));
  EXPECT_TRUE(void_call_ran);
  EXPECT_NE(call_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace ps
