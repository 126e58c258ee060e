/*
 * Tests decoding of a whole stream through a real file source. The input is repeatable
 * pseudo-random text, read back in chunks from one byte up to many times the input buffer. Broken
 * inputs must give a correct prefix, then an exception, and the same on a further read.
 */
#include "reader/xz_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "fileio/file_status.h"
#include "history/file_source.h"
#include "support/process.h"

namespace tidemark::reader {
namespace {

using tidemark::testing::TempDir;
using tidemark::testing::write_file;
using tidemark::testing::xz_compress;

std::string some_bytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  // Eight equally likely letters carry 3 bits each, so 200,000 bytes need about 75,000 compressed,
  // which takes many refills of the 8192-byte input buffer.
  for (auto& c : s) c = static_cast<char>("abcdefgh"[gen() % 8]);  // compressible, not trivially
  return s;
}

// `xz` refers to `*file`, so the order matters: members are destroyed in reverse, the decoder
// first. The file source lives on the heap, so its address stays valid when the struct is moved.
struct Opened {
  std::unique_ptr<FileSource> file;
  std::unique_ptr<XzSource> xz;
};

Opened open_source(const std::string& path) {
  UniqueFd fd = open_file(path, O_RDONLY);
  EXPECT_TRUE(fd) << std::strerror(errno);
  Opened o;
  o.file = std::make_unique<FileSource>(std::move(fd));
  o.xz = std::make_unique<XzSource>(*o.file);
  return o;
}

/// Reads everything in chunks of `chunk` bytes.
std::string read_all(ByteSource& src, size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  while (size_t n = src.read(buf.data(), chunk)) out.append(buf, 0, n);
  return out;
}

TEST(XzSource, DecodesOneStreamWhateverTheReadSize) {
  TempDir dir;
  const std::string data = some_bytes(200000);
  // The bytes after the end of the stream are not part of it.
  write_file(dir / "f.xz", xz_compress(data) + xz_compress("second stream"));
  for (const size_t chunk : {size_t{1}, size_t{7}, size_t{8192}, size_t{100000}}) {
    auto o = open_source(dir / "f.xz");
    EXPECT_EQ(read_all(*o.xz, chunk), data) << chunk;
    char c;
    EXPECT_EQ(o.xz->read(&c, 1), 0u);  // stays at the end
  }
}

TEST(XzSource, BadInputFailsAfterTheGoodBytes) {
  TempDir dir;
  const std::string data = some_bytes(300000);
  const std::string xz = xz_compress(data);
  std::string damaged = xz;
  damaged[damaged.size() / 2] ^= 0x55;
  // "not xz" fails at the first bytes and may deliver nothing, while "no footer" lacks one byte
  // only and can fail after all the data; the prefix comparison below covers both.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated", xz.substr(0, xz.size() / 2)},
      {"no footer", xz.substr(0, xz.size() - 1)},
      {"damaged", damaged},
      {"not xz", data},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    auto o = open_source(dir / c.name);
    std::string got;
    char buf[4096];
    bool failed = false;
    try {
      while (size_t n = o.xz->read(buf, sizeof buf)) got.append(buf, n);
    } catch (const std::runtime_error&) {
      failed = true;
    }
    EXPECT_TRUE(failed) << c.name;
    EXPECT_EQ(got, data.substr(0, got.size())) << c.name << ": only good bytes come out";
    EXPECT_THROW(o.xz->read(buf, sizeof buf), std::runtime_error) << c.name << ": stays failed";
  }
}

TEST(XzSource, DirectoryFailsOnRead) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  // Opening a directory succeeds; the error appears only when the first read() asks for input.
  auto o = open_source(dir / "sub");
  char c;
  EXPECT_THROW(o.xz->read(&c, 1), std::runtime_error);
}

}  // namespace
}  // namespace tidemark::reader
