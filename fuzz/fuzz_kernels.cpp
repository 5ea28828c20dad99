// SPDX-License-Identifier: BSD-3-Clause
// fuzz_kernels - the five pixel dispatchers and the eleven inner kernels on
// pixel counts, pixel sizes and contents that the input chooses, on two
// buffers or on one (in place), each buffer ending at a guard page with a
// canary in front and its pixels at any alignment. Every call is compared byte for byte with a plain
// reference run on copies of the buffers: 32-bit wrap-around, zero-extended
// 16-bit sources, ascending order (descending for the widening move), and a
// count of 0 or below changing nothing. The status word and the response
// buffer stay as they were.
#include <climits>
#include <cstring>
#include <vector>

#include "detCmnds.h"
#include "fuzzInput.h"

namespace {

enum Op { kAdd, kSub, kDSub, kMDSub, kMov };

typedef void (*dispatcher)(long *, char *, void *, int, void *, int, long);
typedef void (*shortKernel)(long *, char *, unsigned short *, long *, long);
typedef void (*longKernel)(long *, char *, long *, long *, long);

struct Dispatcher {
    dispatcher fn;
    Op op;
};
constexpr Dispatcher kDispatchers[] = {
    {spD, kAdd}, {dmS, kSub}, {smD, kDSub}, {mDmS, kMDSub}, {imgMov, kMov}};

// An inner kernel with the widths it reads and writes.
struct Inner {
    shortKernel fs;  // set for the kernels with a 16-bit source
    longKernel fl;   // set for the others
    Op op;
    int srcBytes, destBytes;
};
constexpr Inner kInner[] = {
    {_addShort, nullptr, kAdd, 2, 4},    {nullptr, _addLong, kAdd, 4, 4},
    {_subShort, nullptr, kSub, 2, 4},    {nullptr, _subLong, kSub, 4, 4},
    {_dSubShort, nullptr, kDSub, 2, 4},  {nullptr, _dSubLong, kDSub, 4, 4},
    {_mDSubShort, nullptr, kMDSub, 2, 4}, {nullptr, _mDSubLong, kMDSub, 4, 4},
    {_movShort, nullptr, kMov, 2, 2},    {_promote2Long, nullptr, kMov, 2, 4},
    {nullptr, _movLong, kMov, 4, 4},
};

// The widths a dispatcher works with: the arithmetic ones read a 16-bit
// source for size 2 and a 32-bit one otherwise and always write 32 bits;
// the move is 16 to 16 for (2, 2), 16 to 32 for (2, 4), 32 to 32 otherwise.
void widths(Op op, int sSize, int dSize, int &sb, int &db) {
    if (op != kMov) {
        sb = sSize == 2 ? 2 : 4;
        db = 4;
    } else if (sSize == 2 && dSize == 2) {
        sb = db = 2;
    } else if (sSize == 2 && dSize == 4) {
        sb = 2;
        db = 4;
    } else {
        sb = db = 4;
    }
}

uint32_t load(const uint8_t *p, int bytes) {
    if (bytes == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void store(uint8_t *p, int bytes, uint32_t v) {
    if (bytes == 2) {
        const uint16_t h = static_cast<uint16_t>(v);
        std::memcpy(p, &h, 2);
    } else {
        std::memcpy(p, &v, 4);
    }
}

// The kernel's effect, one pixel at a time on plain memory: s and d may be
// the same bytes. Only the widening move runs from the top down.
void reference(Op op, const uint8_t *s, int sb, uint8_t *d, int db, long n) {
    const bool down = op == kMov && sb == 2 && db == 4;
    for (long k = 0; k < n; ++k) {
        const long i = down ? n - 1 - k : k;
        const uint32_t sv = load(s + i * sb, sb);
        const uint32_t dv = load(d + i * db, db);
        uint32_t r = 0;
        switch (op) {
        case kAdd: r = dv + sv; break;
        case kSub: r = dv - sv; break;
        case kDSub: r = sv - dv; break;
        case kMDSub: r = 0u - dv - sv; break;
        case kMov: r = sv; break;
        }
        store(d + i * db, db, r);
    }
}

long pixelCount(fz::Input &in) {
    switch (in.pick(8)) {
    case 0: return 0;
    case 1: return -1;
    case 2: return LONG_MIN;
    case 3: return -static_cast<long>(in.u32() & 0x7fffffff);
    case 4: return static_cast<long>(in.u32() % (1u << 15)) + 1;
    default: return static_cast<long>(in.u8() % 80) + 1;
    }
}

int pixelSize(fz::Input &in) {
    switch (in.pick(8)) {
    case 0: return static_cast<int>(in.u32());
    case 1: return static_cast<int>(in.pick(9)) - 1;  // -1 to 7
    case 2: case 3: case 4: return 2;
    default: return 4;
    }
}

// Pixels from the input while it lasts, then from a generator it seeds;
// some values near the wrap-around points.
void fill(fz::Input &in, char *p, std::size_t n) {
    uint32_t x = in.u32() | 1u;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = static_cast<char>(in.u8() ^ (x & 0xff));
    }
    if (n >= 4 && in.flag()) {
        const uint32_t edge[] = {0x7fffffffu, 0x80000000u, 0xffffffffu, 0xffffu, 0x8000u};
        const uint32_t v = edge[in.pick(5)];
        std::memcpy(p + (in.u32() % (n / 4)) * 4, &v, 4);
    }
}

// A buffer holds what the reference left in its copy.
bool same(const sim::GuardedBuffer &g, const std::vector<uint8_t> &want) {
    return g.size() == 0 || std::memcmp(g.data(), want.data(), g.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    const bool inner = in.flag();
    const Dispatcher &dsp = kDispatchers[in.pick(5)];
    const Inner &ik = kInner[in.pick(11)];
    const int sSize = pixelSize(in), dSize = pixelSize(in);
    const long n = pixelCount(in);
    const bool inPlace = in.pick(3) == 0;

    Op op;
    int sb, db;
    if (inner) {
        op = ik.op;
        sb = ik.srcBytes;
        db = ik.destBytes;
    } else {
        op = dsp.op;
        widths(op, sSize, dSize, sb, db);
    }
    // Buffers exactly as long as the pixels the call may touch; for a
    // count of 0 or below a few pixels that must stay untouched.
    const std::size_t pixels = n > 0 ? static_cast<std::size_t>(n) : in.pick(9);
    const std::size_t srcLen = pixels * static_cast<std::size_t>(sb);
    const std::size_t destLen = pixels * static_cast<std::size_t>(db);
    // The pixels start 0 to 3 bytes into each buffer, so that they sit at
    // every alignment a host's buffer may have; those bytes must stay.
    const std::size_t shiftA = in.pick(4), shiftB = inPlace ? 0 : in.pick(4);
    sim::GuardedBuffer a(shiftA + (inPlace ? (srcLen > destLen ? srcLen : destLen) : destLen));
    sim::GuardedBuffer b(inPlace ? 0 : shiftB + srcLen);
    fill(in, a.data(), a.size());
    fill(in, b.data(), b.size());
    char *destP = a.data() + shiftA;
    char *srcP = inPlace ? destP : b.data() + shiftB;

    std::vector<uint8_t> wantA(a.data(), a.data() + a.size());
    std::vector<uint8_t> wantB(b.data(), b.data() + b.size());
    if (n > 0)
        reference(op, inPlace ? wantA.data() + shiftA : wantB.data() + shiftB, sb,
                  wantA.data() + shiftA, db, n);

    long istat = static_cast<long>(static_cast<int32_t>(in.u32()));
    const long istatBefore = istat;
    fz::Text resp(RESP_SIZE);
    resp.set(in.text(RESP_MAXLEN));
    char respBefore[RESP_SIZE];
    std::memcpy(respBefore, resp.p(), RESP_SIZE);

    if (!inner)
        dsp.fn(&istat, resp.p(), srcP, sSize, destP, dSize, n);
    else if (ik.fs != nullptr)
        ik.fs(&istat, resp.p(), reinterpret_cast<unsigned short *>(srcP),
              reinterpret_cast<long *>(destP), n);
    else
        ik.fl(&istat, resp.p(), reinterpret_cast<long *>(srcP), reinterpret_cast<long *>(destP), n);

    fz::check(a.intact() && b.intact(), "canary in front of a pixel buffer overwritten");
    fz::check(same(a, wantA), "destination differs from the reference");
    fz::check(same(b, wantB), "source buffer changed");
    fz::check(istat == istatBefore, "status word written");
    fz::check(std::memcmp(resp.p(), respBefore, RESP_SIZE) == 0, "response buffer written");
    return 0;
}
