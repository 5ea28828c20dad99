// SPDX-License-Identifier: BSD-3-Clause
// The simulated controller's read of a full frame (4224 x 2048 values in
// its read-out order): the default model (ControllerRead32/16) and every
// component on (ControllerReadFullNoise, 1, 2 and 4 threads: the 1/f noise,
// persistence of an earlier fill, inter-pixel capacitance, pixel response,
// telegraph pixels), beside memcpy of the same 32-bit frame in the same
// run. Bytes per second count the frame's bytes, so the two compare
// directly. Exposure80 is an exposure of 80 reads at time_scale 0: its
// real time against its modelled read-out time (counter real_per_modelled).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "simController.h"
#include "simHost.h"

namespace {

constexpr long kPixels = 4224L * 2048L;

// Every benchmark runs five times and shows its fastest run beside the
// mean: on a shared machine the fastest is the cost, the rest waiting.
double fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

void Memcpy32(benchmark::State &state) {
    std::vector<uint32_t> src(kPixels), dst(kPixels);
    for (long i = 0; i < kPixels; ++i) src[static_cast<std::size_t>(i)] = static_cast<uint32_t>(i * 2654435761u);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kPixels * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPixels * 4);
}
BENCHMARK(Memcpy32)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", fastest);

// The frame model of the infrared array's physics with white correlated
// noise, the read-out's 1/f components off (the default model).
sim::FrameModel detsimModel() {
    sim::FrameModel m;
    sim::setInfraredDefaults(m);
    m.pinkUncorrelated = m.pinkCorrelated = m.alternatingColumn = m.pictureFrame = 0;
    m.outputOffset = 0;
    m.referenceNoiseRatio = 1;
    m.correlatedNoise = 2.0;
    m.readTimeMs = 500;
    m.timeScale = 0.0;
    m.scene = [](long, long col) { return 1000.0 * static_cast<double>(col + 1) / 2048.0; };
    return m;
}

// Every component on: the infrared defaults (config/detsim.toml's) with
// the read-out's 1/f noise, offsets, reference ratio and picture frame,
// and the signal effects.
sim::FrameModel fullNoiseModel(int threads) {
    sim::FrameModel m = detsimModel();
    sim::setInfraredDefaults(m);
    m.threads = threads;
    return m;
}

// Reads one after another, as the reads of a long exposure: each moves the
// charge on by a read time. The first read (reset, tables) is made before
// the timing.
// A host of one buffer of a full 32-bit frame.
void createFrameHost() {
    sim::HostOptions o;
    o.buffers = 1;
    o.bufferBytes = kPixels * 4;
    o.avBlocks = 4;
    sim::createHost(o);
}

// persist: an exposure before fills the brighter half of the array past
// the persistence threshold, so that its persistence is gathered in every
// read timed.
template <long kBytes>
void readFrames(benchmark::State &state, const sim::FrameModel &model, bool persist = false) {
    createFrameHost();
    sim::setFrameModel(model);
    char resp[RESP_SIZE] = {};
    auto read = [&](long delay = 0) {
        long st = 0, n = kPixels;
        dheUtilGetData(&st, resp, dheId, memBuffers[0], &n, kBytes, delay, 0);
        if (st != 0) state.SkipWithError(resp);
    };
    if (persist) {
        read();
        // Twice the time the last column (1000 counts per second) takes to fill.
        read(static_cast<long>(2.0 * model.fullWell / model.gain));
        sim::resetExposure();
    }
    read();
    for (auto _ : state) {
        read();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPixels * kBytes);
    sim::destroyHost();
}

template <long kBytes>
void ControllerRead(benchmark::State &state) { readFrames<kBytes>(state, detsimModel()); }
BENCHMARK_TEMPLATE(ControllerRead, 4)
    ->Name("ControllerRead32")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", fastest);
BENCHMARK_TEMPLATE(ControllerRead, 2)
    ->Name("ControllerRead16")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", fastest);

// Every component on, the read shared by 1 to 4 threads (the argument).
void ControllerReadFullNoise(benchmark::State &state) {
    readFrames<4>(state, fullNoiseModel(static_cast<int>(state.range(0))), true);
}
BENCHMARK(ControllerReadFullNoise)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", fastest);

// An exposure of 80 reads, every component on, on 4 threads, with the
// controller's clock not waiting: real time per modelled read-out time.
void Exposure80(benchmark::State &state) {
    createFrameHost();
    sim::FrameModel m = fullNoiseModel(4);
    m.readTimeMs = 750;
    sim::setFrameModel(m);
    char resp[RESP_SIZE] = {};
    double modelledMs = 0;
    for (auto _ : state) {
        sim::resetExposure();
        const double before = sim::simClockMs();
        for (int k = 0; k < 80; ++k) {
            long st = 0, n = kPixels;
            dheUtilGetData(&st, resp, dheId, memBuffers[0], &n, 4, 0, 0);
            if (st != 0) state.SkipWithError(resp);
        }
        modelledMs += sim::simClockMs() - before;
        benchmark::ClobberMemory();
    }
    state.counters["modelled_s"] = benchmark::Counter(modelledMs / 1000.0, benchmark::Counter::kAvgIterations);
    state.counters["real_per_modelled"] =
        benchmark::Counter(modelledMs / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    sim::destroyHost();
}
BENCHMARK(Exposure80)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
