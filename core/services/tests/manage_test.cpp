// The offer of management actions for each combination of control and admin.
#include "core/services/manage.hpp"

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

TEST(ManageAvailable, FollowsControlAndAdmin) {
  struct Row {
    bool control, admin;
    Words words;
  };
  const Row rows[] = {
      {true, true, {"restart", "processes", "wake", "kill"}},
      {true, false, {"processes", "wake"}},
      {false, true, {}},
      {false, false, {}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(core::manage::available(r.control, r.admin), r.words) << r.control << r.admin;
}

}  // namespace
