// block_bench INPUT.xz [ROUNDS]
// block_bench --read FILE.xz [THREADS]
//
// What ending xz blocks at record boundaries
// costs the recorder and gains the reader, on the records of a history file
// (one that reader_gen wrote, or one the recorder wrote from the simulator).
//
// The records are handed to the recorder's XzEncoder in passes of about
// 8 KiB, ended at record boundaries as the sampling loop hands them over,
// once as one block and once for each block size; the rounds alternate the
// sizes so that a drift of the machine's speed touches each alike. Printed
// per block size: the file's size, the encoder's CPU seconds (median of the
// rounds, this thread only) and both as a ratio to one block; then, for the
// default block size, the wall seconds of reading every record of the file
// as one stream and with scan_blocks on 2 threads, and of reading from the
// middle block on. With --read, only that last line, for FILE.xz as it is,
// with scan_blocks on THREADS threads (default 2).

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fileio/file_status.h"
#include "reader/block_scan.h"
#include "reader/record_reader.h"
#include "reader/xz_blocks.h"
#include "record/codec.h"
#include "record/memory_source.h"
#include "xz_encoder.h"

namespace {

using namespace tidemark;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "block_bench: %s\n", what.c_str());
  std::exit(1);
}

/// The decompressed bytes of `path` cut into passes at record boundaries.
std::vector<std::string> passes_of(const std::string& path) {
  auto opened = reader::RecordReader::open(path);
  if (!opened.reader) fail("cannot open " + path + ": " + opened.error);
  std::vector<std::string> passes(1);
  for (;;) {
    DecodeResult r = opened.reader->next();
    if (!r.record) break;
    if (passes.back().size() >= 8192) passes.emplace_back();
    encode_msgpack(*r.record, passes.back());
  }
  return passes;
}

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Encoded {
  double cpu;
  uint64_t size;
};

Encoded encode(const std::vector<std::string>& passes, const std::string& out, size_t block_bytes) {
  const double start = thread_cpu_seconds();
  XzEncoder encoder(out, OpenMode::kReplace, block_bytes);
  for (const auto& p : passes) encoder.write(p);
  encoder.finish();
  const double cpu = thread_cpu_seconds() - start;
  const auto st = file_status(out);
  return {cpu, st ? static_cast<uint64_t>(st->st_size) : 0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double wall_seconds(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Counter final : reader::BlockScanConsumer {
  uint64_t count = 0;
  void records(std::vector<Record>& batch) override { count += batch.size(); }
  void block_done(const reader::BlockFacts&) override {}
};

uint64_t read_from(const std::string& path, const reader::XzBlocks* blocks, size_t first) {
  auto opened = blocks ? reader::RecordReader::open_from_block(path, *blocks, first) : reader::RecordReader::open(path);
  uint64_t n = 0;
  while (opened.reader->next().record) ++n;
  return n;
}

void compare_reads(const std::string& path, unsigned threads) {
  const auto blocks = reader::read_xz_blocks(path);
  if (!blocks.blocks) fail(path + ": " + blocks.error);
  uint64_t whole = 0;
  uint64_t scanned = 0;
  const double whole_s = wall_seconds([&] { whole = read_from(path, nullptr, 0); });
  const double scan_s = wall_seconds([&] {
    const UniqueFd fd = open_file(path, O_RDONLY);
    Counter c;
    if (const auto error = reader::scan_blocks(fd.get(), *blocks.blocks, c, threads)) fail(*error);
    scanned = c.count;
  });
  const size_t middle = blocks.blocks->blocks.size() / 2;
  uint64_t half = 0;
  const double half_s = wall_seconds([&] { half = read_from(path, &*blocks.blocks, middle); });
  std::printf(
      "%zu blocks; whole stream: %llu records in %.3f s; scan_blocks (%u threads): %llu records in %.3f s; "
      "from block %zu: %llu records in %.3f s\n",
      blocks.blocks->blocks.size(), static_cast<unsigned long long>(whole), whole_s, threads,
      static_cast<unsigned long long>(scanned), scan_s, middle, static_cast<unsigned long long>(half), half_s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: block_bench INPUT.xz [ROUNDS] | --read FILE.xz [THREADS]");
  if (std::string(argv[1]) == "--read") {
    if (argc < 3) fail("--read needs a file");
    compare_reads(argv[2], argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 2);
    return 0;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::vector<std::string> passes = passes_of(argv[1]);
  uint64_t bytes = 0;
  for (const auto& p : passes) bytes += p.size();
  std::printf("%llu bytes of records in %zu passes\n", static_cast<unsigned long long>(bytes), passes.size());

  const std::vector<size_t> sizes = {SIZE_MAX, 1u << 20, 2u << 20, XzEncoder::kBlockBytes, 8u << 20};
  std::vector<std::vector<double>> cpu(sizes.size());
  std::vector<uint64_t> size(sizes.size());
  const std::string out = std::string(argv[1]) + ".bench";
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      const Encoded e = encode(passes, out + std::to_string(i), sizes[i]);
      cpu[i].push_back(e.cpu);
      size[i] = e.size;
    }
  }
  std::printf("%-12s %12s %8s %10s %8s\n", "block", "file bytes", "size", "cpu s", "cpu");
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = sizes[i] == SIZE_MAX ? "one block" : std::to_string(sizes[i] >> 20) + " MiB";
    std::printf("%-12s %12llu %8.4f %10.3f %8.4f\n", name.c_str(), static_cast<unsigned long long>(size[i]),
                static_cast<double>(size[i]) / static_cast<double>(size[0]), median(cpu[i]),
                median(cpu[i]) / median(cpu[0]));
  }
  compare_reads(out + "3", 2);  // the default block size
  for (size_t i = 0; i < sizes.size(); ++i) std::remove((out + std::to_string(i)).c_str());
  return 0;
}
