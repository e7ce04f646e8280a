// Punch packets and the addresses a rendezvous server gives, from untrusted bytes. Byte 0
// picks: a datagram for parse (what parses must build back into the same bytes), or lines of
// text, the first the server-seen address and the rest the candidates, for targets_from and
// bounded_targets.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/route/punch.hpp"

namespace punch = core::route::punch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    if (auto p = punch::parse(in)) {
      auto again = punch::packet(p->kind, p->role, p->token);
      if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) __builtin_trap();
    }
    return 0;
  }
  std::vector<std::string> lines;
  std::string text(reinterpret_cast<const char*>(in.data()), in.size());
  for (std::size_t start = 0;;) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string public_addr = lines.front();
  std::vector<std::string> local(lines.begin() + 1, lines.end());
  auto targets = punch::targets_from(public_addr, local);
  if (targets.size() > lines.size()) __builtin_trap();
  for (const auto& t : targets) (void)punch::text(t);
  (void)punch::summary(targets);

  auto b = punch::bounded_targets(public_addr, local);
  std::set<punch::udp::endpoint> seen;
  for (const auto& t : b.targets)
    if (!seen.insert(t).second) __builtin_trap();  // duplicates are removed
  for (const auto& t : b.cut)
    if (!seen.insert(t).second) __builtin_trap();
  if (seen.size() > targets.size()) __builtin_trap();
  return 0;
}
