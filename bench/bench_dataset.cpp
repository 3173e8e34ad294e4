// Building a data set the way readers do: elements pushed in ascending tag
// order. Each push must cost constant time, so the whole build is linear.
#include <benchmark/benchmark.h>

#include "medwire/dataset.h"

namespace {

void BM_PushInTagOrder(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        DICOMObject ds;
        for (uint32_t i = 0; i < count; ++i) {
            const auto group = static_cast<uint16_t>(0x0009 + 2 * (i >> 16));
            ds.Push(new VR(group, static_cast<uint16_t>(i & 0xFFFF), 4, "abcd"));
        }
        benchmark::DoNotOptimize(ds.elements.Count());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PushInTagOrder)->RangeMultiplier(4)->Range(1 << 10, 100000)->Complexity(benchmark::oN);

// Merging empties the other data set from its front: linear as well.
void BM_MergeInTagOrder(benchmark::State& state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        DICOMObject into, other;
        for (uint32_t i = 0; i < count; ++i) {
            const auto group = static_cast<uint16_t>(0x0009 + 2 * (i >> 16));
            other.Push(new VR(group, static_cast<uint16_t>(i & 0xFFFF), 4, "abcd"));
        }
        state.ResumeTiming();
        into.Push(&other, false);
        benchmark::DoNotOptimize(into.elements.Count());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MergeInTagOrder)->RangeMultiplier(4)->Range(1 << 10, 100000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
