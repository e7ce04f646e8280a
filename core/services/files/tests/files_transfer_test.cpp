// Files sent with send_file through a real outbox lane into a Receiver writing to a scratch
// folder; the free-space query and the clock are the test's.
#include "core/services/files/file_transfer.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "core/services/files/files.hpp"
#include "proto/session.hpp"
#include "testing/run_task.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/special_files.hpp"

namespace files = core::files;
namespace tu = core::files::transfer_update;
namespace fs = std::filesystem;
using files::TransferUpdate;
using proto::FileMsg;

namespace core::files::transfer_update {
void PrintTo(const Started& u, std::ostream* os) { *os << describe(u); }
void PrintTo(const Progress& u, std::ostream* os) { *os << describe(u); }
void PrintTo(const Finished& u, std::ostream* os) { *os << describe(u); }
void PrintTo(const Failed& u, std::ostream* os) { *os << describe(u); }
}  // namespace core::files::transfer_update

namespace {

constexpr std::uint64_t gib = std::uint64_t{1} << 30;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string kinds(const std::vector<FileMsg>& wire) {
  std::string out;
  for (const auto& m : wire) {
    if (!out.empty()) out += ' ';
    if (m.is<FileMsg::Start>()) out += "Start";
    if (auto* c = m.get_if<FileMsg::Chunk>()) out += "Chunk(" + std::to_string(c->data.size()) + ")";
    if (m.is<FileMsg::End>()) out += "End";
    if (m.is<FileMsg::Cancel>()) out += "Cancel";
    if (auto* e = m.get_if<FileMsg::Error>()) out += "Error(" + e->reason + ")";
  }
  return out;
}

// "Chunk(65536) " `n` times.
std::string full_chunks(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "Chunk(65536) ";
  return out;
}

// While it lives, no file of this process grows past `bytes`: a write beyond fails (EFBIG).
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
    rlimit tiny = old_;
    tiny.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
  rlimit old_{};
  void (*old_handler_)(int);
};

// What one send_file → Receiver run produced.
struct Outcome {
  std::vector<FileMsg> wire;
  std::vector<TransferUpdate> sent, received;
};

}  // namespace

