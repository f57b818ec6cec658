// The cost of one password guess against a stored hash: our verify_password
// (PHC reader + Argon2id) against the reference library's own verifier.
#include "connection/auth.hpp"

#include <argon2.h>
#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace remote_desktop_core::connection::auth;

const std::string kPassword = "пароль-для-замера";

const std::string& stored() {
    static const std::string hash = *hash_password(kPassword);
    return hash;
}

void BM_VerifyPassword(benchmark::State& state) {
    const auto& hash = stored();
    for (auto _ : state) benchmark::DoNotOptimize(verify_password(kPassword, hash));
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);

void BM_ReferenceArgon2idVerify(benchmark::State& state) {
    const auto& hash = stored();
    for (auto _ : state) {
        benchmark::DoNotOptimize(argon2id_verify(hash.c_str(), kPassword.data(), kPassword.size()));
    }
}
BENCHMARK(BM_ReferenceArgon2idVerify)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
