#include "summary/index_entry.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <limits>

#include "fileio/file_status.h"
#include "record/codec.h"
#include "summary/byte_io.h"

namespace tidemark::trend::serve {
namespace {

constexpr std::array<char, 8> kMagic = {'t', 'm', '-', 'i', 'n', 'd', 'e', 'x'};
// Its four bytes all differ, so read in the opposite byte order it comes out as 0x04030201 and
// does not match.
constexpr uint32_t kByteOrder = 0x01020304;
// 8 + 4 + 4 + 8 = 24 bytes: the magic, the byte order, the format version and the length of the
// head. It must agree with what encode_entry puts before the head.
constexpr size_t kLeadBytes = kMagic.size() + 4 + 4 + 8;
// uncompress_to allocates the full unpacked size before it unpacks, so read_with holds the size
// stated in the head against this bound first.
constexpr uint64_t kMostBytes = uint64_t{1} << 32;  // no part of an entry is larger

enum Section : uint32_t { kMeta = 0, kFacts = 1, kBlocks = 2, kStarts = 3, kLevel0 = 16 };
constexpr uint64_t kFirstFactsBytes = 16 << 10;  // of the facts, inflated for the first record's alone

// One row of the head's table. It is written field by field, never as a struct in memory, so
// padding does not reach the entry.
struct SectionInfo {
  uint32_t kind = 0;
  uint64_t offset = 0;  // from the start of the entry
  uint64_t stored = 0;  // compressed bytes
  uint64_t raw = 0;
  uint64_t crc = 0;  // of the stored bytes
};

uint64_t crc64(std::string_view s) { return lzma_crc64(reinterpret_cast<const uint8_t*>(s.data()), s.size(), 0); }

// compressBound gives the worst case for the output buffer; compress2 then sets n to the bytes
// really used, and the rest is cut off.
std::string compress(std::string_view raw) {
  uLongf n = compressBound(raw.size());
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6) !=
      Z_OK) {
    return std::string();  // zlib fails only without memory: an entry that reads as damaged
  }
  out.resize(n);
  return out;
}

// `raw` must be the exact unpacked size. A stream that holds more does not fit the buffer and zlib
// reports an error; one that holds less leaves n below `raw`.
std::optional<std::string> uncompress_to(std::string_view stored, uint64_t raw) {
  std::string out(static_cast<size_t>(raw), '\0');
  uLongf n = static_cast<uLongf>(raw);
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(stored.data()),
                 stored.size()) != Z_OK ||
      n != raw) {
    return std::nullopt;
  }
  return out;
}

/// The first `n` of the `raw` bytes that `stored` holds compressed (all of
/// them when `n` is not less): a reader that wants only the front of a
/// section inflates only that.
std::optional<std::string> uncompress_front(std::string_view stored, uint64_t raw, uint64_t n) {
  if (n >= raw) return uncompress_to(stored, raw);
  std::string out(static_cast<size_t>(n), '\0');
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  z.avail_in = static_cast<uInt>(std::min<size_t>(stored.size(), UINT_MAX));  // the front needs no more
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(n);
  const int rc = inflate(&z, Z_SYNC_FLUSH);
  const bool full = z.avail_out == 0;
  inflateEnd(&z);
  if ((rc != Z_OK && rc != Z_STREAM_END) || !full) return std::nullopt;
  return out;
}

// The flag and a double are written in both cases, and the flag alone tells a missing value from a
// real 0.
void put_optional(ByteWriter& w, const std::optional<double>& v) {
  w.put<uint8_t>(v ? 1 : 0);
  w.put<double>(v.value_or(0));
}
std::optional<double> get_optional(ByteReader& r) {
  const auto has = r.get<uint8_t>();
  const auto v = r.get<double>();
  // put_optional writes only 0 or 1, so another flag means damaged bytes. A value is still
  // returned; the failure stays in the reader for the caller to find.
  if (has > 1) r.fail();
  return has ? std::optional<double>(v) : std::nullopt;
}

