/*
 * Drives a real FileSig thread with files created in the working directory and watches the other
 * end of its channel. Most tests start the watcher first and create the control file afterwards,
 * because start() deletes what it finds. The watcher looks about once a second and waits another
 * second before it reads, so the sleeps and deadlines here are in seconds.
 */
#include "filesig/filesig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tidemark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs each test in a fresh working directory: control files are relative names.
class FileSigTest : public ::testing::Test {
 protected:
  // The working directory belongs to the whole process, the watcher thread included. The process
  // id and test name keep concurrent runs apart, and remove_all clears what an earlier run may
  // have left under the same name.
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("filesig-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  // Steps out of the directory before deleting it. The FileSig of a test is a local of its body,
  // so it is destroyed before this runs, even after a failed ASSERT.
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // The temporary stream is closed at the end of the statement, so the text is written out when
  // this returns.
  static void write(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }
  // Collects messages until `count` arrived or the deadline passed.
  static std::vector<ControlMessage> receive(const ControlReceiver& rx, size_t count,
                                             std::chrono::seconds deadline = 15s) {
    // Each round drains the whole queue, so the result can hold more than `count` messages; a
    // duplicate already waiting then fails the callers' size checks. After the deadline it returns
    // what it has, perhaps nothing.
    std::vector<ControlMessage> got;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
      while (auto m = rx.poll()) got.push_back(*m);
      std::this_thread::sleep_for(20ms);
    }
    return got;
  }
  fs::path old_, dir_;
};

TEST_F(FileSigTest, StaleFilesAreRemovedAtStartAndNotReported) {
  write("quit", "");
  write("rotate", "x");
  auto [tx, rx] = Channel<ControlMessage>::make();
  FileSig sig(tx, {"rotate", "quit"});
  // The files are removed before the thread is created, so its first pass has nothing to find.
  ASSERT_EQ(sig.start(), std::nullopt);
  EXPECT_FALSE(fs::exists("quit"));
  EXPECT_FALSE(fs::exists("rotate"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rx.poll(), std::nullopt);
  sig.stop();
}

TEST_F(FileSigTest, NewFileIsDeletedAndReportedOnceWithItsText) {
  auto [tx, rx] = Channel<ControlMessage>::make();
  FileSig sig(tx, {"rotate", "quit"});
  ASSERT_EQ(sig.start(), std::nullopt);
  write("rotate", "please");
  const auto got = receive(rx, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ControlMessage("rotate", "please"));
  // Needs no wait: the watcher removes the file before it sends the message.
  EXPECT_FALSE(fs::exists("rotate"));
  write("quit", "");
  const auto more = receive(rx, 1);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0], ControlMessage("quit", ""));
  sig.stop();
  EXPECT_EQ(rx.poll(), std::nullopt);
}

TEST_F(FileSigTest, TextThatIsNotUtf8IsReportedEmpty) {
  auto [tx, rx] = Channel<ControlMessage>::make();
  FileSig sig(tx, {"quit"});
  ASSERT_EQ(sig.start(), std::nullopt);
  // Neither byte can occur in UTF-8. The text is dropped, but the message still goes out, since
  // the name alone is a signal.
  write("quit", "\xff\xfe");
  const auto got = receive(rx, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ControlMessage("quit", ""));
  sig.stop();
}

// A control file that cannot be deleted (here a non-empty directory, which
// even root cannot unlink) is reported once and then ignored.
TEST_F(FileSigTest, UndeletableFileIsReportedOnceThenIgnored) {
  auto [tx, rx] = Channel<ControlMessage>::make();
  FileSig sig(tx, {"rotate", "quit"});
  ASSERT_EQ(sig.start(), std::nullopt);
  // Made after start(), which would otherwise fail on it. A directory passes as openable, reading
  // it fails and gives "", and unlink refuses it, so the watcher drops the name from its list yet
  // still sends this one message.
  fs::create_directories("rotate/inside");
  const auto got = receive(rx, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ControlMessage("rotate", ""));
  // Several more passes: nothing more about "rotate", while "quit" still works.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(rx.poll(), std::nullopt);
  write("quit", "q");
  const auto later = receive(rx, 1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0], ControlMessage("quit", "q"));
  EXPECT_TRUE(fs::exists("rotate"));
  sig.stop();
}

TEST_F(FileSigTest, StaleFileThatCannotBeRemovedFailsStart) {
  // The missing "rotate" is passed over; "quit" then cannot be unlinked.
  fs::create_directories("quit/inside");
  auto [tx, rx] = Channel<ControlMessage>::make();
  FileSig sig(tx, {"rotate", "quit"});
  const auto error = sig.start();
  ASSERT_TRUE(error.has_value());
  // The test ends without stop(), which asserts that a watcher exists: start() returned before
  // creating one.
  EXPECT_NE(error->find("quit"), std::string::npos) << *error;
}

TEST_F(FileSigTest, FilesInOtherDirectoriesAreNotSeen) {
  auto [tx, rx] = Channel<ControlMessage>::make();
  FileSig sig(tx, {"quit"});
  ASSERT_EQ(sig.start(), std::nullopt);
  fs::create_directories("sub");
  write("sub/quit", "");
  // Longer than one look plus the second of waiting, so a wrongly matched file would have been
  // reported and deleted by now.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(rx.poll(), std::nullopt);
  EXPECT_TRUE(fs::exists("sub/quit"));
  sig.stop();
}

TEST_F(FileSigTest, ThreadEndsAfterTheReceiverIsGone) {
  auto [tx, rx] = Channel<ControlMessage>::make();
  FileSig sig(tx, {"quit"});
  ASSERT_EQ(sig.start(), std::nullopt);
  { auto gone = std::move(rx); }
  // The receiver was destroyed in the block above, which marks the channel closed. The file makes
  // the watcher attempt a send, and the failed send is what ends its loop.
  write("quit", "");
  std::this_thread::sleep_for(3500ms);
  sig.stop();  // the thread ended on its own after the failed send; stop still succeeds
}

}  // namespace
}  // namespace tidemark
