// Tests that need a locale which scripts/setup makes: a missing one is a broken set-up, reported
// as a failure, never a skip.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace test_support {

// Sets the locale category to `name`; fails with what to do when the locale is not installed.
// Use as ASSERT_TRUE(test_support::SetSetupLocale(LC_ALL, "de_DE.UTF-8")).
inline ::testing::AssertionResult SetSetupLocale(int category, const char* name) {
  if (std::setlocale(category, name) != nullptr) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the locale " << name << " is not installed; scripts/setup makes it: "
         << "run scripts/setup (the set-up is broken without it)";
}

}  // namespace test_support
