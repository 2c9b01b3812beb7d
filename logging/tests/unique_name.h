// Unique names for the temporary files of tests, which may run in several builds at once.
#pragma once

#include <chrono>
#include <random>
#include <string>

#include <gtest/gtest.h>

// TempDir() + prefix + a suffix no other run uses.
inline std::string UniqueTempPath(const std::string& prefix) {
  std::random_device random;
  return ::testing::TempDir() + prefix + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
         std::to_string(random());
}
