// Digest and CRC throughput. CRC-32 runs next to zlib's crc32 (bound at run
// time, so the benchmark needs no link to zlib); digest_bench.sh puts the
// digests next to `openssl speed -evp`.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <vector>

#include "lumo.h"

namespace {

// Byte i is (i * 131 + 7) truncated to 8 bits, so byte 0 is 7 and byte 1 is 138; every run hashes
// the same data.
std::vector<uint8_t> payload(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

void BM_Sha256(benchmark::State &state) {
  auto data = payload(static_cast<size_t>(state.range(0)));
  // SHA-256 output is 32 bytes; SHA-1 below uses 20 and MD5 16.
  uint8_t out[32];
  for (auto _ : state) {
    // DoNotOptimize on out keeps the compiler from dropping a hash whose result is never read.
    lumo_sha256(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  // Iterations times the argument gives the bytes hashed, which the library reports as bytes per
  // second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1024)->Arg(16384);

void BM_Sha1(benchmark::State &state) {
  auto data = payload(static_cast<size_t>(state.range(0)));
  uint8_t out[20];
  for (auto _ : state) {
    // A fresh context every iteration, so the cost of init, update and final for one whole message
    // is measured.
    lumo_sha1_ctx c;
    lumo_sha1_init(&c);
    lumo_sha1_update(&c, data.data(), static_cast<uint32_t>(data.size()));
    lumo_sha1_final(out, &c);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1)->Arg(64)->Arg(1024)->Arg(16384);

void BM_Md5(benchmark::State &state) {
  auto data = payload(static_cast<size_t>(state.range(0)));
  uint8_t out[16];
  for (auto _ : state) {
    lumo_md5(data.data(), static_cast<uint32_t>(data.size()), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(64)->Arg(1024)->Arg(16384);

void BM_Crc32(benchmark::State &state) {
  auto data = payload(static_cast<size_t>(state.range(0)));
  // Seed 0 starts a fresh CRC over the whole buffer.
  for (auto _ : state) benchmark::DoNotOptimize(lumo_crc32(data.data(), data.size(), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(64)->Arg(1500)->Arg(16384);

using zlib_crc32_fn = unsigned long (*)(unsigned long, const unsigned char *, unsigned int);

void BM_Crc32Zlib(benchmark::State &state) {
  // Static, so dlopen runs once per process and all three arguments share one handle; it stays
  // null when the library is missing.
  static void *lib = dlopen("libz.so.1", RTLD_NOW);
  // With no handle there is no dlsym call, and fn stays null.
  auto fn = lib ? reinterpret_cast<zlib_crc32_fn>(dlsym(lib, "crc32")) : nullptr;
  if (!fn) {
    state.SkipWithError("libz.so.1 not found");
    return;
  }
  auto data = payload(static_cast<size_t>(state.range(0)));
  // Seed 0 as for lumo_crc32; the size fits the unsigned int parameter for every argument used
  // here.
  for (auto _ : state) benchmark::DoNotOptimize(fn(0, data.data(), static_cast<unsigned>(data.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32Zlib)->Arg(64)->Arg(1500)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