void put_strings(ByteWriter& w, const std::vector<std::string>& v) {
  w.put<uint64_t>(v.size());
  for (const std::string& s : v) w.put_string(s);
}
std::vector<std::string> get_strings(ByteReader& r) {
  const auto n = r.get<uint64_t>();
  std::vector<std::string> v;
  // Each string takes at least 8 bytes, so with 80 bytes left a count of 11 is refused before the
  // loop starts. Dividing what is left, rather than multiplying n, keeps a huge count from
  // overflowing.
  if (n > r.left() / 8) {
    r.fail();
    return v;
  }
  for (uint64_t i = 0; i < n && r.ok(); ++i) v.push_back(r.get_string());
  return v;
}

void put_record(ByteWriter& w, const Record& rec) { w.put_string(encode_msgpack(rec)); }
Record get_record(ByteReader& r) {
  const std::string bytes = r.get_string();
  if (!r.ok()) return Record{};
  std::optional<Record> record = decode_msgpack_value(bytes);
  if (!record) {
    r.fail();
    return Record{};
  }
  return std::move(*record);
}

// The summary without its cells.
std::string meta_bytes(const FileSummary& s) {
  ByteWriter w;
  put_optional(w, s.first_t);
  put_optional(w, s.last_t);
  w.put<uint64_t>(s.gaps.size());
  for (const Gap& g : s.gaps) {
    w.put<double>(g.from);
    w.put<double>(g.to);
  }
  w.put<uint64_t>(s.records);
  w.put<uint64_t>(s.base_level);
  w.put<uint64_t>(s.top_level);
  // The number of cells in this array is not written, so changing its length changes the layout.
  for (int64_t c : s.first_cell) w.put<int64_t>(c);
  w.put<uint64_t>(s.signals.size());
  // The order of the signals here is the only link to the level sections, which hold cells without
  // names.
  for (const SignalCells& c : s.signals) {
    w.put_string(c.name);
    w.put<uint8_t>(static_cast<uint8_t>(c.kind));
    w.put<uint64_t>(c.records);
  }
  return std::move(w.bytes());
}

bool read_meta(ByteReader& r, FileSummary& s) {
  s.first_t = get_optional(r);
  s.last_t = get_optional(r);
  const auto gaps = r.get<uint64_t>();
  // A gap is two doubles, 16 bytes.
  if (gaps > r.left() / 16) return false;
  for (uint64_t i = 0; i < gaps; ++i) {
    const double from = r.get<double>();
    s.gaps.push_back(Gap{from, r.get<double>()});
  }
  s.records = r.get<uint64_t>();
  const auto base = r.get<uint64_t>();
  const auto top = r.get<uint64_t>();
  // read_with uses the top level as an index into the arrays of levels, so it has to stay below
  // kLevels.
  if (base > top || top >= kLevels) return false;
  s.base_level = static_cast<size_t>(base);
  s.top_level = static_cast<size_t>(top);
  for (int64_t& c : s.first_cell) c = r.get<int64_t>();
  const auto n = r.get<uint64_t>();
  // A signal takes at least 17 bytes: 8 for the name's length, 1 for the kind, 8 for the record
  // count. The check comes before the resize, which would otherwise allocate whatever count the
  // bytes state.
  if (n > r.left() / 17) return false;
  s.signals.resize(static_cast<size_t>(n));
  for (SignalCells& c : s.signals) {
    c.name = r.get_string();
    const auto kind = r.get<uint8_t>();
    // The cast accepts any byte; the test after it lets only the two known kinds through.
    c.kind = static_cast<SignalSeries::Kind>(kind);
    if (c.kind != SignalSeries::Kind::Range && c.kind != SignalSeries::Kind::Value) return false;
    c.records = r.get<uint64_t>();
  }
  return r.done();
}

// One level of every signal, one after the other, with neither names nor a count.
std::string level_bytes(const FileSummary& s, size_t level) {
  ByteWriter w;
  for (const SignalCells& c : s.signals) c.levels[level].save(w);
  return std::move(w.bytes());
}

