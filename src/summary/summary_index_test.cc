#include "summary/summary_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "logging/log.h"
#include "page.h"
#include "reader/at_state.h"
#include "reader/key_filter.h"
#include "reader/many_record_reader.h"
#include "reader/record_window.h"
#include "reader/signal_facts.h"
#include "summary/history_trend_source.h"
#include "support/history.h"
#include "support/process.h"
#include "support/text.h"

namespace tidemark::trend::serve {
namespace {

using testing::contains;
using testing::TempDir;

constexpr const char* kA1 = "IORSH_AI_1";
constexpr const char* kOp = "MEMSH_G_Operation";
constexpr double kT0 = 1797465600;  // 2026-12-17 00:00:00 UTC, the day the file names give

/// The log at Warn and above on standard error, so a test can read what a call said.
void log_to_stderr() {
  // Function statics: the first call makes the directory and starts the log, and later calls do
  // nothing. The directory is static as well, so that it lasts as long as the log file written
  // into it.
  static const TempDir dir;
  static const bool done = (log::log_init(std::string("warn"), dir / "index.log", "warn"), true);
  (void)done;
}

/// A file from t0 to t1: a range every 0.5 s, a value that changes every
/// 7 s and is forced at the file's start and end.
std::vector<Record> file_records(double t0, double t1, int seed) {
  std::vector<Record> r{testing::header_at(t0, {kA1, kOp})};
  std::get<HeaderRecord>(r[0]).aggregated_keys = {kA1};
  // One record serves for both edges: it is pushed by copy at t0, then given a new time and value
  // after the loop and pushed again at t1.
  ValueRecord forced;
  forced.type_ = ValueType::ValueInteger;
  forced.k = kOp;
  forced.v = RecordNum::Int(seed);
  forced.reason = ValueReason::Forced;
  forced.t = t0;
  r.push_back(forced);
  double prev = t0;
  for (double t = t0 + 0.5; t < t1; t += 0.5) {
    const double x = std::sin(t / 11.0 + seed) * 20;
    r.push_back(testing::range_at(t, x - 1, x + 1, kA1, prev));
    prev = t;
    // t - t0 is a multiple of 0.5, so the remainder is below 0.5 only when it is 0: values fall at
    // t0 + 7, t0 + 14 and so on, and none at t0 + 0.5.
    if (std::fmod(t - t0, 7.0) < 0.5) r.push_back(testing::value_at(t, static_cast<int32_t>(t) % 17 + seed));
  }
  forced.t = t1;
  forced.v = RecordNum::Int(-seed);
  r.push_back(forced);
  r.push_back(testing::footer_at(t1));
  return r;
}

std::string json_of(const Record& r) { return encode_json(r); }

void expect_same_summary(const FileSummary& got, const FileSummary& want, size_t from, size_t to = kLevels - 1) {
  EXPECT_EQ(got.first_t, want.first_t);
  EXPECT_EQ(got.last_t, want.last_t);
  EXPECT_EQ(got.records, want.records);
  ASSERT_EQ(got.gaps.size(), want.gaps.size());
  EXPECT_EQ(got.base_level, std::max(from, want.base_level));
  EXPECT_EQ(got.top_level, std::min(to, want.top_level));
  EXPECT_EQ(got.first_cell, want.first_cell);
  ASSERT_EQ(got.signals.size(), want.signals.size());
  for (size_t i = 0; i < got.signals.size(); ++i) {
    const SignalCells& g = got.signals[i];
    const SignalCells& w = want.signals[i];
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.kind, w.kind);
    EXPECT_EQ(g.records, w.records);
    for (size_t l = 0; l < kLevels; ++l) {
      if (l < got.base_level || l > got.top_level) {
        EXPECT_TRUE(g.levels[l].empty()) << g.name << " level " << l;
        continue;
      }
      ASSERT_EQ(g.levels[l].size(), w.levels[l].size()) << g.name << " level " << l;
      for (size_t c = 0; c < w.levels[l].size(); ++c) {
        ASSERT_TRUE(same_cell(g.levels[l].at(c), w.levels[l].at(c))) << g.name << " level " << l << " cell " << c;
      }
    }
  }
}

// Compares the facts of a file's signals. Records are compared as their JSON text, which covers
// what the encoding writes and makes a failure readable.
void expect_same_signals(const reader::FileSignals& got, const reader::FileSignals& want) {
  EXPECT_EQ(got.first_t, want.first_t);
  EXPECT_EQ(got.min_t, want.min_t);
  EXPECT_EQ(got.max_t, want.max_t);
  EXPECT_EQ(got.keys, want.keys);
  EXPECT_EQ(got.aggregated, want.aggregated);
  // Once both sides agree on having a header, testing one of them is enough before both are
  // dereferenced.
  ASSERT_EQ(got.first_header.has_value(), want.first_header.has_value());
  if (got.first_header) {
    EXPECT_EQ(json_of(*got.first_header), json_of(*want.first_header));
  }
  // With the counts equal, finding each wanted key in `got` proves the key sets equal; at() throws
  // on a missing key.
  ASSERT_EQ(got.signals.size(), want.signals.size());
  for (const auto& [k, w] : want.signals) {
    const auto& g = got.signals.at(k);
    EXPECT_EQ(g.range, w.range) << k;
    EXPECT_EQ(g.first_t, w.first_t) << k;
    EXPECT_EQ(json_of(g.newest), json_of(w.newest)) << k;
    ASSERT_EQ(g.change.has_value(), w.change.has_value()) << k;
    if (g.change) {
      EXPECT_EQ(json_of(*g.change), json_of(*w.change)) << k;
    }
  }
}

// Holds one entry and its encoded bytes. Summary and facts come from reading a real file, while
// the key, the time and the blocks are set by hand, since decoding only has to give them back.
class IndexEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_history_file(file_, file_records(86000, 90000, 3));
    reading_ = read_file(file_, 2e9, nullptr);
    ASSERT_TRUE(reading_.summary);
    entry_.name = "signals.20261217000000.msgpack.xz";
    entry_.key = FileKey{1, 2, 3, 4};
    entry_.latest = 2e9;
    entry_.summary = reading_.summary;
    entry_.facts = reading_.signals;
    // The second element is block 3, not 1, so a decoder that gave positions in the list instead
    // of the stored block numbers would be caught.
    entry_.blocks = {{0, 86000, 87000.5}, {3, 87000.5, 90000}};
    bytes_ = encode_entry(entry_);
  }

  TempDir dir_;
  // Initialised from dir_, which therefore has to be declared before it.
  std::string file_ = dir_ / "signals.20261217000000.msgpack.xz";
  FileReading reading_;
  IndexEntry entry_;
  std::string bytes_;
};

