#pragma once
// Test fixture: a private pair of definition files and a shared region name
// of its own (QELBOX_SHM_NAME), removed again after the test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/shm.h"

namespace qellibsh {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : shm_(tidemark::testing::unique_shm_name()) { ::setenv("QELBOX_SHM_NAME", shm_.c_str(), 1); }
  ~StoreTest() override {
    tidemark::testing::unlink_shm(shm_);
    ::unsetenv("QELBOX_SHM_NAME");
  }

  /// Writes the two definition files and returns the pairs load_items takes.
  std::vector<std::pair<std::string, std::string>> files(const std::string& iorsh, const std::string& memsh) const {
    tidemark::testing::write_file(dir_ / "iorsh.mem", iorsh);
    tidemark::testing::write_file(dir_ / "memsh.mem", memsh);
    return {{"IORSH", dir_ / "iorsh.mem"}, {"MEMSH", dir_ / "memsh.mem"}};
  }

  /// `records` records of 328 bytes, every byte from a pattern.
  static std::string pattern(size_t records) {
    std::string bytes(records * 328, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    return bytes;
  }

  std::string region() const { return tidemark::testing::read_shm(shm_).value(); }

  tidemark::testing::TempDir dir_;
  std::string shm_;
};

}  // namespace qellibsh
