#include "signals_files.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "background_close.h"
#include "file_names.h"
#include "history/history_format.h"
#include "reader/xz_blocks.h"
#include "record/codec.h"
#include "recovery_file.h"
#include "support/history.h"
#include "support/process.h"
#include "xz_writer.h"

namespace tidemark {
namespace {

using testing::list_dir;
using testing::read_file;
using testing::TempDir;
using testing::xz_decompress;

// Bytes that do not compress to nothing, so the encoder writes output early.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

TEST(SignalsFiles, WorkFileAndFinishedFileHoldTheSameBytes) {
  TempDir dir;
  const std::string b = dir / "signals.20240131235959.msgpack";
  SignalsFiles files = open_and_init_files(b);
  EXPECT_EQ(list_dir(dir.path()),
            (std::vector<std::string>{"signals.20240131235959.msgpack.xz_", "signals.20240131235959.msgpack_"}));
  std::string all;
  for (int i = 0; i < 200; ++i) {
    const std::string batch = noise(static_cast<size_t>(i) * 97 + 1, i) + std::string(5000, 'a');
    files.write(batch);
    all += batch;
    // The work file holds every batch as soon as write() returns.
    ASSERT_EQ(read_file(b + "_").size(), all.size());
  }
  EXPECT_EQ(read_file(b + "_"), all);
  close_files(std::move(files));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"signals.20240131235959.msgpack.xz"});
  EXPECT_EQ(xz_decompress(read_file(b + ".xz")), all);
  testing::Command xz_test;
  xz_test.argv = {"xz", "-t", b + ".xz"};
  xz_test.argv[0] = "/usr/bin/xz";
  const auto t = testing::run(xz_test);
  EXPECT_EQ(t.status, 0) << t.err;
}

TEST(SignalsFiles, EmptyFileIsAValidEmptyXzFile) {
  TempDir dir;
  const std::string b = dir / "recovery.tmp";
  close_files(open_and_init_files(b));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"recovery.tmp.xz"});
  EXPECT_EQ(xz_decompress(read_file(b + ".xz")), "");
}

TEST(SignalsFiles, OnlyTheCompressedStreamCanBeWritten) {
  TempDir dir;
  const std::string b = dir / "recovery.tmp";
  SignalsFiles files = open_and_init_files(b);
  files.xz->write("records");
  close_files(std::move(files));
  EXPECT_EQ(xz_decompress(read_file(b + ".xz")), "records");
  EXPECT_FALSE(testing::exists(b + "_"));
}

// A fixed file name: the cut-short compressed copy of a crashed run is
// emptied, and the finished file of an earlier run replaced.
TEST(SignalsFiles, FixedNameLeftoversAreEmptiedAndFinishedFileReplaced) {
  TempDir dir;
  const std::string b = dir / "F.msgpack";
  testing::write_file(b + ".xz_", "old xz");
  testing::write_file(b + ".xz", "old finished");
  SignalsFiles files = open_and_init_files(b, OpenMode::kReplace);
  EXPECT_EQ(read_file(b + "_"), "");
  files.write("new");
  close_files(std::move(files));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"F.msgpack.xz"});
  EXPECT_EQ(xz_decompress(read_file(b + ".xz")), "new");
}

// Anyone who can write the history directory can put a symbolic link where
// the recorder or its repair creates a file: it is refused with an Error
// naming it and nothing is written through it. A work file is always new.
TEST(SignalsFilesDeathTest, NothingIsWrittenThroughASymlinkOrOverAWorkFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::string name;  // in the way
    bool link;         // a symbolic link to "target" (else a file "old")
    std::function<void(const std::string& dir)> open;
    std::string message;
  };
  const auto recorder = [](OpenMode xz_mode) {
    return [xz_mode](const std::string& dir) { open_and_init_files(dir + "/F.msgpack", xz_mode); };
  };
  const auto repair = [](const std::string& dir) { RecoveryFile r(dir + "/recovery.tmp"); };
  const auto link = [](const std::string& name) {
    return "refusing to write .*/" + name +
           ": it is a symbolic link, and nothing is written "
           "through one";
  };
  const std::vector<Case> cases = {
      {"work file exists", "F.msgpack_", false, recorder(OpenMode::kNew),
       "failed to create .*/F.msgpack_: File exists"},
      {"link as work file", "F.msgpack_", true, recorder(OpenMode::kNew), link("F.msgpack_")},
      {"link as compressed work file", "F.msgpack.xz_", true, recorder(OpenMode::kNew), link("F.msgpack.xz_")},
      {"link as compressed work file of a fixed name", "F.msgpack.xz_", true, recorder(OpenMode::kReplace),
       link("F.msgpack.xz_")},
      {"link as the repair's work file", "recovery.tmp_", true, repair, link("recovery.tmp_")},
      {"link as the repair's compressed file", "recovery.tmp.xz_", true, repair, link("recovery.tmp.xz_")},
  };
  for (const Case& c : cases) {
    for (const bool dangling : {false, true}) {
      if (dangling && !c.link) continue;
      SCOPED_TRACE(std::string(c.what) + (dangling ? ", dangling" : ""));
      TempDir dir;
      const std::string target = dir / "target";
      if (!dangling) testing::write_file(target, "target");
      if (c.link) {
        std::filesystem::create_symlink(target, dir / c.name);
      } else {
        testing::write_file(dir / c.name, "old");
      }
      EXPECT_EXIT(c.open(dir.path()), ::testing::ExitedWithCode(101), c.message);
      if (dangling) {
        EXPECT_FALSE(testing::exists(target));
      } else {
        EXPECT_EQ(read_file(target), "target");
      }
      if (!c.link) {
        EXPECT_EQ(read_file(dir / c.name), "old");
      }
    }
  }
}