class FileTransfer : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    in_ = dir_ / "in";
    out_ = dir_ / "out";
    fs::create_directories(out_);
    receiver_ = make_receiver();
  }
  void TearDown() override {
    receiver_.reset();
    ScratchDir::TearDown();
  }

  std::unique_ptr<files::Receiver> make_receiver(std::shared_ptr<files::ExpectedIds> expected = nullptr) {
    files::ReceiverIo io;
    io.blocking = pool_.get_executor();
    io.clock = &clock_;
    io.free_space = [this](const fs::path& p) -> base::Result<std::optional<std::uint64_t>> {
      EXPECT_EQ(p, in_);
      ++queries_;
      std::unique_lock l(hold_mutex_);
      hold_cv_.wait(l, [&] { return !hold_; });
      if (!free_ok_) return base::fail("statvfs failed");
      return free_.load() == 0 ? std::nullopt : std::optional<std::uint64_t>(free_.load());
    };
    return std::make_unique<files::Receiver>(in_, std::move(expected), std::move(io));
  }

  // Sends `src` as transfer `id` through the files lane of a host outbox into the receiver.
  // `hook` sees each of the sender's updates as it is reported.
  Outcome send(const fs::path& src, std::uint32_t id, std::function<void(const TransferUpdate&)> hook = {},
               files::RefusedFiles refused = {}) {
    Outcome out;
    auto [box, inbox] = core::outbox::outbox<proto::HostMsg>();
    asio::co_spawn(io_,
                   files::send_file(box.lane(core::outbox::Lane::Files), id, src, cancel_, &proto::HostMsg::file,
                                    [&out, hook](const TransferUpdate& u) {
                                      out.sent.push_back(u);
                                      if (hook) hook(u);
                                    },
                                    pool_, std::move(refused)),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
    { auto gone = std::move(box); }  // only the sender holds a lane now
    tl_test::run(io_, pump(std::move(inbox), out));
    return out;
  }

  base::Task<bool> pump(core::outbox::Inbox<proto::HostMsg> inbox, Outcome& out) {
    for (;;) {
      auto m = co_await inbox.next();
      if (!m) break;
      auto* f = m->get_if<proto::HostMsg::File>();
      EXPECT_NE(f, nullptr);
      if (!f) continue;
      out.wire.push_back(f->msg);
      auto handling = receiver_->handle(f->msg);
      auto u = co_await std::move(handling);
      if (u) out.received.push_back(*u);
    }
    co_return true;
  }

  std::optional<TransferUpdate> handle(FileMsg m) {
    return tl_test::run(io_, receiver_->handle(std::move(m)));
  }
  std::optional<TransferUpdate> start(std::uint32_t id, std::string name, std::uint64_t size) {
    return handle(FileMsg(FileMsg::Start{id, std::move(name), size}));
  }
  std::optional<TransferUpdate> chunk(std::uint32_t id, const std::string& data) {
    return handle(FileMsg(FileMsg::Chunk{id, proto::codec::Bytes(data.begin(), data.end())}));
  }
  std::optional<TransferUpdate> end(std::uint32_t id) { return handle(FileMsg(FileMsg::End{id})); }

  asio::io_context io_;
  asio::thread_pool pool_{2};
  base::VirtualClock clock_;
  std::atomic<int> queries_{0};
  std::atomic<std::uint64_t> free_{100 * gib};  // 0: the file system does not know
  std::atomic<bool> free_ok_{true};
  std::mutex hold_mutex_;
  std::condition_variable hold_cv_;
  bool hold_ = false;  // the query waits while set
  files::CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  fs::path in_, out_;
  std::unique_ptr<files::Receiver> receiver_;
};

TEST_F(FileTransfer, FilesArriveWholeInChunksOfAtMost64KiB) {
  const struct {
    std::size_t size;
    std::string wire;
  } cases[] = {
      {0, "Start End"},
      {1, "Start Chunk(1) End"},
      {65536, "Start Chunk(65536) End"},
      {65537, "Start Chunk(65536) Chunk(1) End"},
      {200000, "Start Chunk(65536) Chunk(65536) Chunk(65536) Chunk(3392) End"},
      {16 * 65536, "Start " + full_chunks(16) + "End"},
      {40 * 65536 + 7, "Start " + full_chunks(40) + "Chunk(7) End"},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    const auto name = "f" + std::to_string(c.size) + ".bin";
    const auto bytes = pattern(c.size);
    put(out_ / name, bytes);
    const auto o = send(out_ / name, id);
    EXPECT_EQ(kinds(o.wire), c.wire);
    ASSERT_FALSE(o.wire.empty());
    EXPECT_EQ(o.wire.front(), FileMsg(FileMsg::Start{id, name, c.size}));
    ASSERT_FALSE(o.received.empty());
    EXPECT_EQ(o.received.front(), TransferUpdate(tu::Started{id, name, c.size}));
    EXPECT_EQ(o.received.back(), TransferUpdate(tu::Finished{id, in_ / name}));
    EXPECT_EQ(o.sent.front(), TransferUpdate(tu::Started{id, name, c.size}));
    EXPECT_EQ(o.sent.back(), TransferUpdate(tu::Finished{id, std::nullopt}));
    EXPECT_EQ(o.sent.size(), o.wire.size()) << "one Progress per Chunk";
    if (c.size > 0) {
      EXPECT_EQ(o.received[o.received.size() - 2], TransferUpdate(tu::Progress{id, c.size}));
    }
    EXPECT_EQ(read(in_ / name), bytes);
    ++id;
  }
  EXPECT_EQ(receiver_->in_progress(), 0u);
}