// Needs `s.signals` already filled by read_meta: their number and order decide which runs belong
// to which signal.
bool read_level(ByteReader& r, FileSummary& s, size_t level) {
  for (SignalCells& c : s.signals) {
    std::optional<CellRuns> runs = CellRuns::load(r);
    if (!runs) return false;
    c.levels[level] = std::move(*runs);
  }
  return r.done();
}

// A record that may be missing gets a flag before it and, unlike the value in put_optional, takes
// no further bytes when it is absent.
std::string facts_bytes(const reader::FileSignals& f) {
  ByteWriter w;
  put_optional(w, f.first_t);
  w.put<uint8_t>(f.first_header ? 1 : 0);
  if (f.first_header) put_record(w, *f.first_header);
  put_optional(w, f.min_t);
  put_optional(w, f.max_t);
  put_strings(w, f.keys);
  put_strings(w, f.aggregated);
  w.put<uint64_t>(f.signals.size());
  for (const auto& [k, s] : f.signals) {
    w.put_string(k);
    w.put<uint8_t>(s.range ? 1 : 0);
    w.put<double>(s.first_t);
    put_record(w, s.newest);
    w.put<uint8_t>(s.change ? 1 : 0);
    if (s.change) put_record(w, *s.change);
  }
  return std::move(w.bytes());
}

/// The facts, or with `first_only` those of the first record alone.
bool read_facts(ByteReader& r, reader::FileSignals& f, bool first_only) {
  f.first_t = get_optional(r);
  if (r.get<uint8_t>() != 0) {
    Record h = get_record(r);
    if (!std::holds_alternative<HeaderRecord>(h)) return false;
    f.first_header = std::get<HeaderRecord>(std::move(h));
  }
  if (first_only) return r.ok();
  f.min_t = get_optional(r);
  f.max_t = get_optional(r);
  f.keys = get_strings(r);
  f.aggregated = get_strings(r);
  const auto n = r.get<uint64_t>();
  if (n > r.left() / 8) return false;
  for (uint64_t i = 0; i < n && r.ok(); ++i) {
    std::string k = r.get_string();
    reader::FileSignals::Signal s;
    s.range = r.get<uint8_t>() != 0;
    s.first_t = r.get<double>();
    s.newest = get_record(r);
    if (r.get<uint8_t>() != 0) s.change = get_record(r);
    f.signals.emplace(std::move(k), std::move(s));
  }
  return r.done();
}

std::string blocks_bytes(const std::vector<BlockTimes>& blocks) {
  ByteWriter w;
  w.put<uint64_t>(blocks.size());
  for (const BlockTimes& b : blocks) {
    w.put<uint32_t>(b.block);
    w.put<double>(b.first_t);
    w.put<double>(b.max_t);
  }
  return std::move(w.bytes());
}

bool read_blocks(ByteReader& r, std::vector<BlockTimes>& blocks) {
  const auto n = r.get<uint64_t>();
  // A block is 4 + 8 + 8 = 20 bytes, so 60 bytes left allow at most three. Once this holds, the
  // loop cannot run out of bytes and needs no test of ok().
  if (n > r.left() / 20) return false;
  for (uint64_t i = 0; i < n; ++i) {
    BlockTimes b;
    b.block = r.get<uint32_t>();
    b.first_t = r.get<double>();
    b.max_t = r.get<double>();
    // Block numbers must rise strictly; a repeated or lower one refuses the whole section.
    if (!blocks.empty() && b.block <= blocks.back().block) return false;
    blocks.push_back(b);
  }
  return r.done();
}

