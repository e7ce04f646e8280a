// Encode and decode throughput of a large message against a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "proto/rendezvous.hpp"

namespace {

proto::PeerToServer big_message() {
  proto::PeerToServer::Presence p;
  for (std::uint64_t i = 0; i < 200000; ++i) p.ids.push_back(i * 2654435761u);
  return p;
}

proto::ServerToPeer big_answer() {
  proto::ServerToPeer::PeerV2 p;
  p.public_ = "203.0.113.7:40000";
  for (int i = 0; i < 20000; ++i) p.local.push_back("192.168." + std::to_string(i % 256) + ".1:" + std::to_string(i));
  return p;
}

void BM_EncodePresence(benchmark::State& st) {
  auto m = big_message();
  std::size_t n = 0;
  for (auto _ : st) {
    auto b = proto::codec::encode(m);
    n = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

void BM_DecodePresence(benchmark::State& st) {
  auto b = proto::codec::encode(big_message());
  for (auto _ : st) {
    auto m = proto::PeerToServer::decode(b, 1 << 26);
    benchmark::DoNotOptimize(m);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * b.size()));
}

void BM_EncodePeerList(benchmark::State& st) {
  proto::PeerToServer::Answer a;
  a.candidates = std::get<proto::ServerToPeer::PeerV2>(big_answer().value).local;
  proto::PeerToServer m = a;
  std::size_t n = 0;
  for (auto _ : st) {
    auto b = proto::codec::encode(m);
    n = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

void BM_DecodePeerList(benchmark::State& st) {
  auto b = proto::codec::encode(big_answer());
  for (auto _ : st) {
    auto m = proto::ServerToPeer::decode(b, 1 << 26);
    benchmark::DoNotOptimize(m);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * b.size()));
}

// The reference: copying the same number of bytes into a fresh buffer.
void BM_MemcpyReference(benchmark::State& st) {
  auto src = proto::codec::encode(big_message());
  for (auto _ : st) {
    std::vector<std::uint8_t> dst(src.size());
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * src.size()));
}

}  // namespace

BENCHMARK(BM_EncodePresence);
BENCHMARK(BM_DecodePresence);
BENCHMARK(BM_EncodePeerList);
BENCHMARK(BM_DecodePeerList);
BENCHMARK(BM_MemcpyReference);

// Prints the usual table, then each codec figure as a ratio of the memcpy reference.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Collect : benchmark::ConsoleReporter {
    std::vector<std::pair<std::string, double>> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) {
        auto it = r.counters.find("bytes_per_second");
        if (it != r.counters.end()) rates.emplace_back(r.benchmark_name(), it->second.value);
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double ref = 0;
  for (auto& [n, v] : rep.rates)
    if (n.find("Memcpy") != std::string::npos) ref = v;
  if (ref > 0)
    for (auto& [n, v] : rep.rates)
      std::printf("%-28s %8.1f MB/s  %.3fx memcpy\n", n.c_str(), v / 1e6, v / ref);
  benchmark::Shutdown();
  return 0;
}
