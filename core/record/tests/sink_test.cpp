#include "core/record/sink.hpp"

#include <gtest/gtest.h>

#include "testing/scratch_dir.hpp"

using namespace core::rec;

using FileSinkTest = tl_test::ScratchDir;

TEST_F(FileSinkTest, NewPrivateFileWrittenAndPatched) {
  auto path = (dir_ / "a.mp4").string();
  auto sink = FileSink::create(path);
  ASSERT_TRUE(sink) << sink.error().message();
  EXPECT_EQ(mode(path), 0600u);
  const std::uint8_t head[] = {'a', 'b', 'c', 'd'};
  const std::uint8_t tail[] = {'e', 'f'};
  const std::uint8_t patch[] = {'X', 'Y'};
  ASSERT_TRUE((*sink)->write(head));
  ASSERT_TRUE((*sink)->write(tail));
  ASSERT_TRUE((*sink)->patch(1, patch));
  sink->reset();
  EXPECT_EQ(read(path), "aXYdef");
  auto again = FileSink::create(path);  // never overwrites
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("create " + path), std::string::npos) << again.error().message();
  EXPECT_EQ(read(path), "aXYdef");
}
