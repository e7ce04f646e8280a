// account-lab's block-blob side: signed addresses on an Azure Storage emulator for the lab's
// recordings, and a blob endpoint of the lab's own whose answers a test scripts.
//
// `BlobAccount` signs service SAS addresses (one blob, an hour) and account SAS requests (to make
// a container) with an account's key, and reads blobs back for the test. Its default account is
// the emulator's published development account; that key belongs to these tests alone.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tools/account-lab/lab.hpp"

namespace tools::account_lab {

struct BlobCredentials {
  std::string account = "devstoreaccount1";
  std::string key = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
};

// The service version the lab signs for.
inline constexpr const char* blob_version = "2022-11-02";

class BlobAccount {
public:
  // The emulator's blob service at `endpoint` ("https://127.0.0.1:<port>", path-style accounts),
  // trusted by the PEM authorities in `ca_file`.
  BlobAccount(std::string endpoint, std::string ca_file, BlobCredentials credentials = {});

  // An address of blob `container`/`name` with a service SAS for `permissions` ("r", "w", …).
  [[nodiscard]] std::string blob_url(const std::string& container, const std::string& name,
                                     const std::string& permissions) const;
  // Makes the container (signed with an account SAS); an existing one counts as made.
  [[nodiscard]] base::Status create_container(const std::string& container) const;
  struct Answer {
    long status = 0;
    std::string body;
  };
  // A request to `url` with the version header and `headers` ("name: value").
  [[nodiscard]] base::Result<Answer> send(const std::string& method, const std::string& url, const std::string& body,
                                          const std::vector<std::string>& headers = {}) const;

private:
  [[nodiscard]] std::string sign(const std::string& text) const;

  std::string endpoint_;
  std::string ca_file_;
  BlobCredentials credentials_;
};

// Serves Put Block and Put Block List of the blob at `path` ("/blobs/…") on `lab`: 201, nothing
// stored. A test scripts other answers with the lab's `script_once` on the blob's path.
void serve_blob_endpoint(Lab& lab, const std::string& path);

}  // namespace tools::account_lab
