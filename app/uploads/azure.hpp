// Azure block-blob storage for the upload steps: the file goes as numbered blocks of `partSize`
// bytes into the blob whose signed address the server grants, then the list of blocks is
// committed. The job counts its stored blocks, so an interrupted upload goes on with the first
// block not yet stored; a block list the storage no longer knows starts the blocks over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/uploads/steps.hpp"

namespace app::uploads {

// The block size taken when neither the job nor the grant names one, and the storage's own
// limits: a block of at most 4000 MiB, at most 50,000 blocks to a blob.
inline constexpr std::uint64_t default_block_size = 16u << 20;
inline constexpr std::uint64_t max_block_size = 4000ull << 20;
inline constexpr std::uint64_t max_blocks = 50'000;
// The service version sent when the grant names none.
inline constexpr const char* default_storage_version = "2022-11-02";

// The id of block `b` (from 1): Base64 of "tessaline-" and `b` zero-padded to 8 digits.
[[nodiscard]] std::string block_id(std::uint32_t b);
// `text` percent-encoded for a URL query: all but A–Z a–z 0–9 "-._~" as "%XX" (upper case).
[[nodiscard]] std::string query_value(std::string_view text);
// The block list document naming blocks 1 to `blocks` in order.
[[nodiscard]] std::string block_list_xml(std::uint32_t blocks);
// Whether an answer to the block list says the storage lost the blocks it names.
[[nodiscard]] bool azure_blocks_lost(long status, std::string_view body);

// Stores `job` as a block blob and commits it; on success `reconcile` is set and saved, and only
// the completion request remains. `registered` is the registration answer of the same call,
// which serves as the grant when it names an address.
base::Task<base::Status> azure_store(const StorageClient& storage, const RequestFn& request, const SaveFn& save,
                                     Job& job, const std::optional<nlohmann::json>& registered);

}  // namespace app::uploads
