// Benchmarks of the command bridge's hot paths. See bench/README.md.
#include "bridge/dispatcher.hpp"
#include "bridge/encode.hpp"
#include "commands/commands.hpp"

#include <benchmark/benchmark.h>
#include <random>

namespace {

using namespace tessalune;

// One synchronous command through argument decoding, its body and result encoding.
void BM_SyncCommandRoundTrip(benchmark::State& state) {
    auto registry = commands::make_registry();
    const auto* spec = bridge::find_command("se_get_security_level");
    const auto* body = registry->sync_body(*spec);
    const Json payload = {{"userId", "user-1234"}};
    std::string last;
    for (auto _ : state) {
        bridge::Call call{
            "se_get_security_level", payload,
            bridge::Responder([&last](bridge::Answer answer) { last = std::move(answer.json); }), nullptr};
        bridge::run_sync_call(*spec, *body, std::move(call), nullptr);
        benchmark::DoNotOptimize(last);
    }
}
BENCHMARK(BM_SyncCommandRoundTrip);

constexpr std::size_t kBytes = 64u << 20;

const std::vector<std::uint8_t>& sample_bytes() {
    static const auto bytes = [] {
        std::vector<std::uint8_t> out(kBytes);
        std::mt19937 random(42);
        for (auto& b : out) {
            b = static_cast<std::uint8_t>(random());
        }
        return out;
    }();
    return bytes;
}

// A file's bytes as a reply carries them to the page: base64 beside the reply text.
void BM_EncodeBase64(benchmark::State& state) {
    const auto& bytes = sample_bytes();
    for (auto _ : state) {
        auto text = bridge::encode_base64(bytes);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_EncodeBase64)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
