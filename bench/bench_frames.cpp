/*
 * Google Benchmark timings of two frame paths: decoding a 594-byte stream body marked as an old
 * profile answer, and building an energy request for one meter and encoding it as a stream frame.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "server/core/link/frames.h"

namespace {

// The body of an old-form answer, the largest frame a terminal sends routinely.
void BM_DecodeStreamFrame594(benchmark::State& state)
{
    std::vector<uint8_t> body(594);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i);
    body[3] = OldProfileAnswer;
    for (auto _ : state) {
        // The length and body pointer go through DoNotOptimize each iteration, so the compiler
        // cannot treat them as constants and fold the decode away.
        uint16_t length = 594;
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(body.data());
        auto fields = DecodeStreamFrame(length, body);
        benchmark::DoNotOptimize(fields);
    }
}
BENCHMARK(BM_DecodeStreamFrame594);

void BM_BuildMeterRequestFrame(benchmark::State& state)
{
    std::string_view identifier = "0809123456";
    for (auto _ : state) {
        benchmark::DoNotOptimize(identifier);
        const auto data = BuildMeterRequest(EnergyRequest, kMeterSet4tm03, identifier, 15, 6, 2024);
        auto frame = EncodeStreamFrame(1, 300, EnergyRequest, data);
        benchmark::DoNotOptimize(frame.data());
        // ClobberMemory makes the frame's writes count as observed, so its building is not
        // dropped.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BuildMeterRequestFrame);

} // namespace
