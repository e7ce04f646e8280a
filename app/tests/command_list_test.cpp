// The pages' list of commands (frontend/src/lib/commands.json) against the program's command
// table and the page sources: every command the table serves is listed as served, every row
// listed as served is in the table, and no page calls a command the program does not serve. A
// page calls the commands of the wrappers it takes from lib/ipc.ts (named or through a namespace
// import); a wrapper calls the commands it names in `call`, `invoke` or `invokeWithTimeout`, and
// those of the wrappers it uses. A `callOnceServed` waits for its row's flag and counts as no call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/program/dispatch.hpp"
#include "testing/paths.hpp"
#include "testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Names = std::set<std::string, std::less<>>;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The listed commands and whether each is served; a malformed list fails the test.
std::map<std::string, bool, std::less<>> listed_rows(const json& list) {
  std::map<std::string, bool, std::less<>> out;
  EXPECT_TRUE(list.is_array() && !list.empty()) << "no list of commands";
  if (!list.is_array()) return out;
  for (const json& row : list) {
    const std::string name = row.value("name", "");
    const auto served = row.find("served");
    EXPECT_TRUE(served != row.end() && served->is_boolean()) << name << ": no `served` flag";
    EXPECT_TRUE(out.emplace(name, served != row.end() && served->is_boolean() && served->get<bool>()).second)
        << name << " listed twice";
  }
  return out;
}

// `text` without its comments (their line breaks kept); quoted text stays.
std::string without_comments(std::string_view text) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == quote) {
        quote = 0;
      }
    } else if (text.substr(i, 2) == "//") {
      while (i < text.size() && text[i] != '\n') ++i;
      if (i < text.size()) out += '\n';
    } else if (text.substr(i, 2) == "/*") {
      const auto end = text.find("*/", i + 2);
      const auto comment = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end + 2 - i);
      out.append(static_cast<std::size_t>(std::ranges::count(comment, '\n')), '\n');
      i += comment.size() - 1;
    } else {
      if (c == '\'' || c == '"' || c == '`') quote = c;
      out += c;
    }
  }
  return out;
}

// The commands each top-level declaration of the ipc module calls, its wrappers' included.
std::map<std::string, Names, std::less<>> wrapper_calls(const std::string& source) {
  const std::string ipc = without_comments(source);
  static const std::regex declaration(R"(^(?:export\s+)?(?:async\s+)?(?:const|function|class)\s+(\w+))");
  static const std::regex direct(R"(\b(?:call|invoke|invokeWithTimeout)(?:<[^(]*>)?\(\s*'([^']+)')");
  static const std::regex word(R"(\b[A-Za-z_]\w*\b)");
  // Each declaration runs to the next one at the start of a line.
  std::map<std::string, std::string, std::less<>> bodies;
  std::string current;
  std::istringstream lines(ipc);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, declaration)) current = m[1];
    if (!current.empty()) bodies[current] += line + '\n';
  }
  std::map<std::string, Names, std::less<>> direct_calls;
  std::map<std::string, Names, std::less<>> uses;
  for (const auto& [name, body] : bodies) {
    auto& calls = direct_calls[name];
    for (std::sregex_iterator it(body.begin(), body.end(), direct), end; it != end; ++it) {
      const std::string command = (*it)[1];
      if (!command.starts_with("plugin:")) calls.insert(command);
    }
    for (std::sregex_iterator it(body.begin(), body.end(), word), end; it != end; ++it) {
      const std::string other = it->str();
      if (other != name && bodies.contains(other)) uses[name].insert(other);
    }
  }
  std::map<std::string, Names, std::less<>> out;
  for (const auto& [name, body] : bodies) {
    Names seen{name};
    std::vector<std::string> todo{name};
    auto& calls = out[name];
    while (!todo.empty()) {
      const std::string next = todo.back();
      todo.pop_back();
      calls.insert(direct_calls[next].begin(), direct_calls[next].end());
      for (const auto& used : uses[next])
        if (seen.insert(used).second) todo.push_back(used);
    }
  }
  return out;
}

struct PageCall {
  std::string page;  // relative to the scanned folder
  std::string wrapper;
  std::string command;
  friend bool operator==(const PageCall&, const PageCall&) = default;
};

bool is_ipc_module(std::string_view spec) {
  for (std::string_view suffix : {"", ".ts", ".js"}) {
    if (!spec.ends_with(suffix)) continue;
    const auto base = spec.substr(0, spec.size() - suffix.size());
    if (base == "$lib/ipc" || base.ends_with("/ipc")) return true;
  }
  return false;
}

