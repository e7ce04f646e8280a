// Interoperability with the python-spake2 library: Debian's python runs the other side of each
// exchange, in both roles, with matching and non-matching passwords.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "proto/hex.hpp"
#include "proto/secure.hpp"
#include "proto/spake2.hpp"
#include "testing/paths.hpp"

extern char** environ;

using namespace proto::spake2;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr const char* system_python = "/usr/bin/python3";

using proto::hex;

Bytes unhex(const std::string& h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The script as a child process with a line-based conversation over two pipes.
class Peer {
public:
  explicit Peer(const std::vector<std::string>& args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Peer() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string line() {
    std::string s;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) s.push_back(static_cast<char>(c));
    return s;
  }
  void send(const std::string& s) {
    std::fputs((s + "\n").c_str(), to_);
    std::fflush(to_);
  }

private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace

TEST(Spake2Interop, BothRolesWithMatchingAndWrongPasswords) {
  ASSERT_EQ(::access(system_python, X_OK), 0) << "Debian's python3 with python3-spake2 is needed";
  auto [id_viewer, id_host] = proto::secure::spake_identities(123456789);
  const std::string script = (tl_test::source_dir() / "proto/tests/data/spake2_peer.py").string();

  struct Row {
    Side ours;
    std::string our_password, their_password;
  };
  const Row rows[] = {
      {Side::A, "unattended pass", "unattended pass"},
      {Side::A, "unattended pass", "Unattended pass"},
      {Side::B, "grant-secret-0042", "grant-secret-0042"},
      {Side::B, "8f3a0c11d2e4b5a69788990a1b2c3d4e", "grant-secret-0042"},
      {Side::A, "pässwörd ✓", "pässwörd ✓"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.our_password + " / " + r.their_password);
    Bytes ours(r.our_password.begin(), r.our_password.end());
    Bytes theirs(r.their_password.begin(), r.their_password.end());
    auto me = Spake2::start(r.ours, ours, id_viewer, id_host, proto::RandomSource(proto::os_random));
    ASSERT_TRUE(me);
    Peer peer({system_python, script, r.ours == Side::A ? "B" : "A", hex(theirs), hex(id_viewer), hex(id_host)});
    auto their_msg = unhex(peer.line());
    ASSERT_EQ(their_msg.size(), message_size);
    peer.send(hex(me->message()));
    auto their_key = peer.line();
    auto my_key = me->finish(their_msg);
    ASSERT_TRUE(my_key) << my_key.error().message();
    ASSERT_EQ(their_key.size(), 64u) << their_key;
    EXPECT_EQ(hex(my_key->span()) == their_key, r.our_password == r.their_password);
  }
}

TEST(Spake2Interop, LibraryRefusesAMessageFromItsOwnSide) {
  auto [id_viewer, id_host] = proto::secure::spake_identities(1);
  const std::string script = (tl_test::source_dir() / "proto/tests/data/spake2_peer.py").string();
  Bytes pw{'p', 'w'};
  auto me = Spake2::start(Side::A, pw, id_viewer, id_host, proto::RandomSource(proto::os_random));
  ASSERT_TRUE(me);
  Peer peer({system_python, script, "A", hex(pw), hex(id_viewer), hex(id_host)});
  auto their_msg = unhex(peer.line());
  peer.send(hex(me->message()));
  EXPECT_EQ(peer.line(), "error OffSides");
  auto mine = me->finish(their_msg);
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error().message(), "message from the same side");
}
