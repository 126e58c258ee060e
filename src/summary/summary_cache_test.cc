/*
 * Checks the cache from outside: one build for simultaneous requests, eviction in order of use, no
 * trace of a build that gave nothing, and less room when bytes are reserved. Caps are set as
 * multiples of one measured summary, so the tests do not depend on its exact size.
 */
#include "summary/summary_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tidemark::trend::serve {
namespace {

std::shared_ptr<const FileSummary> summary_of_size(size_t cells) {
  auto s = std::make_shared<FileSummary>();
  s->signals.resize(1);
  s->signals[0].levels[1].resize(cells);
  return s;
}

TEST(SummaryCache, BuildsEachFileOnceWhenAskedAtOnce) {
  SummaryCache cache(1u << 30);
  std::atomic<int> builds{0};
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const FileSummary>> got(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      got[i] = cache.get(FileKey{1, 2, 3, 4}, [&] {
        ++builds;
        // Holds the first build open long enough for the other threads to arrive and wait on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return summary_of_size(10);
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds, 1);
  // Compares pointers: the four requests share one object, not equal copies.
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(SummaryCache, EvictsTheLeastRecentlyUsedUnderItsCap) {
  const size_t one = summary_of_size(1000)->bytes();
  // Room for two and a half summaries, so a third one pushes one out.
  SummaryCache cache(one * 2 + one / 2);
  int builds = 0;
  auto get = [&](uint64_t ino) {
    return cache.get(FileKey{1, ino, 0, 0}, [&] {
      ++builds;
      return summary_of_size(1000);
    });
  };
  const auto a = get(1);
  get(2);
  get(1);  // 1 used after 2: 2 goes first
  get(3);
  EXPECT_EQ(cache.count(), 2u);
  EXPECT_LE(cache.bytes(), one * 2 + one / 2);
  EXPECT_EQ(builds, 3);
  get(1);
  EXPECT_EQ(builds, 3);
  get(2);
  // 2 went when 3 came in, so it is built again, and 3 goes in turn.
  EXPECT_EQ(builds, 4);
  // A summary still held by a request outlives its eviction.
  get(4);
  get(5);
  // The order was 2, 1 before these calls: 4 pushed out 1, then 5 pushed out 2.
  EXPECT_FALSE(cache.peek(FileKey{1, 1, 0, 0}));
  EXPECT_EQ(a->signals[0].levels[1].size(), 1000u);
}

TEST(SummaryCache, AFailedOrCancelledBuildIsNotKept) {
  SummaryCache cache(1u << 30);
  EXPECT_FALSE(cache.get(FileKey{1, 1, 0, 0}, [] { return nullptr; }));
  EXPECT_EQ(cache.count(), 0u);
  EXPECT_TRUE(cache.get(FileKey{1, 1, 0, 0}, [] { return summary_of_size(1); }));
  EXPECT_EQ(cache.count(), 1u);
}

TEST(SummaryCache, BytesHeldElsewhereLeaveLessRoom) {
  const size_t one = summary_of_size(1000)->bytes();
  SummaryCache cache(one * 4);
  for (uint64_t ino = 1; ino <= 3; ++ino) cache.get(FileKey{1, ino, 0, 0}, [] { return summary_of_size(1000); });
  EXPECT_EQ(cache.count(), 3u);
  cache.set_reserved(one * 2);
  EXPECT_EQ(cache.room(), one * 2);
  // Three were held and the room fell from four to two, so one had to go.
  EXPECT_EQ(cache.count(), 2u);
  EXPECT_FALSE(cache.peek(FileKey{1, 1, 0, 0}));  // the least recently used went
  cache.set_reserved(one * 5);                    // more than the cap: no room at all
  EXPECT_EQ(cache.room(), 0u);
  EXPECT_EQ(cache.count(), 0u);
  cache.set_reserved(0);
  cache.get(FileKey{1, 1, 0, 0}, [] { return summary_of_size(1000); });
  EXPECT_EQ(cache.count(), 1u);
}

}  // namespace
}  // namespace tidemark::trend::serve
