#include "internal/base/rw_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace torvelin::base {
namespace {

using namespace std::chrono_literals;

// Readers share the lock; a writer is alone with it.
TEST(WriterPreferringMutexTest, ReadersShareWritersExclude) {
  WriterPreferringMutex mu;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> broken{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 7 == 0) {
          std::unique_lock lock(mu);
          if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
          writers.fetch_sub(1);
        } else {
          std::shared_lock lock(mu);
          readers.fetch_add(1);
          if (writers.load() != 0) broken = true;
          readers.fetch_sub(1);
        }
      }
    });
  }
  threads.clear();
  EXPECT_FALSE(broken.load());
}

// Four readers that each hold the lock for 10 ms and overlap, so that the lock is never free of
// readers: a writer still gets in once the readers inside have left, and no reader enters while
// it waits or holds the lock. (glibc's std::shared_mutex keeps such a writer out for as long as
// the stream lasts.) The deadline only catches a writer that never gets in.
TEST(WriterPreferringMutexTest, WaitingWriterGoesAheadOfNewReaders) {
  WriterPreferringMutex mu;
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  std::atomic<bool> writer_in{false};
  std::atomic<bool> reader_during_writer{false};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::this_thread::sleep_for(std::chrono::milliseconds(r * 3));
      while (!stop.load()) {
        std::shared_lock lock(mu);
        if (writer_in.load()) reader_during_writer = true;
        ++inside;
        std::this_thread::sleep_for(10ms);
        --inside;
      }
    });
  }
  // Let the stream start so that the writer has to wait behind it.
  while (inside.load() == 0) std::this_thread::yield();
  std::promise<void> got;
  std::jthread writer([&] {
    std::unique_lock lock(mu);
    writer_in = true;
    EXPECT_EQ(inside.load(), 0);
    std::this_thread::sleep_for(30ms);
    writer_in = false;
    got.set_value();
  });
  const bool in_time = got.get_future().wait_for(20s) == std::future_status::ready;
  stop = true;
  readers.clear();
  writer.join();
  EXPECT_TRUE(in_time) << "the writer did not get the lock while readers kept coming";
  EXPECT_FALSE(reader_during_writer.load());
}

// Writers queued behind one another all get their turn before the readers waiting with them.
TEST(WriterPreferringMutexTest, QueuedWritersAndReadersAllFinish) {
  WriterPreferringMutex mu;
  int value = 0;
  std::vector<std::jthread> threads;
  {
    std::unique_lock hold(mu);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        std::unique_lock lock(mu);
        ++value;
      });
      threads.emplace_back([&] {
        std::shared_lock lock(mu);
        (void)value;
      });
    }
    std::this_thread::sleep_for(20ms);
  }
  threads.clear();
  EXPECT_EQ(value, 4);
}

}  // namespace
}  // namespace torvelin::base
