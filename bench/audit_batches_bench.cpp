// `account::audit_batches` on 500 entries of 2000 events against one compact serialisation of
// the audit body of all of them, in the same run. Every tenth entry carries events long enough
// that its item passes the batch limit and is halved (to 1000 events) before it is placed.
// The two take turns and the best round of each counts. The batches are checked: every entry
// placed once, in order, no body over the limit.
//
// Usage: audit_batches_bench [rounds (5)]
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "app/history/history_bodies.hpp"
#include "app/history/items.hpp"
#include "bench/rounds.hpp"

namespace {

using app::history::Entry;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "audit_batches_bench: %s\n", what.c_str());
  std::exit(1);
}

app::history::List entries() {
  app::history::List list;
  for (std::uint64_t n = 0; n < 500; ++n) {
    Entry e;
    e.id = 1'700'000'000'000 + n;
    e.peer_id = 100'000'000 + n;
    e.peer_name = fmt::format("workstation-{}", n);
    e.started = 1'700'000'000 + n * 3600;
    e.ended = e.started + 3000;
    e.end_reason = "viewer_left";
    e.permissions = proto::Permissions{};
    e.audit_to = "me@example.org";
    const std::size_t pad = n % 10 == 0 ? 300 : 0;
    for (std::uint64_t i = 0; i < 2000; ++i)
      e.events.push_back({e.started + i, "file",
                          {{"name", fmt::format("report-{}.pdf", i) + std::string(pad, 'x')}, {"size", 52'000 + i}, {"sent", true}}});
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds <= 0) die("usage: audit_batches_bench [rounds]");
  const auto list = entries();
  const proto::PublicKey key{};
  const std::string name = "bench-desk";
  std::vector<app::history::List> batches;
  std::size_t whole = 0;
  auto [ours, plain] = bench::alternate(
      rounds, [&] { batches = app::account::audit_batches(list, app::account::audit_limit, name); },
      [&] {
        const auto text = app::history::compact(app::account::audit_body(key, name, list));
        whole = text.size();
        bench::keep(text.data());
      });
  std::size_t placed = 0, halved = 0;
  for (const auto& b : batches) {
    if (app::history::compact(app::account::audit_body(key, name, b)).size() + 1 > app::account::audit_limit)
      die("a batch passes the limit");
    for (const auto& e : b) {
      if (e.id != list[placed].id) die("the entries are not placed once in order");
      halved += e.events.size() < list[placed].events.size();
      ++placed;
    }
  }
  if (placed != list.size()) die("entries were left out");
  std::printf("500 entries x 2000 events: %.1f MB as one body; %zu batches, %zu entries halved\n",
              static_cast<double>(whole) / 1e6, batches.size(), halved);
  std::printf("audit_batches:              %8.1f ms\n", ours * 1e3);
  std::printf("one serialisation:          %8.1f ms\n", plain * 1e3);
  std::printf("ratio (batches / one body): %.2f\n", ours / plain);
  return 0;
}
