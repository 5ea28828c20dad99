// SPDX-License-Identifier: BSD-3-Clause
// The simulated controller's read of a full frame (4224 x 2048 values in
// its read-out order, with every noise and effect of the detsim defaults)
// beside memcpy of the same 32-bit frame in the same run. Bytes per second
// count the frame's bytes, so the two compare directly.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "simFrames.h"
#include "simHost.h"

namespace {

constexpr long kPixels = 4224L * 2048L;

void Memcpy32(benchmark::State &state) {
    std::vector<uint32_t> src(kPixels), dst(kPixels);
    for (long i = 0; i < kPixels; ++i) src[static_cast<std::size_t>(i)] = static_cast<uint32_t>(i * 2654435761u);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kPixels * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPixels * 4);
}
BENCHMARK(Memcpy32)->Unit(benchmark::kMillisecond);

// The frame model of config/detsim.toml's defaults, with correlated noise.
sim::FrameModel detsimModel() {
    sim::FrameModel m;
    sim::setInfraredDefaults(m);
    m.correlatedNoise = 2.0;
    m.readTimeMs = 500;
    m.timeScale = 0.0;
    m.scene = [](long, long col) { return 1000.0 * static_cast<double>(col + 1) / 2048.0; };
    return m;
}

// Reads one after another, as the reads of a long exposure: each moves the
// charge on by a read time. The first read (reset, tables) is made before
// the timing.
template <long kBytes>
void ControllerRead(benchmark::State &state) {
    sim::HostOptions o;
    o.buffers = 1;
    o.bufferBytes = kPixels * 4;
    o.avBlocks = 4;
    sim::createHost(o);
    sim::setFrameModel(detsimModel());
    char resp[RESP_SIZE] = {};
    auto read = [&] {
        long st = 0, n = kPixels;
        dheUtilGetData(&st, resp, dheId, memBuffers[0], &n, kBytes, 0, 0);
        if (st != 0) state.SkipWithError(resp);
    };
    read();
    for (auto _ : state) {
        read();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPixels * kBytes);
    sim::destroyHost();
}
BENCHMARK_TEMPLATE(ControllerRead, 4)->Name("ControllerRead32")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(ControllerRead, 2)->Name("ControllerRead16")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
