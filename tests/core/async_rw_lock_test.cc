/*
 * Tests AsyncRwLock's grant order, guard ownership, and behaviour across executors, threads and
 * shut-down contexts. Each fixture test spawns requests through Holders, which records every grant
 * in `events` and keeps each guard under its name. settle() then shows what was granted and what
 * still waits, and the test releases guards by name before settling again. The results show
 * requests served in arrival order, with consecutive readers at the head granted together. Grants
 * are posted to the waiter's executor rather than resumed inline. The shutdown and stress tests
 * build their own contexts and locks.
 */
#include "core/async_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ps {
namespace {

namespace asio = boost::asio;
using ReadGuard = AsyncRwLock::ReadGuard;
using WriteGuard = AsyncRwLock::WriteGuard;
using Events = std::vector<std::string>;

// Rethrows any exception a spawned task ends with, so a failure inside a coroutine comes out of
// the context's poll or run in the test instead of being lost.
template <typename Executor>
void spawn(Executor&& executor, asio::awaitable<void> task) {
  asio::co_spawn(std::forward<Executor>(executor), std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Takes the lock, notes the grant and keeps the guard until the test drops it.
class Holders {
 public:
  explicit Holders(AsyncRwLock& lock) : lock_(lock) {}

  // The name is pushed only after the grant, so `events` lists grants in the order the lock
  // delivered them.
  asio::awaitable<void> read(std::string name) {
    auto guard = co_await lock_.read();
    events.push_back(name);
    reads_[name] = std::move(guard);
  }
  asio::awaitable<void> write(std::string name) {
    auto guard = co_await lock_.write();
    events.push_back(name);
    writes_[name] = std::move(guard);
  }
  // Releases the guard stored under the name, whether read or write; the entry stays in its map.
  void release(const std::string& name) {
    if (reads_.count(name) != 0) reads_.at(name).release();
    if (writes_.count(name) != 0) writes_.at(name).release();
  }
  // A name that was never granted gives false.
  bool holds(const std::string& name) const {
    auto r = reads_.find(name);
    auto w = writes_.find(name);
    return (r != reads_.end() && r->second.holds()) || (w != writes_.end() && w->second.holds());
  }

  Events events;

 private:
  AsyncRwLock& lock_;
  std::map<std::string, ReadGuard> reads_;
  std::map<std::string, WriteGuard> writes_;
};

class AsyncRwLockTest : public testing::Test {
 protected:
  // Only spawns the request; nothing runs until the next settle().
  void read(const std::string& name) { spawn(context_, holders_.read(name)); }
  void write(const std::string& name) { spawn(context_, holders_.write(name)); }
  // Runs everything that can run; waiting requests stay suspended. A context
  // that ran out of work stops, hence the restart.
  const Events& settle() {
    context_.restart();
    context_.poll();
    return holders_.events;
  }

  // Members are destroyed in reverse order: context_ goes first, dropping suspended requests, then
  // holders_ with its guards, then lock_.
  AsyncRwLock lock_;
  Holders holders_{lock_};
  asio::io_context context_;
};

TEST_F(AsyncRwLockTest, ReadersShare) {
  read("r1");
  read("r2");
  read("r3");
  EXPECT_EQ(settle(), (Events{"r1", "r2", "r3"}));
  EXPECT_TRUE(holders_.holds("r1") && holders_.holds("r2") && holders_.holds("r3"));
}

TEST_F(AsyncRwLockTest, WriterExcludesReadersAndWriters) {
  write("w1");
  read("r1");
  write("w2");
  // w1 takes the lock; r1 and w2 stay queued behind it.
  EXPECT_EQ(settle(), (Events{"w1"}));
  holders_.release("w1");
  EXPECT_EQ(settle(), (Events{"w1", "r1"}));
  holders_.release("r1");
  EXPECT_EQ(settle(), (Events{"w1", "r1", "w2"}));
}

TEST_F(AsyncRwLockTest, WriterWaitsForEveryReader) {
  read("r1");
  read("r2");
  write("w");
  EXPECT_EQ(settle(), (Events{"r1", "r2"}));
  holders_.release("r2");
  // Releasing one of two readers is not enough: w still waits for r1.
  EXPECT_EQ(settle(), (Events{"r1", "r2"}));
  holders_.release("r1");
  EXPECT_EQ(settle(), (Events{"r1", "r2", "w"}));
}

TEST_F(AsyncRwLockTest, ReaderAfterWaitingWriterWaitsBehindIt) {
  read("r1");
  // Settling between requests fixes their queue order. r2 then arrives while w waits, so it is not
  // granted even though only a reader holds the lock.
  settle();
  write("w");
  settle();
  read("r2");
  EXPECT_EQ(settle(), (Events{"r1"}));
  holders_.release("r1");
  EXPECT_EQ(settle(), (Events{"r1", "w"}));
  holders_.release("w");
  EXPECT_EQ(settle(), (Events{"r1", "w", "r2"}));
}

TEST_F(AsyncRwLockTest, ConsecutiveReadersAtHeadAreGrantedTogether) {
  write("w1");
  read("r1");
  read("r2");
  write("w2");
  read("r3");
  EXPECT_EQ(settle(), (Events{"w1"}));
  holders_.release("w1");
  // Both readers at the head are granted together after w1. w2 then blocks r3, although r3 is a
  // reader.
  EXPECT_EQ(settle(), (Events{"w1", "r1", "r2"}));
  EXPECT_TRUE(holders_.holds("r1") && holders_.holds("r2"));
  holders_.release("r1");
  EXPECT_EQ(settle(), (Events{"w1", "r1", "r2"}));
  holders_.release("r2");
  EXPECT_EQ(settle(), (Events{"w1", "r1", "r2", "w2"}));
  holders_.release("w2");
  EXPECT_EQ(settle(), (Events{"w1", "r1", "r2", "w2", "r3"}));
}

TEST_F(AsyncRwLockTest, ReleaseDoesNotResumeTheWaiterInline) {
  write("w1");
  write("w2");
  settle();
  holders_.release("w1");
  EXPECT_EQ(holders_.events, (Events{"w1"}));  // granted, but only posted so far
  EXPECT_EQ(settle(), (Events{"w1", "w2"}));
}

TEST_F(AsyncRwLockTest, GuardReleasesOnDestructionAndMove) {
  // Keeps the guard outside the coroutine so the test decides when it is destroyed.
  std::optional<WriteGuard> moved;
  auto task = [&]() -> asio::awaitable<void> {
    WriteGuard first = co_await lock_.write();
    WriteGuard second = std::move(first);
    EXPECT_FALSE(first.holds());
    moved.emplace(std::move(second));
  };
  spawn(context_, task());
  settle();
  ASSERT_TRUE(moved && moved->holds());
  read("r");
  // The moved-to guard still holds the write lock, so r waits.
  EXPECT_EQ(settle(), Events{});
  moved.reset();
  EXPECT_EQ(settle(), (Events{"r"}));
}

TEST_F(AsyncRwLockTest, GrantResumesWaiterOnItsOwnExecutor) {
  asio::io_context other;
  bool on_other = false;
  write("w");
  settle();
  auto waiter = [&]() -> asio::awaitable<void> {
    auto guard = co_await lock_.read();
    // Records whether the grant resumed the waiter on `other`'s thread.
    on_other = other.get_executor().running_in_this_thread();
  };
  spawn(other, waiter());
  other.poll();
  holders_.release("w");
  settle();  // the releasing context does not run the grant
  EXPECT_FALSE(on_other);
  other.run();
  EXPECT_TRUE(on_other);
}

TEST_F(AsyncRwLockTest, GuardReleasedFromAnotherThread) {
  write("w");
  read("r");
  EXPECT_EQ(settle(), (Events{"w"}));
  // The grant is posted to context_, whose run() below executes it.
  std::thread releaser([this] { holders_.release("w"); });
  releaser.join();
  context_.restart();
  context_.run();
  EXPECT_EQ(holders_.events, (Events{"w", "r"}));
}

// Each coroutine frame holds a copy of `alive`, so its use count shows how many frames still
// exist. Reaching the failure line would mean a dropped request was granted.
asio::awaitable<void> wait_forever(AsyncRwLock& lock, bool writer, std::shared_ptr<int> alive) {
  if (writer) {
    auto guard = co_await lock.write();
  } else {
    auto guard = co_await lock.read();
  }
  ADD_FAILURE() << "a dropped request was granted, " << *alive;
}

// Requests of a context that shuts down while they wait are dropped with
// their coroutines; the lock outlives that context and still works.
TEST(AsyncRwLockShutdownTest, ContextShutDownWithRequestsQueued) {
  AsyncRwLock lock;
  asio::io_context context;
  Holders holders(lock);
  spawn(context, holders.write("w"));
  context.poll();

  auto alive = std::make_shared<int>(0);
  {
    asio::io_context doomed;
    spawn(doomed, wait_forever(lock, false, alive));
    spawn(doomed, wait_forever(lock, true, alive));
    spawn(doomed, wait_forever(lock, false, alive));
    doomed.poll();
    // The test's own pointer plus three suspended frames, all queued behind w.
    EXPECT_EQ(alive.use_count(), 4);
  }
  // Destroying `doomed` destroyed all three frames.
  EXPECT_EQ(alive.use_count(), 1);

  // Later requests are still granted in turn, so no dropped request is left blocking the queue.
  holders.release("w");
  spawn(context, holders.write("w2"));
  context.restart();
  context.poll();
  holders.release("w2");
  spawn(context, holders.read("r"));
  context.restart();
  context.run();
  EXPECT_EQ(holders.events, (Events{"w", "w2", "r"}));
}

// A grant posted to a context that is destroyed before it runs the grant is
// given back, so the lock does not stay taken by a task that no longer exists.
TEST(AsyncRwLockShutdownTest, UndeliveredGrantIsGivenBack) {
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "writer" : "reader");
    AsyncRwLock lock;
    asio::io_context context;
    Holders holders(lock);
    spawn(context, holders.write("w"));
    context.poll();
    {
      Holders doomed_holders(lock);
      asio::io_context doomed;
      spawn(doomed, writer ? doomed_holders.write("dw") : doomed_holders.read("dr"));
      doomed.poll();
      holders.release("w");  // the grant goes to `doomed`, which never runs again
    }
    // w2 is granted only if the grant that `doomed` never ran was given back when it was
    // destroyed.
    spawn(context, holders.write("w2"));
    context.restart();
    context.poll();
    EXPECT_EQ(holders.events, (Events{"w", "w2"}));
  }
}

// Many tasks on several threads of two contexts, readers and writers mixed,
// each holding the lock across a suspension: no writer ever overlaps anyone.
TEST(AsyncRwLockStressTest, MutualExclusionAcrossThreads) {
  constexpr int kTasksPerContext = 8;
  constexpr int kIterations = 300;
  AsyncRwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  std::atomic<long> writes_done{0};
  // Not atomic. It matches writes_done only if no two writers ever overlapped.
  long plain_counter = 0;  // written only under the write lock

  auto task = [&](int id) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < kIterations; ++i) {
      // One iteration in four is a write. Any 300 consecutive values of i + id hold 75 multiples
      // of 4, so 16 tasks make 1200 writes, matching 2 * 8 * 300 / 4.
      if ((i + id) % 4 == 0) {
        auto guard = co_await lock.write();
        // fetch_add returns the earlier count, so a nonzero value means another writer already
        // held the lock.
        if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
        ++plain_counter;
        // Suspends while holding the lock, so other tasks run meanwhile and would show any
        // overlap.
        co_await asio::post(executor, asio::use_awaitable);
        if (writers.load() != 1 || readers.load() != 0) ++violations;
        writers.fetch_sub(1);
        ++writes_done;
      } else {
        auto guard = co_await lock.read();
        readers.fetch_add(1);
        if (writers.load() != 0) ++violations;
        co_await asio::post(executor, asio::use_awaitable);
        if (writers.load() != 0) ++violations;
        readers.fetch_sub(1);
      }
    }
  };

  // Each context is run by two threads, so tasks of one context also race each other.
  asio::io_context first(2);
  asio::io_context second(2);
  for (int id = 0; id < kTasksPerContext; ++id) {
    spawn(first, task(id));
    spawn(second, task(kTasksPerContext + id));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] { first.run(); });
    threads.emplace_back([&] { second.run(); });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(readers.load(), 0);
  EXPECT_EQ(writers.load(), 0);
  EXPECT_EQ(writes_done.load(), 2L * kTasksPerContext * kIterations / 4);
  EXPECT_EQ(plain_counter, writes_done.load());
}

}  // namespace
}  // namespace ps
