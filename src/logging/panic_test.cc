/*
 * Checks where a panic is reported and what it ends. Cases that end the process run inside
 * EXPECT_EXIT, in a child whose exit status and stderr are matched, so the test process lives on.
 * Cases on other threads run in this process, with stderr captured, and read the outcome from
 * join().
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "logging/log.h"
#include "logging/panic.h"
#include "logging/thread.h"

namespace tidemark {
namespace {

TEST(Panic, OnMainThreadBeforeLoggingGoesToStderrWith101) {
  EXPECT_EXIT(panic("disk on fire"), ::testing::ExitedWithCode(101),
              "thread 'main' panicked at 'disk on fire': src/logging/panic_test.cc:[0-9]+");
  // The macro turns the condition's source text into the reason; the plus is escaped because the
  // expectation is a regular expression.
  EXPECT_EXIT(TM_ASSERT(1 + 1 == 3), ::testing::ExitedWithCode(101), "panicked at 'assertion failed: 1 \\+ 1 == 3'");
}

TEST(Panic, UnhandledExceptionOnMainThreadBecomesPanic) {
  EXPECT_EXIT(run_main([]() -> int { throw std::runtime_error("no such thing"); }), ::testing::ExitedWithCode(101),
              "thread 'main' panicked at '.*no such thing'");
  // The hook is installed inside the statement, so only the child's terminate handler changes.
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::terminate();
      },
      ::testing::ExitedWithCode(101), "thread 'main' panicked at");
}

// With logging set up, the panic record reaches the log file as one Error line.
TEST(Panic, IsLoggedOnceAtErrorWithTargetPanic) {
  char dir[] = "/tmp/panic-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/x.log";
  // The child sets up logging and writes the file; the parent reads it once the child has exited.
  EXPECT_EXIT(
      {
        log::log_init(std::string("error"), file, "info");
        TM_PANIC("failed to open {}", "/nowhere");
      },
      ::testing::ExitedWithCode(101), "\\[ERROR\\] thread 'main' panicked at 'failed to open /nowhere'");
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  // A single newline in the whole file shows that the panic was recorded once.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("[ERROR] thread 'main' panicked at 'failed to open /nowhere': "
                      "src/logging/panic_test.cc:"),
            std::string::npos)
      << text;
  std::remove(file.c_str());
  rmdir(dir);
}

// On another thread only that thread ends; its joiner learns it failed.
TEST(Panic, OnOtherThreadEndsOnlyThatThread) {
  ::testing::internal::CaptureStderr();
  Thread named("worker", [] { panic("bad state"); });
  Thread unnamed(std::nullopt, [] { throw std::logic_error("oops"); });
  Thread fine(std::nullopt, [] {});
  // Joining all three comes before reading stderr, so both records are complete. It also marks the
  // failures as told; otherwise the Thread destructor would end the process with 101.
  EXPECT_FALSE(named.join());
  EXPECT_FALSE(unnamed.join());
  EXPECT_TRUE(fine.join());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("thread 'worker' panicked at 'bad state'"), std::string::npos) << err;
  EXPECT_NE(err.find("thread '<unnamed>' panicked at 'oops'"), std::string::npos) << err;
}

TEST(ThreadNumbers, MainIsOneOthersInCreationOrder) {
  EXPECT_EQ(current_thread_number(), 1);
  int first = 0, second = 0;
  Thread a(std::nullopt, [&] { first = current_thread_number(); });
  Thread b(std::nullopt, [&] { second = current_thread_number(); });
  a.join();
  b.join();
  EXPECT_GT(first, 1);
  // Numbers are taken in the Thread constructor, so the order in which the bodies run does not
  // matter. With the counter at 5, a gets 5 and b gets 6.
  EXPECT_EQ(second, first + 1);
}

}  // namespace
}  // namespace tidemark