// A directory in the way of B + ".xz" (non-empty, so rename cannot replace
// it): the uncompressed copy becomes the finished file B.
TEST(SignalsFiles, FailedRenameKeepsTheUncompressedCopy) {
  TempDir dir;
  const std::string b = dir / "F.jsons";
  std::filesystem::create_directories(b + ".xz/inside");
  SignalsFiles files = open_and_init_files(b);
  files.write("{\"type\":\"footer\",\"t\":2.5}\n");
  close_files(std::move(files));
  EXPECT_EQ(read_file(b), "{\"type\":\"footer\",\"t\":2.5}\n");
  EXPECT_EQ(xz_decompress(read_file(b + ".xz_")), "{\"type\":\"footer\",\"t\":2.5}\n");
  EXPECT_FALSE(testing::exists(b + "_"));
}

TEST(SignalsFilesDeathTest, FailuresAreFatal) {
  TempDir dir;
  EXPECT_EXIT(open_and_init_files(dir / "missing/signals.x.msgpack"), ::testing::ExitedWithCode(101),
              "failed to create .*missing/signals.x.msgpack_: No such file or directory");
  // /dev/full takes the open but no byte: the work file write fails at once,
  // the compressed stream when its output is written.
  EXPECT_EXIT(OutputFile("/dev/full").write("x"), ::testing::ExitedWithCode(101),
              "failed to write /dev/full: No space left on device");
  EXPECT_EXIT(
      {
        XzWriter w("/dev/full");
        w.write("x");
        w.finish();
      },
      ::testing::ExitedWithCode(101), "xz writer thread for /dev/full failed");
  // Removing B + "_" after the rename fails when it is a non-empty directory.
  const std::string b = dir / "G.msgpack";
  const auto remove_fails = [&] {
    SignalsFiles files{b, OutputFile(dir / "elsewhere"), std::make_unique<XzWriter>(b + ".xz_")};
    std::filesystem::create_directories(b + "_/inside");
    close_files(std::move(files));
  };
  EXPECT_EXIT(remove_fails(), ::testing::ExitedWithCode(101), "failed to remove .*G.msgpack_: ");
  // The same failure in a close on a thread of its own ends the program too.
  const auto background_fails = [&] {
    BackgroundClose closer;
    std::filesystem::create_directories(b + "_/inside");
    closer.start(SignalsFiles{b, OutputFile(dir / "elsewhere"), std::make_unique<XzWriter>(b + ".xz_")});
    closer.wait();
  };
  EXPECT_EXIT(background_fails(), ::testing::ExitedWithCode(101), "closing a signals file failed");
}

// A writer far behind its producer: write() waits, nothing is dropped and the
// order is kept, whatever the sizes of the pieces.
TEST(XzWriter, SmallLimitKeepsEveryByteInOrder) {
  TempDir dir;
  const std::string path = dir / "s.xz_";
  std::string all;
  {
    XzWriter w(path, 1000);
    for (int i = 0; i < 300; ++i) {
      const std::string piece = noise(static_cast<size_t>((i * 7919) % 3000), i);
      w.write(piece);
      all += piece;
    }
    w.finish();
  }
  EXPECT_EQ(xz_decompress(read_file(path)), all);
}

