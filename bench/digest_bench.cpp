#include "config.h"
#include "digest.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

namespace {

constexpr const char* bench_salt = "QmVtZWxsaWs";

// The argument is the password length: a typical password, the longest one
// "%255s" lets through, and one that takes the joined message one byte past
// its cut at message_capacity - 1, so the cut itself is timed.
void BM_HashWithSalt(benchmark::State& state)
{
    const std::string password(static_cast<std::size_t>(state.range(0)), 'p');
    std::array<unsigned char, digest_size> digest{};
    for (auto _ : state) {
        const bool digested = hash_with_salt(password.c_str(), bench_salt, digest);
        benchmark::DoNotOptimize(digested);
        benchmark::DoNotOptimize(digest.data());
        benchmark::ClobberMemory();
        if (!digested) {
            state.SkipWithError("hash_with_salt failed");
            break;
        }
    }
    // Only the joined message up to its cut is hashed.
    const std::size_t hashed = std::min(salt_length + password.size(), message_capacity - 1);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(hashed));
}

BENCHMARK(BM_HashWithSalt)
    ->Arg(8)
    ->Arg(255)
    ->Arg(static_cast<std::int64_t>(message_capacity - salt_length));

} // namespace