// Each start holds what HistoryTrendSource::take_up_first_file hands to Replay::resume: the
// marker, the carried records and the state of the stall watch. With them a replay can begin at
// that block without the records before it.
std::string starts_bytes(const std::vector<BlockStart>& starts) {
  ByteWriter w;
  w.put<uint64_t>(starts.size());
  for (const BlockStart& s : starts) {
    w.put<uint32_t>(s.block);
    put_record(w, s.marker);
    w.put<uint64_t>(s.carried.size());
    for (const Record& r : s.carried) put_record(w, r);
    put_optional(w, s.watch.reached);
    put_strings(w, {s.watch.ranges.begin(), s.watch.ranges.end()});
    w.put<uint8_t>(s.watch.stalled ? 1 : 0);
    w.put<double>(s.watch.from);
    w.put<double>(s.watch.to);
    put_strings(w, {s.watch.waiting.begin(), s.watch.waiting.end()});
  }
  return std::move(w.bytes());
}

bool read_starts(ByteReader& r, std::vector<BlockStart>& starts) {
  const auto n = r.get<uint64_t>();
  if (n > r.left() / 8) return false;
  for (uint64_t i = 0; i < n && r.ok(); ++i) {
    BlockStart s;
    s.block = r.get<uint32_t>();
    s.marker = get_record(r);
    const auto carried = r.get<uint64_t>();
    // Each carried record is stored as a string with its length, so it too takes at least 8 bytes.
    if (carried > r.left() / 8) return false;
    for (uint64_t j = 0; j < carried && r.ok(); ++j) s.carried.push_back(get_record(r));
    s.watch.reached = get_optional(r);
    for (std::string& k : get_strings(r)) s.watch.ranges.insert(std::move(k));
    s.watch.stalled = r.get<uint8_t>() != 0;
    s.watch.from = r.get<double>();
    s.watch.to = r.get<double>();
    for (std::string& k : get_strings(r)) s.watch.waiting.insert(std::move(k));
    if (!starts.empty() && s.block <= starts.back().block) return false;
    starts.push_back(std::move(s));
  }
  return r.done();
}

/// Reads `n` bytes at `offset` of the entry into `out`; false when the
/// entry ends before.
using ReadRange = std::function<bool(uint64_t offset, uint64_t n, std::string& out)>;

ReadEntry fail(std::string why) { return ReadEntry{std::nullopt, std::move(why)}; }

