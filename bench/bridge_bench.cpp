// Benchmarks of the command bridge's hot paths. See bench/README.md.
#include "bridge/dispatcher.hpp"
#include "bridge/encode.hpp"
#include "commands/commands.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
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

void BM_EncodeBytes_HandWritten(benchmark::State& state) {
    const auto& bytes = sample_bytes();
    for (auto _ : state) {
        auto text = bridge::encode_bytes(bytes);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_EncodeBytes_HandWritten)->Unit(benchmark::kMillisecond);

// The baseline: the JSON library's own serialisation of the same bytes.
void BM_EncodeBytes_JsonLibrary(benchmark::State& state) {
    const auto& bytes = sample_bytes();
    for (auto _ : state) {
        auto text = Json(bytes).dump();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_EncodeBytes_JsonLibrary)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration so the ratio can be printed at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark; without, its single run.
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !m_times.contains(run.run_name.function_name)) {
                m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double time_of(const std::string& name) const {
        auto it = m_times.find(name);
        return it == m_times.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double hand = reporter.time_of("BM_EncodeBytes_HandWritten");
    const double library = reporter.time_of("BM_EncodeBytes_JsonLibrary");
    if (hand > 0 && library > 0) {
        std::printf("\nbyte-array encoding, 64 MiB: hand-written is %.1fx faster than the JSON library "
                    "(%.1f ms vs %.1f ms)\n",
                    library / hand, hand, library);
    }
    benchmark::Shutdown();
    return 0;
}
