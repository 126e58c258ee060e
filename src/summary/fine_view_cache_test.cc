#include "summary/fine_view_cache.h"

#include <gtest/gtest.h>

namespace tidemark::trend::serve {
namespace {

/// An answer of one signal with `spans` spans, told apart by `records`.
std::shared_ptr<const TrendAnswer> answer(size_t spans, uint64_t records) {
  auto a = std::make_shared<TrendAnswer>();
  SignalSeries s("IORSH_AI_01", SignalSeries::Kind::Range);
  for (size_t i = 0; i < spans; ++i) s.add(Span{double(i), double(i) + 1, 0, 0, 0}, BucketGrid{0, 1}, spans + 1);
  a->trend.signals.push_back(std::move(s));
  a->trend.records = records;
  a->files = {"signals.20261217100000.msgpack.xz"};
  return a;
}

FineViewKey key(double since, uint64_t inode = 7) {
  return FineViewKey{{FileKey{1, inode, 1000, 5}}, since, since + 60, 1500, {}, 2e9};
}

TEST(FineViewCache, KeepsAnAnswerForExactlyItsKey) {
  FineViewCache cache(1u << 20);
  cache.put(key(100), answer(10, 1));
  ASSERT_TRUE(cache.find(key(100)));
  EXPECT_EQ(cache.find(key(100))->trend.records, 1u);
  // Anything else is another view: another window, points, keys, or a file
  // that is no longer the same (replaced, grown).
  FineViewKey other = key(100);
  other.points = 1499;
  FineViewKey keys = key(100);
  keys.keys = {"IORSH_*"};
  FineViewKey until = key(100);
  until.until += 0.001;
  FineViewKey grown = key(100);
  grown.files[0].size += 1;
  for (const FineViewKey& k : {key(101), key(100, 8), other, keys, until, grown}) EXPECT_FALSE(cache.find(k));
  EXPECT_EQ(cache.count(), 1u);
}

TEST(FineViewCache, TheLeastRecentlyUsedGoFirstUnderTheCap) {
  const size_t one = FineViewCache::bytes_of(*answer(1000, 0)) + 4096;
  FineViewCache cache(one * 2 + one / 2);  // room for two
  cache.put(key(1), answer(1000, 1));
  cache.put(key(2), answer(1000, 2));
  ASSERT_TRUE(cache.find(key(1)));  // 1 is now used last: 2 goes first
  cache.put(key(3), answer(1000, 3));
  EXPECT_TRUE(cache.find(key(1)));
  EXPECT_FALSE(cache.find(key(2)));
  EXPECT_TRUE(cache.find(key(3)));
  EXPECT_EQ(cache.count(), 2u);
  EXPECT_LE(cache.bytes(), one * 2 + one / 2);
  // The same key again replaces its answer, counted once.
  const size_t before = cache.bytes();
  cache.put(key(3), answer(1000, 4));
  EXPECT_EQ(cache.find(key(3))->trend.records, 4u);
  EXPECT_EQ(cache.bytes(), before);
  // An answer larger than the whole cap is not kept, and evicts nothing.
  cache.put(key(9), answer(100000, 9));
  EXPECT_FALSE(cache.find(key(9)));
  EXPECT_EQ(cache.count(), 2u);
}

}  // namespace
}  // namespace tidemark::trend::serve