ReadEntry read_with(const ReadRange& read, uint64_t size, const EntryWants& wants, const std::string& path) {
  std::string lead;
  if (!read(0, kLeadBytes, lead)) return fail("shorter than its lead");
  ByteReader l(lead);
  if (l.get_bytes(kMagic.size()) != std::string_view(kMagic.data(), kMagic.size())) return fail("not an index entry");
  if (l.get<uint32_t>() != kByteOrder) return fail("written on a machine of another byte order");
  if (const auto v = l.get<uint32_t>(); v != kIndexFormatVersion) {
    return fail("of format version " + std::to_string(v) + ", not " + std::to_string(kIndexFormatVersion));
  }
  const auto head_len = l.get<uint64_t>();
  std::string head;
  if (head_len > size || !read(kLeadBytes, head_len + 8, head)) return fail("cut short in its head");
  const std::string_view head_bytes = std::string_view(head).substr(0, static_cast<size_t>(head_len));
  uint64_t head_crc = 0;
  std::memcpy(&head_crc, head.data() + head_len, 8);
  if (crc64(head_bytes) != head_crc) return fail("its head fails its checksum");

  ByteReader h(head_bytes);
  IndexEntry e;
  e.name = h.get_string();
  e.key.dev = h.get<uint64_t>();
  e.key.ino = h.get<uint64_t>();
  e.key.size = h.get<int64_t>();
  e.key.mtime_ns = h.get<int64_t>();
  e.latest = h.get<double>();
  e.implausible = h.get<uint64_t>();
  const auto count = h.get<uint32_t>();
  std::vector<SectionInfo> sections;
  for (uint32_t i = 0; i < count && h.ok(); ++i) {
    SectionInfo s;
    s.kind = h.get<uint32_t>();
    s.offset = h.get<uint64_t>();
    s.stored = h.get<uint64_t>();
    s.raw = h.get<uint64_t>();
    s.crc = h.get<uint64_t>();
    if (s.offset > size || s.stored > size - s.offset || s.raw > kMostBytes) h.fail();
    sections.push_back(s);
  }
  if (!h.done()) return fail("its head does not parse");

  // The sections wanted, checked and unpacked.
  // `front`: the bytes wanted from the section's start, at most (it is checked whole).
  auto section = [&](uint32_t kind, uint64_t front = UINT64_MAX) -> std::optional<std::string> {
    for (const SectionInfo& s : sections) {
      if (s.kind != kind) continue;
      std::string stored;
      if (!read(s.offset, s.stored, stored) || crc64(stored) != s.crc) return std::nullopt;
      return uncompress_front(stored, s.raw, front);
    }
    return std::nullopt;
  };
  if (wants.summary_from) {
    auto summary = std::make_shared<FileSummary>();
    summary->path = path;
    const std::optional<std::string> meta = section(kMeta);
    if (!meta) return fail("its summary fails its checksum or is missing");
    ByteReader m(*meta);
    if (!read_meta(m, *summary)) return fail("its summary does not parse");
    const size_t from = std::max(*wants.summary_from, summary->base_level);
    const size_t to = std::min(wants.summary_to.value_or(summary->top_level), summary->top_level);
    for (SignalCells& c : summary->signals) {
      for (size_t level = from; level <= to; ++level) {
        c.levels[level] = CellRuns(summary->first_cell[level], level_width(level));
      }
    }
    for (size_t level = from; level <= to; ++level) {
      const std::optional<std::string> cells = section(kLevel0 + static_cast<uint32_t>(level));
      if (!cells) return fail("its level " + std::to_string(level) + " fails its checksum or is missing");
      ByteReader c(*cells);
      if (!read_level(c, *summary, level)) return fail("its level " + std::to_string(level) + " does not parse");
    }
    summary->base_level = from;
    summary->top_level = std::max(from, to);
    e.summary = std::move(summary);
  }
  if (wants.facts || wants.first) {
    auto facts = std::make_shared<reader::FileSignals>();
    // The first record's facts come first: the section's front holds them, unless the header is long.
    bool parsed = false;
    if (!wants.facts) {
      if (const std::optional<std::string> front = section(kFacts, kFirstFactsBytes)) {
        ByteReader f(*front);
        parsed = read_facts(f, *facts, true);
      }
      if (!parsed) facts = std::make_shared<reader::FileSignals>();  // read from the whole section
    }
    if (!parsed) {
      const std::optional<std::string> bytes = section(kFacts);
      if (!bytes) return fail("its facts fail their checksum or are missing");
      ByteReader f(*bytes);
      if (!read_facts(f, *facts, !wants.facts)) return fail("its facts do not parse");
    }
    e.facts = std::move(facts);
  }
  if (wants.blocks) {
    const std::optional<std::string> bytes = section(kBlocks);
    if (!bytes) return fail("its blocks fail their checksum or are missing");
    ByteReader b(*bytes);
    if (!read_blocks(b, e.blocks)) return fail("its blocks do not parse");
  }
  if (wants.blocks && !wants.block_times_only) {
    const std::optional<std::string> starts = section(kStarts);
    if (!starts) return fail("its block starts fail their checksum or are missing");
    ByteReader st(*starts);
    if (!read_starts(st, e.starts)) return fail("its block starts do not parse");
  }
  return ReadEntry{std::move(e), std::string()};
}

}  // namespace