TEST_F(IndexEntryTest, ReadsBackWhatWasWrittenPartByPart) {
  const EntryWants all{kFinishedLevel, true, true};
  const ReadEntry back = decode_entry(bytes_, all, "the path");
  ASSERT_TRUE(back.entry) << back.error;
  EXPECT_EQ(back.entry->name, entry_.name);
  EXPECT_EQ(back.entry->key, entry_.key);
  EXPECT_EQ(back.entry->latest, entry_.latest);
  EXPECT_EQ(back.entry->summary->path, "the path");
  expect_same_summary(*back.entry->summary, *entry_.summary, kFinishedLevel);
  expect_same_signals(*back.entry->facts, *entry_.facts);
  ASSERT_EQ(back.entry->blocks.size(), 2u);
  EXPECT_EQ(back.entry->blocks[1].block, 3u);
  EXPECT_EQ(back.entry->blocks[1].max_t, 90000);
  // The blocks' times alone, or with where a view takes up the file at each.
  IndexEntry with_starts = entry_;
  with_starts.starts = {BlockStart{3, *entry_.facts->first_header, {}, {}}};
  const std::string started = encode_entry(with_starts);
  EntryWants times;
  times.blocks = times.block_times_only = true;
  for (const bool only : {true, false}) {
    times.block_times_only = only;
    const ReadEntry b = decode_entry(started, times, "p");
    ASSERT_TRUE(b.entry) << b.error;
    EXPECT_EQ(b.entry->blocks.size(), 2u);
    EXPECT_EQ(b.entry->starts.size(), only ? 0u : 1u);
  }

  // The coarse levels alone, and nothing but the head.
  for (size_t from : {size_t{2}, size_t{4}, kLevels - 1}) {
    const ReadEntry coarse = decode_entry(bytes_, EntryWants{from, false, false}, "p");
    ASSERT_TRUE(coarse.entry) << coarse.error;
    expect_same_summary(*coarse.entry->summary, *entry_.summary, from);
    EXPECT_FALSE(coarse.entry->facts);
    // One level alone, as a coarse view takes it.
    const ReadEntry one = decode_entry(bytes_, EntryWants{from, false, false, false, from}, "p");
    ASSERT_TRUE(one.entry) << one.error;
    expect_same_summary(*one.entry->summary, *entry_.summary, from, from);
  }
  const ReadEntry head = decode_entry(bytes_, EntryWants{}, "p");
  ASSERT_TRUE(head.entry) << head.error;
  EXPECT_FALSE(head.entry->summary);
  // The facts of the first record alone, as the catalogue takes them.
  EntryWants first;
  first.first = true;
  const ReadEntry catalogue = decode_entry(bytes_, first, "p");
  ASSERT_TRUE(catalogue.entry && catalogue.entry->facts) << catalogue.error;
  EXPECT_EQ(catalogue.entry->facts->first_t, entry_.facts->first_t);
  ASSERT_TRUE(catalogue.entry->facts->first_header && entry_.facts->first_header);
  EXPECT_EQ(Record(*catalogue.entry->facts->first_header), Record(*entry_.facts->first_header));
  EXPECT_TRUE(catalogue.entry->facts->signals.empty());
  // A header longer than the front the catalogue inflates first: the section is read whole.
  auto many = std::make_shared<reader::FileSignals>(*entry_.facts);
  for (int i = 0; i < 3000; ++i) many->first_header->keys.push_back("MEMSH_A_LONG_SIGNAL_NAME_" + std::to_string(i));
  IndexEntry wide = entry_;
  wide.facts = many;
  const ReadEntry long_header = decode_entry(encode_entry(wide), first, "p");
  ASSERT_TRUE(long_header.entry && long_header.entry->facts) << long_header.error;
  EXPECT_EQ(Record(*long_header.entry->facts->first_header), Record(*many->first_header));
}

