#include "core/viewer/print_job.hpp"

#include <array>
#include <fstream>
#include <string_view>
#include <system_error>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "core/services/print/print.hpp"

namespace core::viewer {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kShownCharacters = 200;

}  // namespace

std::string print_name(const std::string& name) {
  std::size_t characters = 0, at = 0;
  while (at < name.size() && characters < kShownCharacters) {
    ++at;
    while (at < name.size() && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80) ++at;  // continuation bytes
    ++characters;
  }
  return name.substr(0, at);
}

std::optional<std::string> print_step(const fs::path& file, const std::string& title) {
  std::array<char, 5> head{};
  bool pdf = false;
  {
    std::ifstream in(file, std::ios::binary);
    pdf = in && in.read(head.data(), head.size()) && std::string_view(head.data(), head.size()) == "%PDF-";
  }
  std::error_code ec;
  if (!pdf) {
    fs::remove(file, ec);
    return "not_pdf";
  }
  auto printed = print::print_pdf(file, title);
  if (!printed) {
    base::log::warn("[viewer] print failed: {}", printed.error().message());
    return printed.error().message();
  }
  fs::remove(file, ec);
  return std::nullopt;
}

base::Task<void> print_job(Transfers transfers, EventSender events, proto::PrintJob job,
                           asio::any_io_executor blocking) {
  const std::string name = print_name(job.name);
  emit(events, event::Printing{name});
  auto started = transfers.download(job.path, true);
  std::optional<std::string> outcome = "closed";
  if (started.waiter) {
    auto done = co_await started.waiter->recv();
    if (!done) {
      outcome = "closed";
    } else if (!*done) {
      outcome = done->error();
    } else if (!**done) {
      outcome = "failed";
    } else {
      const fs::path file = ***done;
      auto step = [file, name] { return print_step(file, name); };
      try {
        auto printing = base::on_blocking(blocking, std::move(step), "print");
        outcome = co_await std::move(printing);
      } catch (const std::exception&) {
        outcome = "failed";  // logged
      }
    }
  }
  emit(events, event::Printed{name, std::move(outcome)});
}

}  // namespace core::viewer