// Summary and facts are written only when the entry has them, and a later read that wants a
// missing one fails. Blocks and starts are written even when empty, so wanting them from such an
// entry succeeds with empty lists.
std::string encode_entry(const IndexEntry& entry) {
  std::vector<std::pair<uint32_t, std::string>> parts;
  if (entry.summary) {
    parts.emplace_back(kMeta, meta_bytes(*entry.summary));
    for (size_t level = entry.summary->base_level; level <= entry.summary->top_level; ++level) {
      parts.emplace_back(kLevel0 + static_cast<uint32_t>(level), level_bytes(*entry.summary, level));
    }
  }
  if (entry.facts) parts.emplace_back(kFacts, facts_bytes(*entry.facts));
  parts.emplace_back(kBlocks, blocks_bytes(entry.blocks));
  parts.emplace_back(kStarts, starts_bytes(entry.starts));

  std::vector<SectionInfo> sections;
  std::vector<std::string> stored;
  for (const auto& [kind, raw] : parts) {
    stored.push_back(compress(raw));
    // The offset stays 0 until the length of the head is known.
    sections.push_back(SectionInfo{kind, 0, stored.back().size(), raw.size(), crc64(stored.back())});
  }
  // The head's length does not depend on the offsets: write it once to learn it.
  auto head_of = [&] {
    ByteWriter h;
    h.put_string(entry.name);
    h.put<uint64_t>(entry.key.dev);
    h.put<uint64_t>(entry.key.ino);
    h.put<int64_t>(entry.key.size);
    h.put<int64_t>(entry.key.mtime_ns);
    h.put<double>(entry.latest);
    h.put<uint64_t>(entry.implausible);
    h.put<uint32_t>(static_cast<uint32_t>(sections.size()));
    for (const SectionInfo& s : sections) {
      h.put<uint32_t>(s.kind);
      h.put<uint64_t>(s.offset);
      h.put<uint64_t>(s.stored);
      h.put<uint64_t>(s.raw);
      h.put<uint64_t>(s.crc);
    }
    return std::move(h.bytes());
  };
  // Offsets have a fixed width, so filling them in leaves the head as long as it was. With a head
  // of 300 bytes the first section starts at 24 + 300 + 8 = 332; if it stores 50 bytes, the next
  // starts at 382.
  uint64_t offset = kLeadBytes + head_of().size() + 8;
  for (SectionInfo& s : sections) {
    s.offset = offset;
    offset += s.stored;
  }
  // head_of sees `sections` by reference, so this second call writes the real offsets.
  const std::string head = head_of();
  ByteWriter out;
  out.put_bytes(std::string_view(kMagic.data(), kMagic.size()));
  out.put<uint32_t>(kByteOrder);
  out.put<uint32_t>(kIndexFormatVersion);
  out.put<uint64_t>(head.size());
  out.put_bytes(head);
  out.put<uint64_t>(crc64(head));
  // Same order as the table and no gaps between, as the offsets were counted.
  for (const std::string& s : stored) out.put_bytes(s);
  return std::move(out.bytes());
}

// Reads by offset from `fd`, which stays open for the caller to close. `size` is taken as the
// length of the entry and bounds every range.
ReadEntry read_entry(int fd, uint64_t size, const EntryWants& wants, const std::string& path) {
  const ReadRange read = [&](uint64_t offset, uint64_t n, std::string& out) {
    // Tested before the resize, so a length found in the entry cannot allocate more than the
    // entry's own size.
    if (offset > size || n > size - offset) return false;
    out.resize(static_cast<size_t>(n));
    size_t done = 0;
    while (done < n) {
      const ssize_t got = read_at(fd, out.data() + done, static_cast<size_t>(n) - done, offset + done);
      // A read may return fewer bytes than asked, so the loop goes on from there. Zero, when the
      // file ends before `size`, and an error both fail the range.
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  };
  return read_with(read, size, wants, path);
}

// The same read from memory. Each range is copied out, so `bytes` need only live as long as the
// call.
ReadEntry decode_entry(std::string_view bytes, const EntryWants& wants, const std::string& path) {
  const ReadRange read = [&](uint64_t offset, uint64_t n, std::string& out) {
    if (offset > bytes.size() || n > bytes.size() - offset) return false;
    out.assign(bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(n)));
    return true;
  };
  return read_with(read, bytes.size(), wants, path);
}

}  // namespace tidemark::trend::serve
