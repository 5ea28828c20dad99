// SPDX-License-Identifier: BSD-3-Clause
// The reduction of a full 20-read two-array cube held in memory (2 x 2048
// rows of 2112 values, 16-bit), on the number of threads given, beside
// memcpy of the cube's bytes in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "reduce.h"

namespace {

constexpr long kWidth = 2112, kRows = 2048, kDataCols = 2048, kReads = 20;

// A nearly Gaussian draw of unit variance: the sum of four bytes of a hash
// of the sample's place.
double gauss(int a, long k, long i, uint32_t salt) {
    uint32_t x = static_cast<uint32_t>((a * kReads + k) * kWidth * kRows + i) * 2654435761u + salt * 0x9e3779b9u;
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    const double sum = (x & 255) + ((x >> 8) & 255) + ((x >> 16) & 255) + (x >> 24);
    return (sum - 4 * 127.5) / std::sqrt(4 * (256.0 * 256.0 - 1) / 12);
}

// Ramps of 20 x column / 100 counts per second over 0.75 s reads above a
// bias of 1000, and a cosmic ray now and then.
struct Cube {
    std::vector<std::vector<uint16_t>> data;
    red::Ramp ramp;
    Cube() {
        data.assign(2, std::vector<uint16_t>(static_cast<std::size_t>(kWidth * kRows * kReads)));
        std::vector<double> charge(static_cast<std::size_t>(kWidth * kRows));
        for (int a = 0; a < 2; ++a) {
            std::fill(charge.begin(), charge.end(), 0.0);
            for (long k = 0; k < kReads; ++k)
                for (long i = 0; i < kWidth * kRows; ++i) {
                    const long col = i % kWidth;
                    const double rate = col < kDataCols ? 20.0 * static_cast<double>(col) / 100.0 : 0.0;
                    // Shot noise at a gain of 2 (a random walk from read to
                    // read) and white read noise of 4.6 counts, both nearly
                    // Gaussian from hashes of the sample's place.
                    const std::size_t n = static_cast<std::size_t>(i);
                    if (k > 0) charge[n] += rate * 0.75 + std::sqrt(rate * 0.75 / 2) * gauss(a, k, i, 1);
                    double v = 1000 + charge[n] + 4.6 * gauss(a, k, i, 0);
                    if ((i * 2654435761u) % 100000 == 7 && k >= 10) v += 800;
                    data[static_cast<std::size_t>(a)][static_cast<std::size_t>(k * kWidth * kRows + i)] =
                        static_cast<uint16_t>(std::lround(std::min(std::max(v, 0.0), 65535.0)));
                }
        }
        ramp.arrays = 2;
        ramp.width = kWidth;
        ramp.rows = kRows;
        ramp.dataCols = kDataCols;
        ramp.reads = kReads;
        ramp.bytes = 2;
        for (const auto &d : data) ramp.data.push_back(d.data());
        for (long k = 0; k < kReads; ++k) {
            ramp.times.push_back(0.75 * static_cast<double>(k));
            ramp.coadds.push_back(1);
        }
        ramp.readSeconds = 0.75;
    }
    std::size_t bytes() const { return 2 * data[0].size() * sizeof(uint16_t); }
};

Cube &cube() {
    static Cube c;
    return c;
}

void ReduceRamp(benchmark::State &state) {
    Cube &c = cube();
    red::Params p;
    p.gain = 2.0;
    p.saturation = 60000;
    p.threads = static_cast<int>(state.range(0));
    p.linearity.terms = 5;
    p.linearity.perArray.assign(2, {0.0, 1.0, 1e-6, 1e-12, 1e-17});
    // The images' memory kept from one reduction to the next, as a program
    // reducing exposure after exposure keeps it.
    static red::Result r;
    std::string why;
    for (auto _ : state) {
        if (!red::reduceRamp(c.ramp, p, &r, &why)) state.SkipWithError(why.c_str());
        benchmark::DoNotOptimize(r.sci[0].data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.bytes()));
}
BENCHMARK(ReduceRamp)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void MemcpyCube(benchmark::State &state) {
    Cube &c = cube();
    std::vector<uint16_t> to(c.data[0].size() * 2);
    for (auto _ : state) {
        std::memcpy(to.data(), c.data[0].data(), c.data[0].size() * sizeof(uint16_t));
        std::memcpy(to.data() + c.data[0].size(), c.data[1].data(), c.data[1].size() * sizeof(uint16_t));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.bytes()));
}
BENCHMARK(MemcpyCube)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
