// Hashes per second: ours against libxcrypt's crypt_r and OpenSSL's PKCS5_PBKDF2_HMAC, same
// password and salt, same run.
#include <benchmark/benchmark.h>
#include <crypt.h>
#include <openssl/evp.h>

#include <ctime>
#include <functional>
#include <string>

#include "crypt/crypt.h"
#include "crypt/pbkdf2.h"
#include "daemon/boot/password_hash.h"

namespace {

// Times password hashing in two ways. The first set of benchmarks runs one implementation each and
// reports hashes per second for crypt-style hashes, raw PBKDF2 and the daemon's complete password
// hashes. The second set passes a pair of hash calls to ratio(), which alternates them and reports
// their relative CPU cost as a counter. Both sets draw on the same constant password, settings and
// salt, so paired figures differ only by implementation.
const std::string kPassword = "correct horse battery staple";

void ours(benchmark::State& state, const char* setting) {
  for (auto _ : state) benchmark::DoNotOptimize(mirt::crypt::crypt(kPassword, setting));
  state.SetItemsProcessed(state.iterations());
}

void libxcrypt(benchmark::State& state, const char* setting) {
  // Zeroed before the first call, as crypt_r requires, then reused by every iteration so that
  // clearing this large struct is not part of the timing. The result of crypt_r points into it.
  crypt_data data{};
  for (auto _ : state) benchmark::DoNotOptimize(crypt_r(kPassword.c_str(), setting, &data));
  state.SetItemsProcessed(state.iterations());
}

// The prefix selects the scheme: $6$ is SHA-512, $5$ SHA-256 and $1$ MD5. With no rounds= field
// the SHA schemes run their default of 5000 rounds. The salts have the full length each scheme
// uses, 16 characters for SHA and 8 for MD5.
constexpr const char* kSha512 = "$6$Zx8Wq2Lm9Pk3Rt7Y";
constexpr const char* kSha256 = "$5$Zx8Wq2Lm9Pk3Rt7Y";
constexpr const char* kMd5 = "$1$Zx8Wq2Lm";

BENCHMARK_CAPTURE(ours, sha512_crypt, kSha512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libxcrypt, sha512_crypt, kSha512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, sha256_crypt, kSha256)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libxcrypt, sha256_crypt, kSha256)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, md5_crypt, kMd5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(libxcrypt, md5_crypt, kMd5)->Unit(benchmark::kMicrosecond);

const std::string kSalt = "0123456789abcdef";

void pbkdf2_ours(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(mirt::crypt::pbkdf2_hmac_sha512(kPassword, kSalt, 10000, 64));
  }
  state.SetItemsProcessed(state.iterations());
}

void pbkdf2_openssl(benchmark::State& state) {
  // 64 bytes is one SHA-512 output, so PBKDF2 derives a single block. Length and iteration count
  // must match pbkdf2_ours, or the two rates no longer compare.
  unsigned char key[64];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                      reinterpret_cast<const unsigned char*>(kSalt.data()),
                      static_cast<int>(kSalt.size()), 10000, EVP_sha512(), sizeof key, key);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}

// The whole GRUB hash: fresh salt, PBKDF2, hex.
void password_hash_grub(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(mirt::daemon::password_hash(kPassword, "pbkdf2-sha512", "grub"));
  }
  state.SetItemsProcessed(state.iterations());
}

// The whole shadow hash, with its redraws until no "." is left (about five on average).
void password_hash_shadow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mirt::daemon::password_hash(kPassword));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(pbkdf2_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(pbkdf2_openssl)->Unit(benchmark::kMillisecond);
BENCHMARK(password_hash_grub)->Unit(benchmark::kMillisecond);
BENCHMARK(password_hash_shadow)->Unit(benchmark::kMillisecond);

// CPU time of the calling thread alone, so time spent preempted is not counted. Both hashes must
// therefore do their work on this thread.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Ours and the reference take turns within one loop, so drift of a shared machine reaches both
// alike; the counter "ratio" is our CPU time over the reference's.
void ratio(benchmark::State& state, const std::function<void()>& our_hash,
           const std::function<void()>& reference) {
  double ours_s = 0;
  double reference_s = 0;
  for (auto _ : state) {
    double t0 = cpu_seconds();
    our_hash();
    double t1 = cpu_seconds();
    reference();
    // t1 both ends our interval and starts the reference's. With readings of 1.000, 1.003 and
    // 1.005 s, ours adds 0.003 and the reference 0.002, a ratio of 1.5.
    reference_s += cpu_seconds() - t1;
    ours_s += t1 - t0;
  }
  // A quotient of sums, not a mean of per-iteration ratios; below 1 ours is cheaper. The
  // benchmark's own time column covers both hashes together.
  state.counters["ratio"] = ours_s / reference_s;
}

void crypt_ratio(benchmark::State& state, const char* setting) {
  crypt_data data{};
  ratio(
      state, [&] { benchmark::DoNotOptimize(mirt::crypt::crypt(kPassword, setting)); },
      [&] { benchmark::DoNotOptimize(crypt_r(kPassword.c_str(), setting, &data)); });
}

void pbkdf2_ratio(benchmark::State& state) {
  unsigned char key[64];
  ratio(
      state,
      [] {
        benchmark::DoNotOptimize(mirt::crypt::pbkdf2_hmac_sha512(kPassword, kSalt, 10000, 64));
      },
      [&] {
        PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                          reinterpret_cast<const unsigned char*>(kSalt.data()),
                          static_cast<int>(kSalt.size()), 10000, EVP_sha512(), sizeof key, key);
        benchmark::DoNotOptimize(key);
      });
}

BENCHMARK_CAPTURE(crypt_ratio, md5_crypt, kMd5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(crypt_ratio, sha512_crypt, kSha512)->Unit(benchmark::kMillisecond);
BENCHMARK(pbkdf2_ratio)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
