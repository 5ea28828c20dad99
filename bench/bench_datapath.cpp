// SPDX-License-Identifier: BSD-3-Clause
// The pixel kernels and the descrambler over a full frame (4224 x 2048
// pixels), each beside memcpy of the same frame in the same run. Bytes per
// second count the frame's destination bytes (32-bit pixels; 16-bit for the
// 16-bit move), so a kernel and memcpy of the same frame compare directly.
// The kernels and memcpy run with the source at 0, 64 and 4096 + 64 bytes
// past the destination's place in its page: the buffers' relative
// alignment, which decides whether the processor takes a source load for
// one of a pending store (4K aliasing).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "detCmnds.h"
#include "simHost.h"

namespace {

constexpr long kPixels = 4224L * 2048L;
constexpr long kPage = 4096;
// Room for the largest offset.
constexpr long kSlack = 2 * kPage;

// A page-aligned block of bytes.
struct Block {
    char *p;
    explicit Block(std::size_t bytes) : p(static_cast<char *>(std::aligned_alloc(kPage, bytes))) {}
    ~Block() { std::free(p); }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
};

struct Frames {
    Block src32{kPixels * 4 + kSlack}, dst32{kPixels * 4 + kSlack}, src16{kPixels * 2 + kSlack};
    Frames() {
        for (long i = 0; i < kPixels + kSlack / 4; ++i) {
            reinterpret_cast<uint32_t *>(src32.p)[i] = static_cast<uint32_t>(i * 2654435761u);
            reinterpret_cast<uint32_t *>(dst32.p)[i] = static_cast<uint32_t>(i);
        }
        for (long i = 0; i < kPixels + kSlack / 2; ++i)
            reinterpret_cast<uint16_t *>(src16.p)[i] = static_cast<uint16_t>(i * 40503u);
    }
    // The source of a run: offset bytes into its block; the destination is
    // at the start of its block.
    uint32_t *s32(long offset) const { return reinterpret_cast<uint32_t *>(src32.p + offset); }
    uint16_t *s16(long offset) const { return reinterpret_cast<uint16_t *>(src16.p + offset); }
    uint32_t *d32() const { return reinterpret_cast<uint32_t *>(dst32.p); }
};

Frames &frames() {
    static Frames f;
    return f;
}

void offsets(benchmark::internal::Benchmark *b) {
    b->ArgName("offset")->Arg(0)->Arg(64)->Arg(kPage + 64)->Unit(benchmark::kMillisecond);
}

void Memcpy32(benchmark::State &state) {
    Frames &f = frames();
    for (auto _ : state) {
        std::memcpy(f.d32(), f.s32(state.range(0)), kPixels * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPixels * 4);
}
BENCHMARK(Memcpy32)->Apply(offsets);

void Memcpy16(benchmark::State &state) {
    Frames &f = frames();
    for (auto _ : state) {
        std::memcpy(f.d32(), f.s16(state.range(0)), kPixels * 2);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPixels * 2);
}
BENCHMARK(Memcpy16)->Apply(offsets);

template <void (*K)(long *, char *, long *, long *, long)>
void Long(benchmark::State &state) {
    Frames &f = frames();
    long st = 0;
    for (auto _ : state) {
        K(&st, nullptr, reinterpret_cast<long *>(f.s32(state.range(0))),
          reinterpret_cast<long *>(f.d32()), kPixels);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kPixels * 4);
}

template <void (*K)(long *, char *, unsigned short *, long *, long)>
void Short(benchmark::State &state) {
    Frames &f = frames();
    long st = 0;
    for (auto _ : state) {
        K(&st, nullptr, f.s16(state.range(0)), reinterpret_cast<long *>(f.d32()), kPixels);
        benchmark::ClobberMemory();
    }
    // The 16-bit move writes 16-bit pixels; every other kernel 32-bit ones.
    long bytes = K == _movShort ? 2 : 4;
    state.SetBytesProcessed(state.iterations() * kPixels * bytes);
}

BENCHMARK_TEMPLATE(Long, _addLong)->Apply(offsets);
BENCHMARK_TEMPLATE(Long, _subLong)->Apply(offsets);
BENCHMARK_TEMPLATE(Long, _dSubLong)->Apply(offsets);
BENCHMARK_TEMPLATE(Long, _mDSubLong)->Apply(offsets);
BENCHMARK_TEMPLATE(Long, _movLong)->Apply(offsets);
BENCHMARK_TEMPLATE(Short, _addShort)->Apply(offsets);
BENCHMARK_TEMPLATE(Short, _subShort)->Apply(offsets);
BENCHMARK_TEMPLATE(Short, _dSubShort)->Apply(offsets);
BENCHMARK_TEMPLATE(Short, _mDSubShort)->Apply(offsets);
BENCHMARK_TEMPLATE(Short, _promote2Long)->Apply(offsets);
BENCHMARK_TEMPLATE(Short, _movShort)->Apply(offsets);

// In place, as the processing loop widens a raw frame.
void Promote2LongInPlace(benchmark::State &state) {
    Frames &f = frames();
    long st = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(f.d32(), f.s16(0), kPixels * 2);
        state.ResumeTiming();
        imgMov(&st, nullptr, f.d32(), 2, f.d32(), 4, kPixels);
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
    std::memcpy(memBuffers[src], frames().s32(0), kPixels * 4);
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
