#include "core/services/desktop/device_name.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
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
  for (const auto& c : cases) EXPECT_EQ(core::device_name::clean(c.in), c.out) << '"' << c.in << '"';
}

class OwnName : public tl_test::ScratchDir {
protected:
  std::string own(const std::string& machine_info, std::optional<std::string> host = "box") {
    put(dir_ / "machine-info", machine_info);
    return core::device_name::own_from(dir_ / "machine-info", host);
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
  EXPECT_EQ(core::device_name::own_from(dir_ / "absent", "box"), "box");
  EXPECT_EQ(core::device_name::own_from(dir_ / "absent", "localhost"), "");
  EXPECT_EQ(core::device_name::own_from(dir_ / "absent", std::nullopt), "");
}

// The host's hello: the pretty name as it stands, else the system's host name, else "LocalHost";
// nothing is cleaned away.
TEST_F(OwnName, TheAnnouncedHostNameFallsBackInOrder) {
  const struct {
    const char* what;
    std::optional<std::string> machine_info;  // none: no file
    std::optional<std::string> host;
    std::string announced;
  } cases[] = {
      {"the pretty name first", "PRETTY_HOSTNAME=\"Ana's Laptop\"\n", "box", "Ana's Laptop"},
      {"a pretty name is not cleaned", "PRETTY_HOSTNAME=localhost\n", "box", "localhost"},
      {"an empty pretty name counts", "PRETTY_HOSTNAME=\n", "box", ""},
      {"no entry: the host name", "CHASSIS=laptop\n", "box", "box"},
      {"malformed: the host name", "PRETTY_HOSTNAME=\"unclosed\n", "box", "box"},
      {"not UTF-8: the host name", "PRETTY_HOSTNAME=\"\xff\xfe\"\n", "box", "box"},
      {"no file: the host name", std::nullopt, "box", "box"},
      {"the host name is not cleaned", std::nullopt, "localhost", "localhost"},
      {"neither", std::nullopt, std::nullopt, "LocalHost"},
      {"no usable pretty name and no host name", "PRETTY_HOSTNAME=\"\xff\"\n", std::nullopt, "LocalHost"},
  };
  for (const auto& c : cases) {
    const auto file = dir_ / "machine-info";
    std::filesystem::remove(file);
    if (c.machine_info) put(file, *c.machine_info);
    EXPECT_EQ(core::device_name::host_name_from(file, c.host), c.announced) << c.what;
  }
}

}  // namespace