TEST_F(FileTransfer, SenderFailuresReachTheReceiverWithoutAStart) {
  const auto missing = out_ / "missing.pdf";
  const struct {
    fs::path path;
    std::string reason;
  } cases[] = {
      {out_, "is a folder"},
      {missing, "open " + missing.string()},
  };
  for (const auto& c : cases) {
    const auto o = send(c.path, 3);
    EXPECT_EQ(kinds(o.wire), "Error(" + c.reason + ")");
    EXPECT_EQ(o.sent, (std::vector<TransferUpdate>{tu::Failed{3, c.reason}}));
    EXPECT_EQ(o.received, (std::vector<TransferUpdate>{tu::Failed{3, c.reason}}));
  }
  EXPECT_TRUE(listing(in_).empty());
}

TEST_F(FileTransfer, OnlyRegularFilesAreSent) {
  // Nothing writes to the FIFO: opening it to wait would hold a blocking thread for good.
  const tl_test::SpecialFiles special(out_);
  std::uint32_t id = 1;
  for (const auto& c : special.cases()) {
    auto o = special.within(std::chrono::seconds(20), [&] { return send(c.path, id); }, [&] { cancel_->store(true); });
    ASSERT_TRUE(o) << c.kind << " held the sender";
    const auto reason = "open " + c.path.string();
    EXPECT_EQ(kinds(o->wire), "Error(" + reason + ")") << c.kind;
    EXPECT_EQ(o->sent, (std::vector<TransferUpdate>{tu::Failed{id, reason}})) << c.kind;
    EXPECT_EQ(o->received, (std::vector<TransferUpdate>{tu::Failed{id, reason}})) << c.kind;
    ++id;
  }
  put(out_ / "plain.txt", "plain");
  const auto o = send(out_ / "plain.txt", id);
  EXPECT_EQ(kinds(o.wire), "Start Chunk(5) End");
  EXPECT_EQ(read(in_ / "plain.txt"), "plain");
}

TEST_F(FileTransfer, TheHostsIdentityFilesAreNeverSent) {
  const auto state = out_ / "state";
  put(state / "device.key", "secret key");
  put(state / "grants", "grant lines");
  put(out_ / "ordinary.txt", "fine");
  fs::create_symlink(state / "device.key", out_ / "key-link");
  fs::create_hard_link(state / "grants", out_ / "grants-copy");
  const files::RefusedFiles refused{state / "device.key", state / "grants", state / "missing"};
  const fs::path cases[] = {
      state / "device.key", state / "grants", out_ / "key-link", out_ / "grants-copy", state / ".." / "state" / "device.key",
  };
  std::uint32_t id = 1;
  for (const auto& path : cases) {
    const auto o = send(path, id, {}, refused);
    EXPECT_EQ(kinds(o.wire), "Error(not_allowed)") << path;
    EXPECT_EQ(o.received, (std::vector<TransferUpdate>{tu::Failed{id, "not_allowed"}})) << path;
    ++id;
  }
  const auto o = send(out_ / "ordinary.txt", id, {}, refused);
  EXPECT_EQ(kinds(o.wire), "Start Chunk(4) End");
  EXPECT_EQ(listing(in_), std::vector<std::string>{"ordinary.txt"});
}

TEST_F(FileTransfer, ASendOnAClosedSessionFails) {
  put(out_ / "f", "data");
  std::vector<TransferUpdate> sent;
  auto [box, inbox] = core::outbox::outbox<proto::HostMsg>();
  { auto gone = std::move(inbox); }
  tl_test::run(io_, [](auto lane, fs::path p, files::CancelFlag c, asio::thread_pool& pool,
                       std::vector<TransferUpdate>& s) -> base::Task<bool> {
    auto sending = files::send_file(std::move(lane), 9, std::move(p), std::move(c), &proto::HostMsg::file,
                                    [&s](const TransferUpdate& u) { s.push_back(u); }, pool);
    co_await std::move(sending);
    co_return true;
  }(box.lane(core::outbox::Lane::Files), out_ / "f", cancel_, pool_, sent));
  EXPECT_EQ(sent, (std::vector<TransferUpdate>{tu::Failed{9, "session closed"}}));
}

