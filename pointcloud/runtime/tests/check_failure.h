// Test helper: runs `fn` and returns the message of the check error it raised ("<no error>" when it
// raised none), swallowing the notice a failed check writes to standard output.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

inline std::string failure(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  std::string what = "<no error>";
  try {
    fn();
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  testing::internal::GetCapturedStdout();
  return what;
}
