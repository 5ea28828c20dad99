// The pixel kernels and the descrambler over a full frame (4224 x 2048
// pixels), each beside memcpy of the same frame in the same run. Bytes per
// second count the frame's destination bytes (32-bit pixels; 16-bit for the
// 16-bit move), so a kernel and memcpy of the same frame compare directly.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "detCmnds.h"
#include "simHost.h"

namespace {

constexpr long kPixels = 4224L * 2048L;

struct Frames {
    std::vector<uint32_t> src32, dst32;
    std::vector<uint16_t> src16;
    Frames() : src32(kPixels), dst32(kPixels), src16(kPixels) {
        for (long i = 0; i < kPixels; ++i) {
            src32[static_cast<std::size_t>(i)] = static_cast<uint32_t>(i * 2654435761u);
            src16[static_cast<std::size_t>(i)] = static_cast<uint16_t>(i * 40503u);
            dst32[static_cast<std::size_t>(i)] = static_cast<uint32_t>(i);
        }
    }
};

Frames &frames() {
    static Frames f;
    return f;
}

void Memcpy32(benchmark::State &state) {
    Frames &f = frames();
    for (auto _ : state) {
        std::memcpy(f.dst32.data(), f.src32.data(), kPixels * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPixels * 4);
}
BENCHMARK(Memcpy32)->Unit(benchmark::kMillisecond);

void Memcpy16(benchmark::State &state) {
    Frames &f = frames();
    for (auto _ : state) {
        std::memcpy(f.dst32.data(), f.src16.data(), kPixels * 2);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPixels * 2);
}
BENCHMARK(Memcpy16)->Unit(benchmark::kMillisecond);

template <void (*K)(long *, char *, long *, long *, long)>
void Long(benchmark::State &state) {
    Frames &f = frames();
    long st = 0;
    for (auto _ : state) {
        K(&st, nullptr, reinterpret_cast<long *>(f.src32.data()),
          reinterpret_cast<long *>(f.dst32.data()), kPixels);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPixels * 4);
}

template <void (*K)(long *, char *, unsigned short *, long *, long)>
void Short(benchmark::State &state) {
    Frames &f = frames();
    long st = 0;
    for (auto _ : state) {
        K(&st, nullptr, f.src16.data(), reinterpret_cast<long *>(f.dst32.data()), kPixels);
        benchmark::ClobberMemory();
    }
    // The 16-bit move writes 16-bit pixels; every other kernel 32-bit ones.
    long bytes = K == _movShort ? 2 : 4;
    state.SetBytesProcessed(state.iterations() * kPixels * bytes);
}

BENCHMARK_TEMPLATE(Long, _addLong)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Long, _subLong)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Long, _dSubLong)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Long, _mDSubLong)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Long, _movLong)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Short, _addShort)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Short, _subShort)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Short, _dSubShort)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Short, _mDSubShort)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Short, _promote2Long)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Short, _movShort)->Unit(benchmark::kMillisecond);

// In place, as the processing loop widens a raw frame.
void Promote2LongInPlace(benchmark::State &state) {
    Frames &f = frames();
    long st = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(f.dst32.data(), f.src16.data(), kPixels * 2);
        state.ResumeTiming();
        imgMov(&st, nullptr, f.dst32.data(), 2, f.dst32.data(), 4, kPixels);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPixels * 4);
}
BENCHMARK(Promote2LongInPlace)->Unit(benchmark::kMillisecond);

// The descrambler through the simulated host: two full-frame buffers.
void Descramble(benchmark::State &state) {
    sim::HostOptions o;
    o.buffers = 2;
    o.bufferBytes = kPixels * 4;
    o.avBlocks = 4;
    sim::createHost(o);
    sim::AttrDef cols;
    cols.name = "imageCols";
    cols.value = 4224;
    sim::defineAttr(cols);
    long st = 0;
    char resp[RESP_SIZE] = {};
    long src = 0, dest = 0;
    semUtilTake(&st, resp, emptyBufferSem);
    queUtilQueueRemove(&st, resp, &_panMemP->emptyBufferQ, &src);
    std::memcpy(memBuffers[src], frames().src32.data(), kPixels * 4);
    _panMemP->expParams[src].pxlsPerFrame = kPixels;
    _panMemP->expParams[src].finPxlSize = 4;
    for (auto _ : state) {
        st = 0;
        detDescramble(&st, resp, src, 4, &dest, 4);
        if (st != 0) state.SkipWithError(resp);
        src = dest;  // the output is the next call's source
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPixels * 4);
    sim::destroyHost();
}
BENCHMARK(Descramble)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
