// storage-lab: a small, real HTTPS server standing in for a team's object storage, for tests and
// for trying uploads by hand.
//
// It speaks the part of the S3 REST interface that multipart uploads use, path-style
// ("/<bucket>/<key>"), every bucket existing on demand:
//   - POST   /b/k?uploads                        create a multipart upload (XML with its UploadId)
//   - PUT    /b/k?partNumber=N&uploadId=U        store one part; ETag the quoted MD5 of its bytes
//   - GET    /b/k?uploadId=U                     list the parts stored so far
//   - POST   /b/k?uploadId=U                     complete with the XML list of parts and ETags
//   - DELETE /b/k?uploadId=U                     abort
//   - GET    /b/k                                the completed object
// Every request must be signed with AWS Signature Version 4 for the lab's one key, either in the
// "authorization" header or as a pre-signed query (X-Amz-Signature and friends); a request that
// is not, or whose pre-signed address has expired, is answered 403. Faults can be set for the
// next part uploads: 404 NoSuchUpload, 403, a bad or given ETag, or a head that never comes.
// Every request is kept for the test to read (method, path, part number, status; never a
// signature) and logged the same way.
//
// The lab runs on a thread of its own; every public member is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tools::storage_lab {

// The one key that signs requests.
struct Credentials {
  std::string access_key = "LABACCESSKEY0000";
  std::string secret_key = "lab-secret-key-for-tests-only";
  std::string region = "us-east-1";
};

struct LabConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  Credentials credentials;
};

// What the next part upload meets instead of the normal answer.
struct Fault {
  enum class Kind {
    none,            // the normal answer (a fault that lets a part through)
    no_such_upload,  // 404 NoSuchUpload
    forbidden,       // 403 AccessDenied
    etag,            // 200 with `etag` as the ETag header (the part is stored)
    no_etag,         // 200 without an ETag header (the part is stored)
    stall,           // the request is read; no answer ever comes
    redirect,        // 307 to `etag` as the location (nothing stored)
  };
  Kind kind = Kind::forbidden;
  std::string etag;
};

// One request as the lab received it.
struct Seen {
  std::string method;
  std::string path;          // without the query
  std::uint32_t part = 0;    // the part number of an UploadPart, else 0
  unsigned status = 0;       // the status answered (0: none)
  std::uint64_t body_size = 0;
};

// A stored part: its number, quoted ETag and bytes.
struct Part {
  std::uint32_t number = 0;
  std::string etag;
  std::string bytes;
};

// AWS Signature Version 4 pieces, shared with the stand-in account server that pre-signs.
namespace sigv4 {
// Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (and "/" when `keep_slash`).
[[nodiscard]] std::string encode(std::string_view text, bool keep_slash = false);
// The hexadecimal SHA-256 of `bytes`.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
// A pre-signed address of `method` on `path` ("/bucket/key", already encoded) at `base_url`
// ("https://host:port") with the extra query members `query` (not yet encoded), valid for
// `expires` seconds from `now`.
[[nodiscard]] std::string presign(const Credentials& creds, const std::string& base_url, const std::string& method,
                                  const std::string& path, const std::map<std::string, std::string>& query,
                                  std::chrono::seconds expires, std::chrono::system_clock::time_point now);
}  // namespace sigv4

class Lab {
public:
  explicit Lab(LabConfig config = {});
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Binds and starts serving.
  base::Status start();
  // Stops serving and drops every connection; also done by the destructor.
  void stop();

  [[nodiscard]] std::uint16_t port() const;
  // "https://127.0.0.1:<port>".
  [[nodiscard]] std::string base_url() const;
  // The test authority that issued the lab's certificate.
  [[nodiscard]] std::string ca_pem() const;
  [[nodiscard]] const Credentials& credentials() const;

  // The lab's own steps, for a stand-in server that drives the storage in process.
  // Starts a multipart upload of `bucket`/`key`; yields its upload ID.
  std::string create_upload(const std::string& bucket, const std::string& key);
  // A pre-signed UploadPart address of part `part` of the upload, valid for `expires`.
  [[nodiscard]] std::string presign_part(const std::string& bucket, const std::string& key, const std::string& upload,
                                         std::uint32_t part, std::chrono::seconds expires) const;
  // Completes the upload with the parts (number, ETag) in the order given: fails with
  // "NoSuchUpload", "InvalidPart" (unknown part or ETag not the stored one) or "InvalidPartOrder"
  // (numbers not rising).
  base::Status complete(const std::string& bucket, const std::string& key, const std::string& upload,
                        const std::vector<std::pair<std::uint32_t, std::string>>& parts);
  // Aborts the upload (it is gone afterwards; later parts meet 404 NoSuchUpload).
  void abort(const std::string& upload);
  // The parts stored so far for an open upload, by number; none when the upload is not open.
  [[nodiscard]] std::optional<std::vector<Part>> parts(const std::string& upload) const;
  // The completed object, if any.
  [[nodiscard]] std::optional<std::string> object(const std::string& bucket, const std::string& key) const;

  // Faults for the next part uploads, used in the order given, one each.
  void fault_next(Fault fault);
  // Moves the lab's clock (the one pre-signed addresses expire by) by `offset`.
  void shift_clock(std::chrono::seconds offset);

  [[nodiscard]] std::vector<Seen> requests() const;
  void clear_requests();
  // Waits until `count` requests have been received, up to `limit`.
  bool wait_requests(std::size_t count, std::chrono::milliseconds limit) const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::storage_lab