TEST_F(IndexEntryTest, AnyFlippedByteOrCutIsRefused) {
  const EntryWants all{kFinishedLevel, true, true};
  // Every byte of the lead and head, then bytes spread over the sections.
  std::vector<size_t> at;
  for (size_t i = 0; i < std::min<size_t>(bytes_.size(), 400); ++i) at.push_back(i);
  // The step grows with the size, which keeps this to about 300 positions: 60000 bytes give a step
  // of 201 and 297 positions.
  for (size_t i = 400; i < bytes_.size(); i += 1 + bytes_.size() / 300) at.push_back(i);
  // The step can jump over the last byte, so it is added by hand.
  at.push_back(bytes_.size() - 1);
  for (size_t i : at) {
    std::string damaged = bytes_;
    // XOR with a single bit always changes the byte, so no round can pass on undamaged data.
    damaged[i] = static_cast<char>(damaged[i] ^ 0x10);
    const ReadEntry r = decode_entry(damaged, all, "p");
    EXPECT_FALSE(r.entry) << "byte " << i << " flipped";
    EXPECT_FALSE(r.error.empty());
  }
  // From nothing at all to a single missing byte: an entry that was only partly written must be
  // refused too, and without reading past its end.
  for (size_t n : {size_t{0}, size_t{5}, size_t{30}, bytes_.size() / 2, bytes_.size() - 1}) {
    const ReadEntry r = decode_entry(bytes_.substr(0, n), all, "p");
    EXPECT_FALSE(r.entry) << "cut to " << n << " bytes";
  }
  std::string other_version = bytes_;
  // A changed byte 12 has to be reported as another format version, not merely as damage.
  other_version[12] = static_cast<char>(other_version[12] + 1);
  EXPECT_TRUE(contains(decode_entry(other_version, all, "p").error, "format version"));
}

// Three history files and an index directory, made anew for each test. Each index() call returns a
// new SummaryIndex on the same directory, so two of them share only what is on disk, which is how
// the tests play a server restart. source(nullptr) gives the answers without an index.
class IndexedHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_to_stderr();
    // The 5 s between the first two files exceed the 1 s that counts as a gap; the 0.5 s between
    // the last two don't. Both cases of joining files are thus in the views.
    write("signals.20261217000000.msgpack.xz", file_records(kT0 + 1000, kT0 + 1600, 1));
    write("signals.20261217001000.msgpack.xz", file_records(kT0 + 1605, kT0 + 2400, 2));
    write("signals.20261217004000.msgpack.xz", file_records(kT0 + 2400.5, kT0 + 3000, 3));
  }
  void write(const std::string& name, const std::vector<Record>& records) {
    testing::write_history_file(history_ / name, records);
    // Kept in the order written, which is also the order in time; tests pick files by position.
    files_.push_back(history_ / name);
  }
  std::shared_ptr<SummaryIndex> index() { return std::make_shared<SummaryIndex>(index_.path(), 0, "test"); }
  std::unique_ptr<HistoryTrendSource> source(std::shared_ptr<SummaryIndex> index) {
    return std::make_unique<HistoryTrendSource>(std::nullopt, history_.path(), std::vector<std::string>{}, 64u << 20,
                                                900, std::move(index));
  }
  /// The answers of a few views, as text.
  static std::string answers(HistoryTrendSource& src) {
    std::string out;
    // Bucket widths asked for run from about 1.1 s (2000 s in 1800 points) to 172.8 s (a day in
    // 500), so that both fine and coarse levels are drawn on. The fourth view spans the gap
    // between the first two files.
    for (const TrendQuery& q : {TrendQuery{kT0 + 1000, kT0 + 3000, {}, 200},
                                TrendQuery{kT0 + 1000, kT0 + 3000, {}, 1800}, TrendQuery{kT0 + 900, kT0 + 4000, {}, 30},
                                TrendQuery{kT0 + 1500, kT0 + 1700, {}, 150}, TrendQuery{kT0, kT0 + 86400, {}, 500}}) {
      const auto a = src.trend(q, nullptr);
      // Not an ASSERT, which needs a void function; the `continue` below keeps an absent answer
      // from being dereferenced.
      EXPECT_TRUE(a);
      if (!a) continue;
      out += fmt::format("{} {} {} {}\n", a->trend.grid.origin, a->trend.grid.width, a->trend.records,
                         a->trend.gaps.size());
      for (const SignalSeries& s : a->trend.signals) {
        for (const Bucket& b : s.buckets()) {
          // fmt prints a floating-point number with the digits needed to read the same value back,
          // so equal text means equal numbers, not merely close ones.
          out += fmt::format("{} {} {} {} {} {};", b.min, b.max, b.wsum, b.dur, b.records, b.end_value);
        }
        out += "\n";
      }
    }
    return out;
  }

  TempDir history_;
  TempDir index_;
  std::vector<std::string> files_;
};