TEST_F(FileTransfer, AFileThatChangesAfterItsStartFails) {
  put(out_ / "grows", pattern(1000));
  auto grown = send(out_ / "grows", 1, [&](const TransferUpdate& u) {
    if (std::holds_alternative<tu::Started>(u)) std::ofstream(out_ / "grows", std::ios::app) << "more";
  });
  EXPECT_EQ(grown.sent.back(), TransferUpdate(tu::Finished{1, std::nullopt}));
  EXPECT_EQ(grown.received.back(), TransferUpdate(tu::Failed{1, "write failed"}));

  put(out_ / "shrinks", pattern(1000));
  auto shrunk = send(out_ / "shrinks", 2, [&](const TransferUpdate& u) {
    if (std::holds_alternative<tu::Started>(u)) fs::resize_file(out_ / "shrinks", 10);
  });
  EXPECT_EQ(shrunk.sent.back(), TransferUpdate(tu::Finished{2, std::nullopt}));
  EXPECT_EQ(shrunk.received.back(), TransferUpdate(tu::Failed{2, "incomplete"}));
  EXPECT_TRUE(listing(in_).empty()) << "no partial file stays";
}

TEST_F(FileTransfer, CancellingStopsBothSidesAndRemovesThePartialFile) {
  put(out_ / "big", pattern(10 * files::chunk_size));
  auto o = send(out_ / "big", 4, [&](const TransferUpdate& u) {
    if (std::holds_alternative<tu::Progress>(u)) cancel_->store(true);
  });
  EXPECT_EQ(kinds(o.wire), "Start Chunk(65536) Cancel");
  EXPECT_EQ(o.sent.back(), TransferUpdate(tu::Failed{4, "cancelled"}));
  EXPECT_EQ(o.received.back(), TransferUpdate(tu::Failed{4, "cancelled"}));
  EXPECT_TRUE(listing(in_).empty());
}

TEST_F(FileTransfer, NamesAreMadeSafeAndFree) {
  fs::create_directories(in_);
  put(in_ / "report.pdf", "old");
  put(in_ / "report.pdf.part", "someone else's");
  ASSERT_EQ(start(1, "report.pdf", 3), TransferUpdate(tu::Started{1, "report.pdf", 3}));
  EXPECT_TRUE(fs::exists(in_ / "report.pdf (2).part"));
  ASSERT_EQ(chunk(1, "new"), TransferUpdate(tu::Progress{1, 3}));
  EXPECT_EQ(end(1), TransferUpdate(tu::Finished{1, in_ / "report (2).pdf"}));
  EXPECT_EQ(read(in_ / "report (2).pdf"), "new");
  EXPECT_EQ(read(in_ / "report.pdf"), "old");
  EXPECT_EQ(read(in_ / "report.pdf.part"), "someone else's");

  EXPECT_EQ(start(2, "../../con.txt", 0), TransferUpdate(tu::Started{2, "_con.txt", 0}));
  EXPECT_EQ(end(2), TransferUpdate(tu::Finished{2, in_ / "_con.txt"}));
}

