// storage-lab: runs the stand-in object storage until interrupted.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tools/https-lab/serve.hpp"
#include "tools/storage-lab/lab.hpp"

namespace {

constexpr const char* usage = R"(usage: storage-lab [switches]

Serves the multipart-upload part of the S3 interface over HTTPS on 127.0.0.1 until stopped
(Ctrl-C) and prints "port N" once it listens. Requests must be signed (AWS Signature Version 4)
with the lab's key; its certificate comes from a test authority made at start.

  --port PORT          listening port (default: a free one)
  --ca-out FILE        write the test authority's certificate (PEM) to FILE
  --access-key KEY     the access key ID requests are signed with
  --secret-key-file F  read the secret key from file F (first line)
  --region REGION      the signing region (default us-east-1)
  --help               show this text
)";

int fail(const std::string& msg) { return tools::https_lab::usage_error("storage-lab", msg); }

}  // namespace

int main(int argc, char** argv) {
  tools::storage_lab::LabConfig config;
  std::string ca_out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    long n = 0;
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    } else if (a == "--port") {
      if (i + 1 >= argc || !tools::https_lab::whole_number(argv[++i], 65535, n)) return fail("--port needs a port number");
      config.port = static_cast<std::uint16_t>(n);
    } else if (a == "--ca-out") {
      if (i + 1 >= argc) return fail("--ca-out needs a file");
      ca_out = argv[++i];
    } else if (a == "--access-key") {
      if (i + 1 >= argc) return fail("--access-key needs a key ID");
      config.credentials.access_key = argv[++i];
    } else if (a == "--secret-key-file") {
      if (i + 1 >= argc) return fail("--secret-key-file needs a file");
      std::ifstream in(argv[++i]);
      std::string line;
      if (!std::getline(in, line) || line.empty()) return fail("--secret-key-file: no key in the file");
      config.credentials.secret_key = line;
    } else if (a == "--region") {
      if (i + 1 >= argc) return fail("--region needs a region");
      config.credentials.region = argv[++i];
    } else {
      return fail("unknown switch " + a);
    }
  }

  const sigset_t stop_signals = tools::https_lab::block_stop_signals();
  tools::storage_lab::Lab lab(config);
  return tools::https_lab::serve_until_stopped("storage-lab", lab, ca_out, stop_signals);
}