TEST_F(IndexedHistoryTest, ARestartedServerDrawsFromTheIndexWithoutReadingAFile) {
  // The answers without an index, taken first as the measure for both sources below.
  const std::string without = answers(*source(nullptr));
  auto first = source(index());
  EXPECT_EQ(first->build_index(2, nullptr), 3u);
  EXPECT_EQ(first->files_summarised(), 3u);
  EXPECT_EQ(answers(*first), without);

  // The directories made for the index are its user's alone.
  const std::string folder = std::filesystem::path(index()->entry_path(files_[0])).parent_path();
  // The mask leaves out the set-id and sticky bits, which a directory may inherit from its parent;
  // what remains must be exactly rwx for the owner.
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  auto restarted = source(index());
  EXPECT_EQ(answers(*restarted), without);
  // The answers alone can't tell the index from the files: this count shows that no file was
  // summarised again.
  EXPECT_EQ(restarted->files_summarised(), 0u) << "every view drawn from the index";
  EXPECT_GT(restarted->entries_loaded(), 0u);
  EXPECT_EQ(source(index())->build_index(2, nullptr), 0u) << "nothing left to make";
}

TEST_F(IndexedHistoryTest, AnEntryThatDoesNotMatchIsMadeAgainWithAWarn) {
  auto idx = index();
  source(idx)->build_index(1, nullptr);
  const std::string entry = idx->entry_path(files_[1]);
  // The intact entry, from which each case makes its damage.
  const std::string good = testing::read_file(entry);
  const struct {
    const char* what;
    std::function<void()> damage;
    const char* said;
  } cases[] = {
      {"a flipped byte",
       [&] {
         std::string b = good;
         // One bit in the middle of the entry changes while its length stays the same.
         b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 1);
         testing::write_file(entry, b);
       },
       "fails its checksum"},
      {"cut short", [&] { testing::write_file(entry, good.substr(0, good.size() / 3)); }, "is not used"},
      {"the file replaced under its name",
       [&] {
         // The case before has had the entry made again, so the known one is put back first. Then
         // the history file changes while its name and time span stay: seed 9 in place of 2. From
         // here on `good` no longer belongs to files_[1], so a case added after this one needs a
         // fresh copy.
         testing::write_file(entry, good);
         std::filesystem::remove(files_[1]);
         testing::write_history_file(files_[1], file_records(kT0 + 1605, kT0 + 2400, 9));
       },
       "made of another file"},
  };
  for (const auto& c : cases) {
    c.damage();
    // Taken after the damage, since the last case changes the history file and with it the right
    // answer.
    const std::string want = answers(*source(nullptr));
    ::testing::internal::CaptureStderr();
    auto src = source(idx);
    const std::string got = answers(*src);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, want) << c.what;
    EXPECT_TRUE(contains(err, c.said)) << c.what << ": " << err;
    // Five views need this entry, yet the refusal is logged once.
    EXPECT_EQ(testing::count(err, "is not used"), 1u) << c.what << ": said once, " << err;
    // Only the file whose entry was refused is read again; the other two still come from the
    // index.
    EXPECT_EQ(src->files_summarised(), 1u) << c.what;
    // Made again and stored: the next start reads it from the index.
    auto next = source(idx);
    EXPECT_EQ(answers(*next), want) << c.what;
    EXPECT_EQ(next->files_summarised(), 0u) << c.what;
  }
}