TEST_F(FileTransfer, LongMultibyteNamesAreSaved) {
  std::string name;
  for (int i = 0; i < 180; ++i) name += "\xc3\xa9";
  put(out_ / "accent", "content");
  auto o = send(out_ / "accent", 1);  // sent under its own name, then renamed here
  ASSERT_EQ(o.received.back(), TransferUpdate(tu::Finished{1, in_ / "accent"}));

  ASSERT_TRUE(std::holds_alternative<tu::Started>(*start(2, name, 2)));
  ASSERT_EQ(chunk(2, "ok"), TransferUpdate(tu::Progress{2, 2}));
  auto done = end(2);
  ASSERT_TRUE(done && std::holds_alternative<tu::Finished>(*done)) << (done ? files::describe(*done) : "nothing");
  const auto path = *std::get<tu::Finished>(*done).path;
  EXPECT_EQ(read(path), "ok");
  EXPECT_EQ(path.filename().string(), files::sanitize_name(name));
}

TEST_F(FileTransfer, PlantedLinksAreNeverWrittenThrough) {
  fs::create_directories(in_);
  fs::create_symlink(dir_ / "target-part", in_ / "x.txt.part");  // dangling: counts as free
  ASSERT_EQ(start(1, "x.txt", 2), TransferUpdate(tu::Started{1, "x.txt", 2}));
  EXPECT_TRUE(fs::is_regular_file(in_ / "x.txt (2).part"));
  fs::create_symlink(dir_ / "target-final", in_ / "x.txt");  // planted while receiving
  ASSERT_EQ(chunk(1, "hi"), TransferUpdate(tu::Progress{1, 2}));
  EXPECT_EQ(end(1), TransferUpdate(tu::Finished{1, in_ / "x (2).txt"}));
  EXPECT_EQ(read(in_ / "x (2).txt"), "hi");
  EXPECT_FALSE(fs::exists(dir_ / "target-part"));
  EXPECT_FALSE(fs::exists(dir_ / "target-final"));
  EXPECT_TRUE(fs::is_symlink(in_ / "x.txt"));
}

TEST_F(FileTransfer, AtMostEightIncomingTransfers) {
  for (std::uint32_t id = 1; id <= 8; ++id)
    ASSERT_TRUE(std::holds_alternative<tu::Started>(*start(id, "f" + std::to_string(id), 10)));
  EXPECT_EQ(start(9, "f9", 10), TransferUpdate(tu::Failed{9, "too many transfers"}));
  EXPECT_EQ(listing(in_).size(), 8u);
  // A Start with a running id replaces that transfer instead of counting as a ninth.
  EXPECT_EQ(start(8, "again", 10), TransferUpdate(tu::Started{8, "again", 10}));
  EXPECT_FALSE(fs::exists(in_ / "f8.part"));
  EXPECT_TRUE(fs::exists(in_ / "again.part"));
  receiver_->abort_all();
  EXPECT_TRUE(listing(in_).empty());
  EXPECT_EQ(receiver_->in_progress(), 0u);
}

TEST_F(FileTransfer, MessagesForUnknownIds) {
  EXPECT_EQ(chunk(5, "x"), std::nullopt);
  EXPECT_EQ(end(5), std::nullopt);
  EXPECT_EQ(handle(FileMsg(FileMsg::Cancel{5})), std::nullopt);
  EXPECT_EQ(handle(FileMsg(FileMsg::Error{5, "gone"})), TransferUpdate(tu::Failed{5, "gone"}));
  EXPECT_FALSE(receiver_->abort(5));

  ASSERT_TRUE(std::holds_alternative<tu::Started>(*start(6, "g", 4)));
  EXPECT_EQ(handle(FileMsg(FileMsg::Error{6, "read failed"})), TransferUpdate(tu::Failed{6, "read failed"}));
  EXPECT_TRUE(listing(in_).empty());
  EXPECT_EQ(chunk(6, "late"), std::nullopt) << "chunks after a failure are ignored";
}

TEST_F(FileTransfer, OnlyExpectedIdsStartOnce) {
  auto expected = std::make_shared<files::ExpectedIds>("expected", std::unordered_set<std::uint32_t>{2});
  receiver_ = make_receiver(expected);
  EXPECT_EQ(start(1, "never asked", 1), std::nullopt);
  EXPECT_EQ(start(2, "asked", 1), TransferUpdate(tu::Started{2, "asked", 1}));
  EXPECT_TRUE(expected->lock()->empty());
  EXPECT_EQ(start(2, "again", 1), std::nullopt) << "a second Start of an id is not expected";
  EXPECT_EQ(listing(in_), std::vector<std::string>{"asked.part"});
}

