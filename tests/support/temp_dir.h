/*
 * Names a directory after the running test, creates it on construction and, on destruction, asks
 * gtest for that test's result to decide whether to delete it.
 */
#pragma once
// A fresh temporary directory per test, removed when the test passed and kept when it failed.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace vtq::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "vtq";
    // Parameterized test names contain slashes, which would turn one directory name into nested
    // ones.
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = std::filesystem::temp_directory_path() /
            ("vtq-" + name + "-" + std::to_string(rd() % 1000000));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::error_code ec;
    // With no test running there is no result to ask, so the directory is removed; ec keeps a
    // failed removal from throwing.
    if (!info || !info->result()->Failed()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vtq::testing