// The wrappers of the ipc module that one page source takes.
Names wrappers_used(const std::string& text) {
  static const std::regex import_from(R"(\bimport\s+([^;'"]{1,2000}?)\s+from\s+['"]([^'"]+)['"])");
  static const std::regex namespace_import(R"(^\*\s+as\s+(\w+)$)");
  Names out;
  for (std::sregex_iterator it(text.begin(), text.end(), import_from), end; it != end; ++it) {
    if (!is_ipc_module((*it)[2].str())) continue;
    std::string clause = (*it)[1];
    if (clause.starts_with("type ")) continue;
    std::smatch ns;
    if (std::regex_match(clause, ns, namespace_import)) {
      const std::regex member("\\b" + ns[1].str() + R"(\s*\.\s*(\w+))");
      for (std::sregex_iterator u(text.begin(), text.end(), member); u != end; ++u) out.insert((*u)[1]);
      continue;
    }
    const auto open = clause.find('{');
    const auto close = clause.find('}');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream names(clause.substr(open + 1, close - open - 1));
    for (std::string item; std::getline(names, item, ',');) {
      static const std::regex imported(R"(^\s*(type\s+)?(\w+)(?:\s+as\s+\w+)?\s*$)");
      std::smatch m;
      if (std::regex_match(item, m, imported) && !m[1].matched) out.insert(m[2]);
    }
  }
  return out;
}

// What the page sources under `pages` call through the ipc module at `ipc_path` (which is no
// page, nor are tests and the test helpers' folder).
std::vector<PageCall> page_calls(const fs::path& pages, const fs::path& ipc_path) {
  const auto wrappers = wrapper_calls(read_file(ipc_path));
  std::vector<PageCall> out;
  for (auto it = fs::recursive_directory_iterator(pages); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    if (it->is_directory()) {
      if (p.filename() == "testing" || p.filename() == "node_modules") it.disable_recursion_pending();
      continue;
    }
    const std::string name = p.filename().string();
    const bool source = name.ends_with(".svelte") || name.ends_with(".ts") || name.ends_with(".js");
    if (!source || name.ends_with(".test.ts") || name.ends_with(".d.ts") || fs::equivalent(p, ipc_path)) continue;
    for (const auto& wrapper : wrappers_used(read_file(p))) {
      const auto w = wrappers.find(wrapper);
      if (w == wrappers.end()) continue;
      for (const auto& command : w->second)
        out.push_back({fs::relative(p, pages).string(), wrapper, command});
    }
  }
  std::ranges::sort(out, {}, [](const PageCall& c) { return std::tie(c.page, c.wrapper, c.command); });
  return out;
}

struct Report {
  std::vector<std::string> served_unlisted;  // in the table, not listed as served
  std::vector<std::string> listed_unserved;  // listed as served, not in the table
  std::vector<PageCall> called_unserved;     // called by a page, not in the table
  [[nodiscard]] bool ok() const { return served_unlisted.empty() && listed_unserved.empty() && called_unserved.empty(); }
};

// The one check: the list's rows, the names the program's table serves, and the pages' calls.
Report check(const json& list, const Names& served, const std::vector<PageCall>& calls) {
  Report r;
  const auto rows = listed_rows(list);
  for (const auto& name : served) {
    const auto it = rows.find(name);
    if (it == rows.end() || !it->second) r.served_unlisted.push_back(name);
  }
  for (const auto& [name, flag] : rows)
    if (flag && !served.contains(name)) r.listed_unserved.push_back(name);
  for (const auto& c : calls)
    if (!served.contains(c.command)) r.called_unserved.push_back(c);
  std::printf("commands: %zu served but unlisted, %zu called but unserved, %zu listed as served but unserved\n",
              r.served_unlisted.size(), r.called_unserved.size(), r.listed_unserved.size());
  for (const auto& name : r.served_unlisted) std::printf("  served, not listed as served: %s\n", name.c_str());
  for (const auto& name : r.listed_unserved) std::printf("  listed as served, not served: %s\n", name.c_str());
  for (const auto& c : r.called_unserved)
    std::printf("  %s calls %s (%s), which is not served\n", c.page.c_str(), c.command.c_str(), c.wrapper.c_str());
  return r;
}

Names program_table() {
  Names out;
  for (const auto& group : app::program_commands().groups())
    for (const auto& c : group) out.emplace(c.name);
  return out;
}

TEST(CommandList, TheProgramServesWhatThePagesCall) {
  const auto frontend = tl_test::source_dir() / "frontend/src";
  const json list = json::parse(read_file(frontend / "lib/commands.json"), nullptr, false);
  const auto calls = page_calls(frontend, frontend / "lib/ipc.ts");
  EXPECT_FALSE(calls.empty()) << "no page calls found: the scan reads nothing";
  const Report r = check(list, program_table(), calls);
  EXPECT_TRUE(r.ok());
  // A served wrapper seen through each kind of import (the scan itself reads the tree).
  const auto seen = [&](std::string_view page, std::string_view command) {
    return std::ranges::any_of(calls, [&](const PageCall& c) { return c.page == page && c.command == command; });
  };
  EXPECT_TRUE(seen("lib/connect/ConnectBox.svelte", "viewer_cooldown"));      // named
  EXPECT_TRUE(seen("lib/session/viewerSession.svelte.ts", "viewer_connect"));  // ipc.connect, by namespace
  EXPECT_TRUE(seen("lib/session/viewerSession.svelte.ts", "viewer_video_pull"));  // through pullVideo
}