TEST_F(FileTransfer, RoomForTheFileItsReserveAndAMargin) {
  const struct {
    std::uint64_t free;
    std::uint64_t running;  // size of a transfer already in progress, 0 for none
    std::uint64_t size;
    bool fits;
  } cases[] = {
      {100 * gib, 0, 99 * gib, true},  // a margin of 1 GiB
      {100 * gib, 0, 99 * gib + 1, false},
      {5 * gib, 0, 4 * gib + gib / 2, true},  // a margin of a tenth: 0.5 GiB
      {5 * gib, 0, 4 * gib + gib / 2 + 1, false},
      {5 * gib, 2 * gib, 2 * gib + gib / 2, true},  // what the running one still needs counts
      {5 * gib, 2 * gib, 2 * gib + gib / 2 + 1, false},
      {100 * gib, 0, ~std::uint64_t{0} - 1, false},  // the sum saturates instead of wrapping
  };
  for (const auto& c : cases) {
    receiver_ = make_receiver();
    fs::remove_all(in_);
    free_ = c.free;
    if (c.running) {
      ASSERT_TRUE(std::holds_alternative<tu::Started>(*start(1, "running", c.running)));
    }
    const auto got = start(2, "new", c.size);
    if (c.fits) {
      EXPECT_EQ(got, TransferUpdate(tu::Started{2, "new", c.size})) << c.free << " " << c.size;
    } else {
      EXPECT_EQ(got, TransferUpdate(tu::Failed{2, "not enough disk space"})) << c.free << " " << c.size;
      EXPECT_FALSE(fs::exists(in_ / "new.part"));
    }
  }
}

TEST_F(FileTransfer, FreeSpaceIsAskedAtMostOnceIn5Seconds) {
  const struct {
    const char* what;
    std::chrono::milliseconds between;
    bool abort;
    int queries;
  } cases[] = {
      {"at once", std::chrono::milliseconds(0), false, 1},
      {"4.9 s later", std::chrono::milliseconds(4900), false, 1},
      {"5 s later", std::chrono::milliseconds(5000), false, 2},
      {"an abort in between", std::chrono::milliseconds(0), true, 2},
  };
  for (const auto& c : cases) {
    receiver_ = make_receiver();
    queries_ = 0;
    ASSERT_TRUE(std::holds_alternative<tu::Started>(*start(1, "one", 10)));
    clock_.advance(c.between);
    if (c.abort) {
      EXPECT_TRUE(receiver_->abort(1));
    }
    ASSERT_TRUE(std::holds_alternative<tu::Started>(*start(2, "two", 10)));
    EXPECT_EQ(queries_, c.queries) << c.what;
    receiver_->abort_all();
  }
}

TEST_F(FileTransfer, BytesWrittenSinceTheReadingCount) {
  free_ = 1000;
  ASSERT_TRUE(std::holds_alternative<tu::Started>(*start(1, "one", 500)));  // 500 + 100 of 1000
  ASSERT_EQ(chunk(1, std::string(500, 'x')), TransferUpdate(tu::Progress{1, 500}));
  // 500 left: the file, nothing reserved and a margin of 50 must fit.
  EXPECT_EQ(start(2, "two", 451), TransferUpdate(tu::Failed{2, "not enough disk space"}));
  EXPECT_EQ(start(2, "two", 450), TransferUpdate(tu::Started{2, "two", 450}));
  EXPECT_EQ(queries_, 1);
}

