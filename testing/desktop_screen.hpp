// One private desktop (an Xvfb with openbox) for a whole GoogleTest program. GTK opens its
// display once per process and ends the process when that server goes away, so the server has to
// outlive every test that drives windows.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "testing/desktop.hpp"

namespace tl_test {

class DesktopScreen : public ::testing::Environment {
public:
  void SetUp() override { ASSERT_NO_THROW(desktop = std::make_unique<Desktop>("1280x800x24")); }
  void TearDown() override { desktop.reset(); }
  std::unique_ptr<Desktop> desktop;
};

// Registers `screen` (made with new; GoogleTest owns it) as an environment of this program.
template <typename T>
T* add_screen(T* screen) {
  return static_cast<T*>(::testing::AddGlobalTestEnvironment(screen));
}

}  // namespace tl_test
