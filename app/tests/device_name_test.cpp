#include "app/device_name.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/scratch_dir.hpp"

namespace {

TEST(DeviceName, CleanEmptiesNamesThatSayNothing) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"\t\n\u00a0\u3000", ""},  // Unicode white space too
      {"LocalHost", ""},
      {" Unknown ", ""},
      {"UN\u212aNOWN", ""},  // the Kelvin sign lowers to 'k'
      {" my pc ", " my pc "},
      {"localhost2", "localhost2"},
      {"local host", "local host"},
      {"Wohnzimmer-Rechner", "Wohnzimmer-Rechner"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::device_name::clean(c.in), c.out) << '"' << c.in << '"';
}

class OwnName : public tl_test::ScratchDir {
protected:
  std::string own(const std::string& machine_info, std::optional<std::string> host = "box") {
    put(dir_ / "machine-info", machine_info);
    return app::device_name::own_from(dir_ / "machine-info", host);
  }
};

TEST_F(OwnName, APresentPrettyNameWinsEvenWhenItSaysNothing) {
  EXPECT_EQ(own("PRETTY_HOSTNAME=\"\"\n"), "");
  EXPECT_EQ(own("PRETTY_HOSTNAME=localhost\n"), "");
  EXPECT_EQ(own("# set by hostnamectl\nCHASSIS=laptop\nPRETTY_HOSTNAME=\"Ana's \\\"Laptop\\\"\"\n"), "Ana's \"Laptop\"");
  EXPECT_EQ(own("PRETTY_HOSTNAME='Büro 2'\n"), "Büro 2");
}

TEST_F(OwnName, WithoutAPrettyNameTheHostNameIsUsed) {
  EXPECT_EQ(own("CHASSIS=desktop\n"), "box");
  EXPECT_EQ(own("PRETTY_HOSTNAME=\"unclosed\n"), "box");            // malformed
  EXPECT_EQ(own("PRETTY_HOSTNAME=\"\xff\xfe\"\n"), "box");          // not UTF-8
  EXPECT_EQ(app::device_name::own_from(dir_ / "absent", "box"), "box");
  EXPECT_EQ(app::device_name::own_from(dir_ / "absent", "localhost"), "");
  EXPECT_EQ(app::device_name::own_from(dir_ / "absent", std::nullopt), "");
}

}  // namespace