// A made-up ipc module and list, with pages planted beside it.
class PlantedPages : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    put(dir_ / "src/lib/ipc.ts", R"(import { invoke } from './bridge';
const call = <T = unknown>(cmd: string, args?: unknown): Promise<T> => invoke<T>(cmd, args ?? {});
const callOnceServed = <T>(cmd: string, otherwise: T): Promise<T> => (served(cmd) ? call<T>(cmd) : Promise.resolve(otherwise));
export const ready = () => call('ready_cmd');
export const later = (n: number) =>
  call<{ a: number } & Record<string, unknown>>('later_cmd', { n });
export const waiting = () => callOnceServed<string | null>('later_cmd', null);
export async function both() {
  await ready();
  return later(1);
}
export const windowCall = () => invoke('plugin:window|close', {});
)");
    put(dir_ / "src/lib/bridge.ts", "export const invoke = () => null;\n");
  }

  Report run(const std::string& page_name, const std::string& page, const Names& served) {
    put(dir_ / "src" / page_name, page);
    const json list = json::array({{{"name", "ready_cmd"}, {"mode", "sync"}, {"served", true}},
                                   {{"name", "later_cmd"}, {"mode", "sync"}, {"served", false}}});
    return check(list, served, page_calls(dir_ / "src", dir_ / "src/lib/ipc.ts"));
  }
};

TEST_F(PlantedPages, APageCallingAnUnservedCommandFails) {
  struct Case {
    const char* page_name;
    const char* page;
    std::vector<std::string> wrappers;  // those calling later_cmd, unserved
  };
  const Case cases[] = {
      {"routes/+page.svelte", "<script lang=\"ts\">\n  import { ready, later } from '$lib/ipc';\n  later(2);\n</script>\n",
       {"later"}},
      {"lib/a/A.svelte", "<script>\n  import {\n    ready,\n    later as soon\n  } from '../ipc';\n</script>\n", {"later"}},
      {"lib/a/b.ts", "import * as ipc from '../ipc';\nexport const go = () => ipc.ready() && ipc . later(1);\n", {"later"}},
      {"lib/a/c.ts", "import { both } from '../ipc.ts';\n", {"both"}},
      // No call of an unserved command: a served one, a gated one, types, another module.
      {"lib/a/d.ts", "import { ready, waiting } from '../ipc';\nimport type { later } from '../ipc';\n", {}},
      {"lib/a/e.ts", "import { later } from '../ipcish';\nimport { windowCall } from '$lib/ipc';\n", {}},
      // Tests and test helpers are no pages.
      {"lib/a/f.test.ts", "import { later } from '../ipc';\n", {}},
      {"lib/testing/g.ts", "import { later } from '../ipc';\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page_name);
    fs::remove_all(dir_ / "src/routes");
    fs::remove_all(dir_ / "src/lib/a");
    fs::remove_all(dir_ / "src/lib/testing");
    const Report r = run(c.page_name, c.page, {"ready_cmd"});
    std::vector<std::string> wrappers;
    for (const auto& call : r.called_unserved) {
      EXPECT_EQ(call.page, c.page_name);
      EXPECT_EQ(call.command, "later_cmd");
      wrappers.push_back(call.wrapper);
    }
    EXPECT_EQ(wrappers, c.wrappers);
    EXPECT_EQ(r.ok(), c.wrappers.empty());
    // Once the program serves it, the same page passes.
    if (!c.wrappers.empty()) {
      EXPECT_TRUE(run(c.page_name, c.page, {"ready_cmd", "later_cmd"}).called_unserved.empty());
    }
  }
}

TEST_F(PlantedPages, TheTableAndTheFlagsAgree) {
  const std::string page = "import { ready } from '$lib/ipc';\n";
  EXPECT_TRUE(run("lib/p.ts", page, {"ready_cmd"}).ok());
  // Served but not in the list, or listed as not served yet.
  auto r = run("lib/p.ts", page, {"ready_cmd", "later_cmd", "extra_cmd"});
  EXPECT_EQ(r.served_unlisted, (std::vector<std::string>{"extra_cmd", "later_cmd"}));
  EXPECT_FALSE(r.ok());
  // Listed as served, and the program does not serve it.
  r = run("lib/p.ts", page, {});
  EXPECT_EQ(r.listed_unserved, std::vector<std::string>{"ready_cmd"});
  EXPECT_EQ(r.called_unserved, (std::vector<PageCall>{{"lib/p.ts", "ready", "ready_cmd"}}));
  EXPECT_FALSE(r.ok());
}

}  // namespace