TEST_F(FileTransfer, UnknownFreeSpaceRefusesTheFile) {
  free_ = 0;
  EXPECT_EQ(start(1, "a", 1), TransferUpdate(tu::Failed{1, "disk space unknown"}));
  free_ = gib;
  free_ok_ = false;
  EXPECT_EQ(start(2, "b", 1), TransferUpdate(tu::Failed{2, "disk space unknown"}));
  EXPECT_TRUE(listing(in_).empty());
}

TEST_F(FileTransfer, ASlowFreeSpaceQueryIsNotAwaitedPast500ms) {
  {
    std::lock_guard l(hold_mutex_);
    hold_ = true;
  }
  std::optional<std::optional<TransferUpdate>> got;
  tl_test::spawn(io_, receiver_->handle(FileMsg(FileMsg::Start{1, "a", 1})), [&](auto u) { got = std::move(u); });
  io_.restart();
  while (clock_.sleepers() == 0) io_.run_one();  // the start waits for the query or the limit
  clock_.advance(std::chrono::milliseconds(499));
  io_.poll();
  EXPECT_FALSE(got);
  clock_.advance(std::chrono::milliseconds(1));
  io_.restart();
  io_.run();
  {
    std::lock_guard l(hold_mutex_);
    hold_ = false;
  }
  hold_cv_.notify_all();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, TransferUpdate(tu::Failed{1, "disk space unknown"}));
}

TEST_F(FileTransfer, AFolderThatCannotBeMadeFailsTheStart) {
  put(in_, "a file where the folder should be");
  const auto got = start(1, "a", 1);
  ASSERT_TRUE(got && std::holds_alternative<tu::Failed>(*got));
  EXPECT_EQ(std::get<tu::Failed>(*got).reason, "Not a directory");
  EXPECT_EQ(queries_, 0);
}

TEST_F(FileTransfer, AFailedWriteIsReportedAtTheTransfersNextMessage) {
  const FileSizeLimit limit(1000);
  const struct {
    const char* what;
    FileMsg next;
  } cases[] = {
      {"a chunk", FileMsg(FileMsg::Chunk{1, proto::codec::Bytes(10, 'y')})},
      {"the end", FileMsg(FileMsg::End{1})},
      {"a cancel", FileMsg(FileMsg::Cancel{1})},
      {"an error", FileMsg(FileMsg::Error{1, "read failed"})},
  };
  for (const auto& c : cases) {
    receiver_ = make_receiver();
    ASSERT_EQ(start(1, "big", 4000), TransferUpdate(tu::Started{1, "big", 4000}));
    // The write runs on after this step and fails past 1000 bytes.
    ASSERT_EQ(chunk(1, std::string(2000, 'x')), TransferUpdate(tu::Progress{1, 2000}));
    EXPECT_EQ(handle(c.next), TransferUpdate(tu::Failed{1, "write failed"})) << c.what;
    EXPECT_EQ(end(1), std::nullopt) << c.what;
    EXPECT_TRUE(listing(in_).empty()) << c.what;
  }

  // Another transfer goes on meanwhile; the failed one hears of it at its own next message.
  ASSERT_EQ(start(1, "big", 4000), TransferUpdate(tu::Started{1, "big", 4000}));
  ASSERT_EQ(start(2, "small", 3), TransferUpdate(tu::Started{2, "small", 3}));
  ASSERT_EQ(chunk(1, std::string(2000, 'x')), TransferUpdate(tu::Progress{1, 2000}));
  EXPECT_EQ(chunk(2, "abc"), TransferUpdate(tu::Progress{2, 3}));
  EXPECT_EQ(end(2), TransferUpdate(tu::Finished{2, in_ / "small"}));
  EXPECT_EQ(read(in_ / "small"), "abc");
  EXPECT_EQ(chunk(1, "x"), TransferUpdate(tu::Failed{1, "write failed"}));
  EXPECT_EQ(listing(in_), std::vector<std::string>{"small"});
  EXPECT_EQ(receiver_->in_progress(), 0u);
}