// Blocks end at the first write boundary at or past block_bytes, whether the
// thread takes what was handed over in big batches (behind a fast producer,
// as in the repair) or in small ones, and the stream decodes to exactly the
// bytes handed over, as the work file holds them.
TEST(XzWriter, EndsBlocksAtTheFirstWriteBoundaryPastBlockBytes) {
  TempDir dir;
  const size_t block_bytes = 20000;
  const struct {
    const char* name;
    size_t limit;
  } cases[] = {{"big batches", XzWriter::kDefaultLimit}, {"small batches", 1000}};
  for (const auto& c : cases) {
    const std::string path = dir / (std::string(c.name) + ".xz");
    std::string all;
    std::vector<size_t> write_ends{0};
    {
      XzWriter w(path, c.limit, OpenMode::kReplace, block_bytes);
      const std::vector<Record> records = testing::mixed_records(20000);
      for (size_t i = 0; i < records.size();) {
        std::string pass;
        for (const size_t end = std::min(records.size(), i + 1 + i % 37); i < end; ++i)
          encode_msgpack(records[i], pass);
        w.write(pass);
        all += pass;
        write_ends.push_back(all.size());
      }
      w.finish();
    }
    EXPECT_EQ(xz_decompress(read_file(path)), all) << c.name;
    const auto blocks = reader::read_xz_blocks(path);
    ASSERT_TRUE(blocks.blocks) << blocks.error;
    ASSERT_GE(blocks.blocks->blocks.size(), 5u) << c.name;
    for (const auto& b : blocks.blocks->blocks) {
      const uint64_t end = b.unpacked_offset + b.unpacked_size;
      const auto first_due = std::lower_bound(write_ends.begin(), write_ends.end(), b.unpacked_offset + block_bytes);
      EXPECT_EQ(end, first_due == write_ends.end() ? all.size() : *first_due) << c.name << " " << b.unpacked_offset;
    }
    const auto t = testing::run(testing::command_of({"/usr/bin/xz", "-t", path}));
    EXPECT_EQ(t.status, 0) << t.err;
  }
}

TEST(XzWriter, UnfinishedStreamIsLeftCutShort) {
  TempDir dir;
  const std::string path = dir / "s.xz_";
  {
    XzWriter w(path);
    w.write(noise(200000, 1));
  }
  const std::string data = read_file(path);
  lzma_stream strm = LZMA_STREAM_INIT;
  ASSERT_EQ(lzma_stream_decoder(&strm, UINT64_MAX, 0), LZMA_OK);
  std::string out(300000, '\0');
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = out.size();
  EXPECT_NE(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
  lzma_end(&strm);
}

TEST(HistoryNames, SameSecondGetsSuffixesThatSortAfterThePlainName) {
  TempDir dir;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  HistoryNames names(dir.path(), "msgpack");
  const std::time_t s = 1706745599;  // 2024-01-31 23:59:59 UTC
  const std::string p = dir.path() + "/signals.";
  EXPECT_EQ(names.next(s), p + "20240131235959.msgpack");
  EXPECT_EQ(names.next(s), p + "20240131235959_001.msgpack");
  EXPECT_EQ(names.next(s), p + "20240131235959_002.msgpack");
  EXPECT_EQ(names.next(s + 1), p + "20240201000000.msgpack");

  // A name in use in any stage is skipped, also in a new run.
  for (const char* stage : {"_", ".xz_", ".xz", ""}) {
    HistoryNames later(dir.path(), "jsons");
    testing::write_file(p + "20240131235959.jsons" + stage, "");
    EXPECT_EQ(later.next(s), p + "20240131235959_001.jsons") << stage;
    std::filesystem::remove(p + "20240131235959.jsons" + stage);
  }

  // The reader's order: ASCII letters folded to upper case, ties by bytes.
  std::vector<std::string> finished = {"signals.20240201000000.msgpack.xz", "signals.20240131235959_002.msgpack.xz",
                                       "signals.20240131235959.msgpack.xz", "signals.20240131235959_001.msgpack.xz",
                                       "signals.20240131235958_001.msgpack.xz"};
  std::sort(finished.begin(), finished.end(), name_before);
  EXPECT_EQ(finished,
            (std::vector<std::string>{"signals.20240131235958_001.msgpack.xz", "signals.20240131235959.msgpack.xz",
                                      "signals.20240131235959_001.msgpack.xz", "signals.20240131235959_002.msgpack.xz",
                                      "signals.20240201000000.msgpack.xz"}));
  EXPECT_EQ(extension_for("json"), "jsons");
  EXPECT_EQ(extension_for("msgpack"), "msgpack");
}

}  // namespace
}  // namespace tidemark
