// The tray menu's labels as the page sends them, the menu made of them, the "--hidden" check and
// the quoting of an Exec argument.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tray/autostart.hpp"
#include "app/shell/app.hpp"
#include "app/tray/tray.hpp"

namespace {

using json = nlohmann::json;
using app::tray::MenuLabels;
using app::tray::read_labels;

MenuLabels labels(std::string show, std::string quit, std::string settings, std::string history,
                  std::optional<std::string> book = {}, std::optional<std::string> reports = {},
                  std::optional<std::string> invite = {}) {
  MenuLabels l;
  l.show = std::move(show);
  l.quit = std::move(quit);
  l.settings = std::move(settings);
  l.history = std::move(history);
  l.book = std::move(book);
  l.reports = std::move(reports);
  l.invite = std::move(invite);
  return l;
}

const json full = {{"show", "Öffnen"},  {"quit", "Beenden"}, {"settings", "Einstellungen"}, {"history", "Verlauf"},
                   {"book", "Adressbuch"}, {"reports", "Berichte"}, {"invite", "Einladen"}};

TEST(MenuLabels, ReadsObjectsAndArraysOfSeven) {
  auto all = read_labels(full);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->show, "Öffnen");
  EXPECT_EQ(all->invite, "Einladen");

  json some = {{"show", "s"}, {"quit", "q"}, {"settings", "e"}, {"history", "h"}, {"book", nullptr}, {"colour", 3}};
  auto few = read_labels(some);
  ASSERT_TRUE(few) << few.error().message();
  EXPECT_EQ(*few, labels("s", "q", "e", "h"));

  auto array = read_labels(json::array({"s", "q", "e", "h", nullptr, "r", nullptr}));
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, labels("s", "q", "e", "h", std::nullopt, "r"));
}

TEST(MenuLabels, RefusesWithTheReason) {
  json no_history = full;
  no_history.erase("history");
  json number_book = full;
  number_book["book"] = 5;
  json null_quit = full;
  null_quit["quit"] = nullptr;
  const struct {
    json value;
    std::string reason;
  } cases[] = {
      {no_history, "missing field `history`"},
      {number_book, "invalid type: integer `5`, expected a string"},
      {null_quit, "invalid type: null, expected a string"},
      {json::array({"a", "b", "c", "d", "e", "f"}), "invalid length 6, expected struct MenuLabels with 7 elements"},
      {json::array({"a", "b", "c", "d", "e", "f", "g", "h"}), "invalid length 8, expected fewer elements in array"},
      {json("labels"), "invalid type: string \"labels\", expected struct MenuLabels"},
      {json(nullptr), "invalid type: null, expected struct MenuLabels"},
  };
  for (const auto& c : cases) {
    auto r = read_labels(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error().message(), c.reason) << c.value.dump();
  }
}

TEST(MenuLabels, MenuHasShowThenTheActionsGivenThenQuit) {
  app::shell::Application app({}, {"tray-test"});
  const auto ids = [&](const MenuLabels& l) {
    auto m = app::tray::menu(app, l);
    EXPECT_TRUE(m);
    std::vector<std::string> out;
    for (const auto& item : m->items()) out.push_back(item.separator ? "-" : item.id + "=" + item.text);
    return out;
  };
  EXPECT_EQ(ids(app::tray::default_labels()),
            (std::vector<std::string>{"show=Open Tessaline", "-", "settings=Settings", "history=Connection history",
                                      "-", "quit=Quit"}));
  EXPECT_EQ(ids(*read_labels(full)),
            (std::vector<std::string>{"show=Öffnen", "-", "settings=Einstellungen", "history=Verlauf",
                                      "book=Adressbuch", "reports=Berichte", "invite=Einladen", "-", "quit=Beenden"}));
}

TEST(StartedHidden, OnlyTheExactArgument) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(app::tray::started_hidden(V{"/opt/tessaline", "--hidden"}));
  EXPECT_TRUE(app::tray::started_hidden(V{"--hidden"}));  // the program path counts too
  EXPECT_FALSE(app::tray::started_hidden(V{"/opt/tessaline", "--hidden=1", "--HIDDEN", "-hidden", "--hiddenx"}));
  EXPECT_FALSE(app::tray::started_hidden(V{}));
}

TEST(ExecArgument, QuotedOnlyWhenNeededWithBackslashesFourAndPercentDoubled) {
  // Reserved characters put the argument in quotes; a backslash is four in the file. The
  // desktop entry tests read whole entries back.
  EXPECT_EQ(app::autostart::exec_argument("/opt/Tessaline.AppImage"), "/opt/Tessaline.AppImage");
  EXPECT_EQ(app::autostart::exec_argument("/a b"), "\"/a b\"");
  EXPECT_EQ(app::autostart::exec_argument("/a\\b"), "\"/a\\\\\\\\b\"");
  EXPECT_EQ(app::autostart::exec_argument("/a%b"), "/a%%b");
}

}  // namespace
