#include "app/uploads/azure.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "base/percent.hpp"
#include "proto/describe_json.hpp"

namespace app::uploads {

namespace {

using json = nlohmann::json;

std::string outer_code(const base::Error& e) { return e.layers().empty() ? std::string() : e.layers().front().text; }

// Invalid UTF-8 sequences become U+FFFD.
std::string as_text(const std::string& bytes) {
  return json::parse(json(bytes).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

bool header_safe(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 32 && c <= 126; });
}

}  // namespace

std::string block_id(std::uint32_t b) {
  const auto name = fmt::format("tessaline-{:08}", b);
  return proto::json_form::base64(
      std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

std::string query_value(std::string_view text) { return base::percent_encode(text); }

std::string block_list_xml(std::uint32_t blocks) {
  std::string out = R"(<?xml version="1.0" encoding="utf-8"?><BlockList>)";
  for (std::uint32_t b = 1; b <= blocks && b != 0; ++b) out += "<Latest>" + block_id(b) + "</Latest>";
  out += "</BlockList>";
  return out;
}

bool azure_blocks_lost(long status, std::string_view body) {
  return status == 400 && body.find("<Code>InvalidBlockList</Code>") != std::string_view::npos;
}

base::Task<base::Status> azure_store(const StorageClient& storage, const RequestFn& request, const SaveFn& save,
                                     Job& job, const std::optional<json>& registered) {
  json grant;
  if (registered && registered->is_object() && registered->contains("url") && !(*registered)["url"].is_null()) {
    grant = *registered;
  } else {
    auto asking = request("POST", fmt::format("/v1/team/recordings/{}/grant", *job.remote), json::object());
    auto answer = co_await std::move(asking);
    if (!answer) {
      const auto code = outer_code(answer.error());
      if (job.committing && (code == "storage_changed" || code == "no_storage"))
        co_return base::fail(std::move(answer.error()).context("commit_unknown"));
      co_return base::fail(answer.error());
    }
    grant = std::move(*answer);
  }
  if (!grant.is_object()) grant = json::object();
  if (job.part_size == 0) {
    const auto size = grant.find("partSize");
    job.part_size = size != grant.end() && size->is_number_unsigned() ? size->get<std::uint64_t>() : default_block_size;
  }
  // Only https addresses are used; the version goes into a header as it stands.
  const auto url = grant.find("url");
  if (url == grant.end() || !url->is_string() || !url->get<std::string>().starts_with("https://"))
    co_return base::fail("server_error");
  const auto address = url->get<std::string>();
  const auto given = grant.find("version");
  const std::string version = given != grant.end() && given->is_string() ? given->get<std::string>()
                                                                        : std::string(default_storage_version);
  if (!header_safe(version)) co_return base::fail("server_error");
  // The block count must fit the job's counter and the storage's limits; no block size stores a
  // non-empty file in no blocks.
  if (job.part_size > max_block_size || (job.part_size == 0 && job.size > 0)) co_return base::fail("server_error");
  const std::uint64_t count = job.part_size == 0 ? 0 : job.size / job.part_size + (job.size % job.part_size ? 1 : 0);
  if (count > max_blocks) co_return base::fail("server_error");
  const std::vector<std::string> versioned{"x-ms-version: " + version};

  while (job.part_size != 0 && job.blocks < count) {
    const std::uint32_t b = job.blocks + 1;
    const auto offset = static_cast<std::uint64_t>(b - 1) * job.part_size;
    const auto length = std::min(job.part_size, job.size - offset);
    auto putting = storage.put(fmt::format("{}&comp=block&blockid={}", address, query_value(block_id(b))), job.local,
                               offset, length, versioned);
    auto put = co_await std::move(putting);
    if (!put) {
      if (put.error().code()) co_return base::fail(put.error());  // the file's own error
      co_return base::fail(std::move(put.error()).context("storage_unreachable"));
    }
    if (put->status < 200 || put->status > 299) co_return base::failf("storage_http_{}", put->status);
    job.blocks = b;
    (void)save(job);
  }

  job.committing = true;
  if (!save(job)) co_return base::fail("queue_unsaved");
  auto headers = versioned;
  headers.emplace_back("content-type: application/xml");
  auto committing = storage.put_text(address + "&comp=blocklist", block_list_xml(job.blocks), std::move(headers));
  auto committed = co_await std::move(committing);
  if (!committed) co_return base::fail(std::move(committed.error()).context("storage_unreachable"));
  if (committed->status >= 200 && committed->status <= 299) {
    job.reconcile = true;
    if (!save(job)) co_return base::fail("queue_unsaved");
    co_return base::Status{};
  }
  if (azure_blocks_lost(committed->status, as_text(committed->body))) {
    job.committing = false;
    job.blocks = 0;
    (void)save(job);
    co_return base::fail("storage_blocks_lost");
  }
  (void)save(job);
  co_return base::failf("storage_http_{}", committed->status);
}

}  // namespace app::uploads