TEST_F(IndexedHistoryTest, AnUnusableIndexDirectoryLeavesTheViewsToTheFiles) {
  const std::string blocked = index_ / "a-file";
  // A plain file stands where the index directory should be, so no entry can be stored below it.
  testing::write_file(blocked, "not a directory");
  const std::string want = answers(*source(nullptr));
  ::testing::internal::CaptureStderr();
  auto src = source(std::make_shared<SummaryIndex>(blocked, 0, "test"));
  // The count is of files summarised, and it stays 3 although nothing can be stored.
  EXPECT_EQ(src->build_index(2, nullptr), 3u);
  EXPECT_EQ(answers(*src), want);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::count(err, "cannot be used"), 1u) << err;
}

TEST_F(IndexedHistoryTest, EntriesOfFilesGoneAreRemovedAndTheBudgetHolds) {
  auto idx = index();
  source(idx)->build_index(2, nullptr);
  std::filesystem::remove(files_[0]);
  // Nothing is left to summarise here; the run matters because it drops the entry whose history
  // file is gone.
  source(idx)->build_index(2, nullptr);
  EXPECT_FALSE(testing::exists(idx->entry_path(files_[0])));
  EXPECT_TRUE(testing::exists(idx->entry_path(files_[1])));
  // Files named on the command line say nothing of the others: none is removed.
  HistoryTrendSource named(std::vector<std::string>{files_[2]}, history_.path(), {}, 64u << 20, 900, idx);
  named.build_index(2, nullptr);
  EXPECT_TRUE(testing::exists(idx->entry_path(files_[1])));

  // A budget of one entry keeps the one used last.
  const uint64_t one = std::filesystem::file_size(idx->entry_path(files_[1]));
  // Room for one and a half entries: at 40000 bytes each the budget is 60000, which holds one but
  // not two.
  SummaryIndex small(index_.path(), one + one / 2, "test");
  // The write time of an entry tells when it was last used, so setting it two hours back makes
  // this one the first to go.
  std::filesystem::last_write_time(idx->entry_path(files_[1]),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  // Both names are passed as still present, so neither entry counts as left over and the one
  // removal is due to the budget.
  EXPECT_EQ(small.tidy(history_.path(), {"signals.20261217001000.msgpack.xz", "signals.20261217004000.msgpack.xz"}, 0),
            1u);
  EXPECT_FALSE(testing::exists(idx->entry_path(files_[1])));
  EXPECT_TRUE(testing::exists(idx->entry_path(files_[2])));
}

TEST(ChooseIndex, NeverInsideTheHistoryDirectory) {
  TempDir root;
  std::filesystem::create_directories(root / "history/signals");
  // A second way into the history directory. The path link/new/idx doesn't exist yet, so a check
  // has to resolve the part that does and can't just compare strings.
  std::filesystem::create_symlink(root / "history/signals", root / "link");
  const std::string history = root / "history/signals";
  for (const std::string& inside : {history, history + "/idx", root / "link/new/idx"}) {
    const ChosenIndex c = choose_index(inside, false, 0, history, "test");
    EXPECT_FALSE(c.index) << inside;
    EXPECT_TRUE(contains(c.refused, "inside the history directory")) << inside;
  }
  EXPECT_TRUE(choose_index(root / "idx", false, 0, history, "test").index);
  // The same path that was accepted above, now turned down by the flag alone.
  EXPECT_FALSE(choose_index(root / "idx", true, 0, history, "test").index) << "--no-index";
}

TEST_F(IndexedHistoryTest, QuestionsAnswerAlikeFromTheIndex) {
  auto idx = index();
  source(idx)->build_index(2, nullptr);
  const reader::SignalsLookup lookup = signals_lookup(idx);
  // Makes sure that the lookup knows a file; if it knew none, the comparisons below would pass by
  // reading the files.
  ASSERT_TRUE(lookup(files_[0]));
  const std::optional<double> none;
  const struct {
    std::optional<double> since, until;
    std::vector<std::string> keys;
  } cases[] = {
      {none, none, {}},
      {kT0 + 1700, none, {}},
      {none, kT0 + 2000, {}},
      {kT0 + 1000, kT0 + 2500, {kOp}},
      {kT0 + 2500, none, {"NOPE*"}},
  };
  for (const auto& c : cases) {
    // A filter remembers which of its patterns matched, so each run gets its own and unmatched()
    // can be compared afterwards.
    reader::KeyFilter f1(c.keys), f2(c.keys);
    const auto read = reader::last_changes(files_, c.since, c.until, f1, "test");
    const auto indexed = reader::last_changes(files_, c.since, c.until, f2, "test", lookup);
    ASSERT_EQ(read.found.size(), indexed.found.size());
    for (const auto& [k, r] : read.found) EXPECT_EQ(json_of(r), json_of(indexed.found.at(k))) << k;
    EXPECT_EQ(f1.unmatched(), f2.unmatched());
    // Without bounds the stored facts of whole files are enough, so nothing may be decoded. With a
    // bound inside a file its records may be needed, so no count is required.
    if (!c.since && !c.until) {
      EXPECT_EQ(indexed.files_decoded, 0u);
    }
  }
  // The newest file finished: --signals reads it from the index.
  reader::KeyFilter f1({}), f2({});
  const auto read = reader::list_signals(files_, f1, "test");
  const auto indexed = reader::list_signals(files_, f2, "test", lookup);
  ASSERT_EQ(read.size(), indexed.size());
  for (const auto& [k, s] : read) {
    const auto& t = indexed.at(k);
    EXPECT_EQ(s.range, t.range) << k;
    EXPECT_EQ(s.first_t, t.first_t) << k;
    EXPECT_EQ(s.last_t, t.last_t) << k;
    EXPECT_EQ(json_of(s.newest), json_of(t.newest)) << k;
  }
}

TEST(StartBlock, OnlyPastBlocksThatHoldNothingWanted) {
  // Blocks 2 and 3 overlap in time. For 41 the answer is block 2, whose newest record is at 41,
  // although block 3 begins at 40; only at 41.5 can block 2 be passed. The last block is the
  // answer even for 1e9.
  const std::vector<BlockTimes> blocks = {{0, 10, 19}, {1, 20, 29}, {2, 30, 41}, {3, 40, 49}};
  const struct {
    double since;
    size_t block;
  } cases[] = {{5, 0}, {19, 0}, {19.5, 1}, {29, 1}, {30, 2}, {41, 2}, {41.5, 3}, {1e9, 3}};
  for (const auto& c : cases) EXPECT_EQ(start_block(blocks, c.since), c.block) << c.since;
  // A block not listed (it holds no record, or may not start at a record boundary) is never passed.
  EXPECT_EQ(start_block({{0, 10, 19}, {2, 30, 41}}, 100), 0u);
  // Block 1 ends long before 100, but block 2 isn't listed, so the start stays at 1 and doesn't
  // jump to 3.
  EXPECT_EQ(start_block({{0, 10, 19}, {1, 20, 29}, {3, 40, 49}}, 100), 1u);
  // A NaN time is never taken for one before `since`.
  EXPECT_EQ(start_block({{0, 10, std::nan("")}, {1, 20, 29}}, 100), 0u);
}

// Files read from the block the index names give the records of a read of
// the whole file, for windows that start in every block and at its edges;
// and they do start past the first block.
TEST(BlockStarts, AReadFromTheBlockOfSinceGivesTheWholeReadsRecords) {
  TempDir history, index_dir;
  const std::vector<Record> records = testing::mixed_records(6000);
  std::vector<std::string> files;
  for (const char* name : {"signals.19700101001640.msgpack.xz", "signals.19700101001800.msgpack.xz"}) {
    files.push_back(history / name);
    testing::write_blocked_history_file(files.back(), records, 700);
  }
  auto index = std::make_shared<SummaryIndex>(index_dir.path(), 0, "test");
  HistoryTrendSource(std::nullopt, history.path(), {}, 64u << 20, 900, index).build_index(2, nullptr);
  EXPECT_EQ(HistoryTrendSource(std::nullopt, history.path(), {}, 64u << 20, 900, index).build_index(2, nullptr), 0u);

  std::vector<double> sinces = {0, 1000, 1100};
  for (size_t i = 0; i < records.size(); i += 350) {
    const double t = get_t(records[i]);
    for (double d : {-0.05, -0.01, 0.0, 0.005, 0.01}) sinces.push_back(t + d);
  }
  size_t started_later = 0, read_blockwise = 0;
  for (double since : sinces) {
    auto read = [&](bool blocks) {
      reader::ManyRecordReader many(files, false, "test");
      if (blocks) {
        const auto starts = block_starts(index, since, 1070.0);
        many.start_at(since, [&started_later, starts](const std::string& path) {
          auto s = starts(path);
          started_later += s ? 1 : 0;
          return s;
        });
        // The files it does not start later are read whole, block-wise.
        const auto ends = blockwise_ends(index, 1070.0);
        many.read_blockwise([&read_blockwise, ends](const std::string& path) {
          auto e = ends(path);
          read_blockwise += e ? 1 : 0;
          return e;
        });
      }
      reader::RecordWindow window(std::move(many), since, 1070);
      std::vector<Record> out;
      while (auto r = window.next()) out.push_back(std::move(*r));
      return out;
    };
    EXPECT_TRUE(testing::same_records(read(true), read(false))) << "since " << since;
  }
  EXPECT_GT(started_later, sinces.size() / 2);
  EXPECT_GT(read_blockwise, 0u);
}

/// A file from t0 to t1 of two range signals every 0.25 s and a value that
/// changes every 3.7 s, with the recorder stalled for `stall` seconds at
/// each of `stalls`.
std::vector<Record> stalled_records(double t0, double t1, const std::vector<double>& stalls, double stall) {
  std::vector<Record> r{testing::header_at(t0, {kA1, "IORSH_AI_2", kOp})};
  std::get<HeaderRecord>(r[0]).aggregated_keys = {kA1, "IORSH_AI_2"};
  r.push_back(testing::value_at(t0, 0));
  double prev = t0;
  double next_value = t0 + 3.7;
  int step = 0;
  for (double t = t0 + 0.25; t < t1; t += 0.25, ++step) {
    bool in_stall = false;
    // The bounds are strict: a 6 s stall at 130 keeps the ranges at 130 and 136 and drops those
    // from 130.25 to 135.75.
    for (double s : stalls) in_stall = in_stall || (t > s && t < s + stall);
    if (in_stall) continue;
    // After a stall every range starts anew: the stretch in between shows no range.
    if (t - prev > 1) prev = t - 0.25;
    const double x = std::sin(t / 7.0) * 30 + step % 5;
    r.push_back(testing::range_at(t, x - 1, x + 1, kA1, prev));
    r.push_back(testing::range_at(t, -x, -x + 0.5, "IORSH_AI_2", prev));
    prev = t;
    if (t >= next_value) {
      r.push_back(testing::value_at(t, step % 9));
      // Counted from the time the value was due, not from t, so rounding to the 0.25 s grid
      // doesn't add up: due at 3.7 and 7.4, written at 3.75 and 7.5. After a stall, overdue values
      // follow at successive steps until this catches up.
      next_value += 3.7;
    }
  }
  r.push_back(testing::footer_at(t1));
  return r;
}

// A fine view that starts inside a finished file the index knows reads it
// from the block that holds its start, and answers exactly as a read of the
// whole file: for views that start in every block, at the blocks' edges,
// inside and around stalls, and across files.
const std::vector<double> kStalls = {kT0 + 130, kT0 + 301.1, kT0 + 455, kT0 + 700};

/// Writes the records of stalled_records(kStalls) as `path`, in blocks of
/// 300 records and more that begin where a stall ends (a watch for stalls
/// must know where the records reached) and between the two ranges after it
/// (a stall still waits for a range there); returns them and the records
/// that begin a block.
std::pair<std::vector<Record>, std::vector<size_t>> write_stalled_file(const std::string& path) {
  std::vector<Record> a = stalled_records(kT0 + 100, kT0 + 900, kStalls, 6);
  std::vector<size_t> starts;
  for (size_t i = 300; i < a.size(); i += 300) starts.push_back(i);
  for (size_t i = 1; i < a.size(); ++i) {
    // Records are otherwise at most 0.25 s apart, so a step of over 2 s can only be a stall.
    // Record i is the first range after it and i + 1 the second, at the same time.
    if (get_t(a[i]) - get_t(a[i - 1]) > 2) {
      starts.push_back(i);
      starts.push_back(i + 1);
    }
  }
  // The stall positions were added after the regular ones, and the block ends made from this list
  // must rise.
  std::sort(starts.begin(), starts.end());
  const std::vector<size_t> ends = testing::record_ends(a);
  std::vector<size_t> block_ends;
  // A block that begins with record i makes the one before it end with record i - 1. No start is
  // 0, so the index can't wrap.
  for (size_t i : starts) block_ends.push_back(ends[i - 1]);
  testing::write_file(path, testing::xz_compress_blocks(testing::msgpack_bytes(a), block_ends));
  return {std::move(a), std::move(starts)};
}

TEST(FineViewsFromBlocks, AnswerAsTheWholeFile) {
  TempDir history, index_dir;
  const std::vector<double>& stalls = kStalls;
  const auto [a, starts] = write_stalled_file(history / "signals.20261217000140.msgpack.xz");
  const std::vector<Record> b = stalled_records(kT0 + 902, kT0 + 1300, {kT0 + 1000}, 3);
  testing::write_blocked_history_file(history / "signals.20261217001502.msgpack.xz", b, 300);
  auto index = std::make_shared<SummaryIndex>(index_dir.path(), 0, "test");
  auto source = [&](std::shared_ptr<SummaryIndex> idx) {
    return std::make_unique<HistoryTrendSource>(std::nullopt, history.path(), std::vector<std::string>{}, 64u << 20,
                                                900, std::move(idx));
  };
  ASSERT_EQ(source(index)->build_index(2, nullptr), 2u);

  std::vector<double> sinces;
  for (size_t i = 0; i < a.size(); i += 150) sinces.push_back(get_t(a[i]));
  for (size_t i : starts) {
    for (double d : {-0.1, 0.0, 0.05}) sinces.push_back(get_t(a[i]) + d);
  }
  for (double s : stalls) {
    for (double d : {-0.3, 0.0, 0.1, 2.0, 5.9, 6.0, 6.2}) sinces.push_back(s + d);
  }
  for (double s : {kT0 + 880.0, kT0 + 899.9, kT0 + 995.0}) sinces.push_back(s);
  auto with = source(index);
  auto without = source(nullptr);
  for (double since : sinces) {
    for (double span : {20.0, 70.0}) {
      const TrendQuery q{since, since + span, {}, 400};
      const auto x = with->trend(q, nullptr);
      const auto y = without->trend(q, nullptr);
      ASSERT_TRUE(x && y);
      std::string tx, ty;
      append_trend_json(tx, x->trend, PageInfo{});
      append_trend_json(ty, y->trend, PageInfo{});
      EXPECT_EQ(tx, ty) << "since " << since - kT0 << " for " << span << " s";
    }
  }
  EXPECT_GT(with->taken_up(), sinces.size()) << "most views start past the first block";
  EXPECT_GT(with->read_blockwise_count(), 0u) << "views that reach the second file read it block-wise";
  EXPECT_EQ(without->taken_up(), 0u);
}

// tidescan --at takes up a finished file the index knows at the block that
// holds the instant, and finds the state a read from the file's start
// finds: for instants at and around every block's start, inside and around
// stalls (where the read goes on past the instant), before and after the
// file. A file with a record its summary left out is read from its start.
TEST(AtFromBlocks, FindsTheStateOfAWholeRead) {
  TempDir history, index_dir;
  const std::string file = history / "signals.20261217000140.msgpack.xz";
  const auto [a, starts] = write_stalled_file(file);
  std::vector<Record> odd = stalled_records(kT0 + 902, kT0 + 1300, {}, 0);
  // The search begins at record 700, well past the first block of about 300, so there are earlier
  // blocks a start could wrongly be taken from.
  auto odd_value = std::find_if(odd.begin() + 700, odd.end(),
                                [](const Record& r) { return std::holds_alternative<ValueRecord>(r); });
  ASSERT_NE(odd_value, odd.end());
  std::get<ValueRecord>(*odd_value).v = RecordNum::Float(std::nan(""));  // no summary takes it
  const std::string odd_file = history / "signals.20261217001502.msgpack.xz";
  testing::write_blocked_history_file(odd_file, odd, 300);
  auto index = std::make_shared<SummaryIndex>(index_dir.path(), 0, "test");
  ASSERT_EQ(HistoryTrendSource(std::nullopt, history.path(), {}, 64u << 20, 900, index).build_index(2, nullptr), 2u);

  // Before the file, at its first record, just before its end, at the end and long after it.
  std::vector<double> ats = {kT0, kT0 + 100, kT0 + 899.9, kT0 + 900, kT0 + 2000};
  for (size_t i : starts) {
    for (double d : {-0.3, -0.25, -0.1, 0.0, 0.05, 0.25}) ats.push_back(get_t(a[i]) + d);
  }
  // 97 and 300 have no common factor, so these instants fall at ever different places within the
  // blocks.
  for (size_t i = 0; i < a.size(); i += 97) ats.push_back(get_t(a[i]));
  for (double s : kStalls) {
    for (double d : {-0.25, 0.0, 0.1, 3.0, 5.9, 6.0, 6.2}) ats.push_back(s + d);
  }
  auto state_json = [](const reader::StateAt& s) {
    std::string out = fmt::format("{} after {} end {}", s.file, s.reached_after, s.end.value_or(-1));
    if (s.stall) out += fmt::format(" stall {}-{}", s.stall->from, s.stall->to);
    // Where the read passed the instant, the records before the block were not read.
    if (s.last_t && !s.reached_after) out += fmt::format(" last_t {}", *s.last_t);
    for (const auto& [k, r] : s.last) out.append("\n").append(json_of(r));
    return out;
  };
  size_t taken_up = 0;
  for (double at : ats) {
    std::optional<reader::AtStart> from = at_start(index, file, at);
    // Counted before `from` is moved into state_at below.
    taken_up += from ? 1 : 0;
    EXPECT_EQ(state_json(reader::state_at(file, at, "test", std::move(from))),
              state_json(reader::state_at(file, at, "test")))
        << "at " << at - kT0;
  }
  EXPECT_GT(taken_up, ats.size() / 2);
  // The odd file has an entry, as the count of 2 above shows, and this instant lies after the odd
  // record; still no start may be given.
  EXPECT_FALSE(at_start(index, odd_file, kT0 + 1200));
  EXPECT_FALSE(at_start(nullptr, file, kT0 + 800));
}

}  // namespace
}  // namespace tidemark::trend::serve
