// Throughput of the product's MD5 against OpenSSL's, on the same buffers in
// one run: a whole digest of each 16 KiB or 1024-byte block, and 1024-byte
// pieces fed into one running digest as the package reader does. Prints the
// median throughput ratio (ours / OpenSSL) of each pair at the end.
#include <openssl/md5.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "upgradeFile/md5.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// A linear congruential generator with a fixed seed, so each call gives the same bytes for the
// same size and both implementations digest identical input. The product wraps modulo 2^32 by
// unsigned arithmetic. Bits 16 to 23 are taken because the lowest bits of such a generator repeat
// after very few steps.
std::vector<unsigned char> Buffer(size_t size) {
  std::vector<unsigned char> data(size);
  uint32_t x = 12345;
  for (auto& byte : data) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(x >> 16);
  }
  return data;
}

// Initialising and finishing are inside the timed loop, so the padding counts too: 1024 bytes are
// 16 MD5 blocks of 64 plus one for padding, 17 in all, against 257 for 16384 bytes. That is why
// the two sizes can give different ratios.
void OursWholeDigest(benchmark::State& state) {
  auto data = Buffer(static_cast<size_t>(state.range(0)));
  unsigned char digest[16];
  for (auto _ : state) {
    md5_digest_state md5;
    md5_init(&md5);
    md5_append(&md5, data.data(), static_cast<int>(data.size()));
    md5_finish(&md5, digest);
    benchmark::DoNotOptimize(digest);
  }
  // The library derives the bytes_per_second counter from this, and RatioReporter reads that
  // counter.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Mirrors OursWholeDigest step by step; a change to what one loop times belongs in the other too,
// or the ratio no longer compares equal work.
void OpenSslWholeDigest(benchmark::State& state) {
  auto data = Buffer(static_cast<size_t>(state.range(0)));
  unsigned char digest[16];
  for (auto _ : state) {
    MD5_CTX md5;
    MD5_Init(&md5);
    MD5_Update(&md5, data.data(), data.size());
    MD5_Final(digest, &md5);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One state lives through all iterations, so only appending is timed. Pieces of 1024 bytes are
// whole multiples of the 64-byte MD5 block, so none leaves a remainder for the next append.
void OursRunningDigest(benchmark::State& state) {
  auto data = Buffer(static_cast<size_t>(state.range(0)));
  md5_digest_state md5;
  md5_init(&md5);
  for (auto _ : state) {
    md5_append(&md5, data.data(), static_cast<int>(data.size()));
    // Makes the compiler treat the state's memory as read here, so the appends cannot be merged or
    // dropped.
    benchmark::ClobberMemory();
  }
  // Finishing after the loop uses the accumulated state, outside the timing.
  unsigned char digest[16];
  md5_finish(&md5, digest);
  benchmark::DoNotOptimize(digest);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OpenSslRunningDigest(benchmark::State& state) {
  auto data = Buffer(static_cast<size_t>(state.range(0)));
  MD5_CTX md5;
  MD5_Init(&md5);
  for (auto _ : state) {
    MD5_Update(&md5, data.data(), data.size());
    benchmark::ClobberMemory();
  }
  unsigned char digest[16];
  MD5_Final(digest, &md5);
  benchmark::DoNotOptimize(digest);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The function name and the argument form the keys, such as OursWholeDigest/16384, that main
// passes to PrintRatio; rename or resize them together.
BENCHMARK(OursWholeDigest)->Arg(16384)->Arg(1024);
BENCHMARK(OpenSslWholeDigest)->Arg(16384)->Arg(1024);
BENCHMARK(OursRunningDigest)->Arg(1024);
BENCHMARK(OpenSslRunningDigest)->Arg(1024);

// Console output as usual, plus the median bytes per second of each
// benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Medians exist only when a benchmark is repeated; single runs carry an empty aggregate name
      // and are passed over.
      if (run.aggregate_name != "median") continue;
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      // Built from the name's parts, so that a suffix for repetitions or the aggregate stays out
      // of the key.
      std::string name = run.run_name.function_name + "/" + run.run_name.args;
      rates_[name] = rate->second.value;
    }
  }

  void PrintRatio(const char* label, const std::string& ours,
                  const std::string& openssl) const {
    auto a = rates_.find(ours);
    auto b = rates_.find(openssl);
    // A benchmark left out by a filter, or run without a median, has no entry. The zero check
    // guards the division below.
    if (a == rates_.end() || b == rates_.end() || b->second == 0) {
      std::printf("%-34s no result\n", label);
      return;
    }
    std::printf("%-34s ours %7.1f MB/s  OpenSSL %7.1f MB/s  ratio %.3f\n", label,
                a->second / 1e6, b->second / 1e6, a->second / b->second);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // Medians of several repetitions unless the caller says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=7";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  bool custom = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0) custom = true;
  }
  // A repetition count from the caller drops both defaults. With a count of 1 the library computes
  // no median, and each ratio line says "no result".
  if (!custom) {
    // The pointers refer to strings local to main, which outlive the whole run.
    args.push_back(&repetitions[0]);
    args.push_back(&aggregates[0]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nMD5 throughput, median, ours / OpenSSL (target >= 0.9):\n");
  reporter.PrintRatio("16 KiB blocks, whole digest", "OursWholeDigest/16384",
                      "OpenSslWholeDigest/16384");
  reporter.PrintRatio("1024-byte blocks, whole digest", "OursWholeDigest/1024",
                      "OpenSslWholeDigest/1024");
  reporter.PrintRatio("1024-byte pieces, one digest", "OursRunningDigest/1024",
                      "OpenSslRunningDigest/1024");
  benchmark::Shutdown();
  return 0;
}
