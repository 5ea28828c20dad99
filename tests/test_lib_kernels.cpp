// SPDX-License-Identifier: BSD-3-Clause
// The pixel kernels: every dispatcher and inner kernel on 16-bit and 32-bit
// sources, wrap-around, zero extension, counts of 0 or below, and in-place
// width conversion.
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "detCmnds.h"

namespace {

typedef void (*Dispatcher)(long *, char *, void *, int, void *, int, long);

struct ArithCase {
    const char *name;
    Dispatcher op;
    int sSize;
    int dSize;
    std::vector<uint32_t> src;  // 16-bit sources use the low half
    std::vector<int32_t> dst;
    std::vector<int32_t> want;
};

TEST(Kernels, DispatchersOnBothSourceWidths) {
    const ArithCase cases[] = {
        {"spD 16", spD, 2, 4, {1, 2, 65535}, {10, -5, 1}, {11, -3, 65536}},
        {"spD 32", spD, 4, 4, {1, 0xFFFFFFFFu, 7}, {10, 10, INT32_MAX}, {11, 9, INT32_MIN + 6}},
        {"spD 32 into a buffer declared 16-bit", spD, 4, 2, {3, 4}, {100000, -1}, {100003, 3}},
        {"dmS 16 zero-extends", dmS, 2, 4, {65535, 3}, {10, 5}, {10 - 65535, 2}},
        {"dmS 32", dmS, 4, 4, {3, 0xFFFFFFFFu, 1}, {5, 5, INT32_MIN}, {2, 6, INT32_MAX}},
        {"smD 16", smD, 2, 4, {3, 65535}, {5, -1}, {-2, 65536}},
        {"smD 32", smD, 4, 4, {3, 0x80000000u}, {5, 1}, {-2, INT32_MAX}},
        {"mDmS 16", mDmS, 2, 4, {3, 65535}, {5, 0}, {-8, -65535}},
        {"mDmS 32", mDmS, 4, 4, {3, 1}, {5, INT32_MIN}, {-8, INT32_MAX}},
        {"any other source size is 32-bit", spD, 8, 4, {0x00010002u}, {1}, {0x00010003}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> s16(c.src.begin(), c.src.end());
        std::vector<uint32_t> s32 = c.src;
        std::vector<int32_t> d = c.dst;
        d.push_back(777);  // beyond numPix: untouched
        long st = 5;
        char resp[8] = "resp";
        void *src = c.sSize == 2 ? static_cast<void *>(s16.data()) : s32.data();
        c.op(&st, resp, src, c.sSize, d.data(), c.dSize, static_cast<long>(c.dst.size()));
        std::vector<int32_t> want = c.want;
        want.push_back(777);
        EXPECT_EQ(d, want);
        EXPECT_EQ(st, 5);
        EXPECT_STREQ(resp, "resp");
    }
}

TEST(Kernels, CountsOfZeroOrBelowTouchNothing) {
    for (Dispatcher op : {spD, dmS, smD, mDmS, imgMov}) {
        // The lowest count too: the widening move counts down from it.
        for (long n : {0L, -1L, -100L, LONG_MIN}) {
            for (int size : {2, 4}) {
                uint32_t s[2] = {7, 7};
                int32_t d[2] = {3, 3};
                long st = 0;
                op(&st, nullptr, s, size, d, 4, n);
                EXPECT_EQ(d[0], 3);
                EXPECT_EQ(d[1], 3);
            }
        }
    }
}

TEST(Kernels, InnerKernelsDirectly) {
    struct Case {
        const char *name;
        void (*k16)(long *, char *, unsigned short *, long *, long);
        void (*k32)(long *, char *, long *, long *, long);
        int32_t want16, want32;  // destination 10 with source 0xFFFF / 0xFFFFFFFF
    } cases[] = {
        {"add", _addShort, _addLong, 10 + 65535, 9},
        {"sub", _subShort, _subLong, 10 - 65535, 11},
        {"dSub", _dSubShort, _dSubLong, 65535 - 10, -11},
        {"mDSub", _mDSubShort, _mDSubLong, -10 - 65535, -9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned short s16 = 0xFFFF;
        uint32_t s32 = 0xFFFFFFFFu;
        int32_t d16[2] = {10, 1}, d32[2] = {10, 1};
        c.k16(nullptr, nullptr, &s16, reinterpret_cast<long *>(d16), 1);
        c.k32(nullptr, nullptr, reinterpret_cast<long *>(&s32), reinterpret_cast<long *>(d32), 1);
        EXPECT_EQ(d16[0], c.want16);
        EXPECT_EQ(d32[0], c.want32);
        EXPECT_EQ(d16[1], 1);
        EXPECT_EQ(d32[1], 1);
    }
}

// Widening in place from the end keeps every value, over a frame long enough
// for the vectorised loop.
TEST(Kernels, ImgMovWidensInPlace) {
    for (long n : {3L, 17L, 4099L}) {
        SCOPED_TRACE(n);
        std::vector<uint32_t> buf(static_cast<std::size_t>(n) + 1, 0xDEADBEEFu);
        auto *p16 = reinterpret_cast<uint16_t *>(buf.data());
        for (long i = 0; i < n; ++i) p16[i] = static_cast<uint16_t>(i * 7 + 1 + (i % 3) * 30000);
        long st = 0;
        imgMov(&st, nullptr, buf.data(), 2, buf.data(), 4, n);
        for (long i = 0; i < n; ++i)
            ASSERT_EQ(buf[static_cast<std::size_t>(i)],
                      static_cast<uint16_t>(i * 7 + 1 + (i % 3) * 30000))
                << i;
        EXPECT_EQ(buf.back(), 0xDEADBEEFu);
    }
}

TEST(Kernels, ImgMovBySizePair) {
    struct Case {
        int s, d;
        std::vector<uint16_t> want;  // destination as 16-bit halves
    } cases[] = {
        {2, 2, {1, 2, 3, 0xBBBB, 0xBBBB, 0xBBBB}},
        {2, 4, {1, 0, 2, 0, 3, 0}},
        {4, 4, {1, 2, 3, 4, 5, 6}},
        {4, 2, {1, 2, 3, 4, 5, 6}},
        {1, 1, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.s << "," << c.d);
        std::vector<uint16_t> src = {1, 2, 3, 4, 5, 6};
        std::vector<uint16_t> dst(8, 0xBBBB);
        long st = 0;
        imgMov(&st, nullptr, src.data(), c.s, dst.data(), c.d, 3);
        std::vector<uint16_t> want = c.want;
        want.push_back(0xBBBB);
        want.push_back(0xBBBB);
        EXPECT_EQ(dst, want);
    }
}

// Host buffers need only be aligned to 2 bytes: every kernel path gives on
// buffers at a 2-byte (and an odd) offset what it gives on aligned ones, over
// a frame long enough for the vectorised loops.
TEST(Kernels, BuffersAtAnyAlignment) {
    struct Case {
        const char *name;
        Dispatcher op;
        int sSize, dSize;
    } cases[] = {
        {"spD 16", spD, 2, 4},   {"spD 32", spD, 4, 4},   {"dmS 16", dmS, 2, 4},
        {"dmS 32", dmS, 4, 4},   {"smD 16", smD, 2, 4},   {"smD 32", smD, 4, 4},
        {"mDmS 16", mDmS, 2, 4}, {"mDmS 32", mDmS, 4, 4}, {"imgMov 2,2", imgMov, 2, 2},
        {"imgMov 2,4", imgMov, 2, 4}, {"imgMov 4,4", imgMov, 4, 4},
    };
    constexpr long n = 67;
    constexpr std::size_t bytes = n * 4 + 8;
    for (const auto &c : cases) {
        for (std::size_t offset : {2u, 1u}) {
            SCOPED_TRACE(::testing::Message() << c.name << " at offset " << offset);
            alignas(16) uint8_t src[bytes + 16], dst[bytes + 16], wantSrc[bytes], wantDst[bytes];
            for (std::size_t i = 0; i < bytes; ++i) {
                wantSrc[i] = static_cast<uint8_t>(i * 37 + 11);
                wantDst[i] = static_cast<uint8_t>(i * 91 + 5);
            }
            std::memcpy(src + offset, wantSrc, bytes);
            std::memcpy(dst + offset, wantDst, bytes);
            long st = 0;
            c.op(&st, nullptr, wantSrc, c.sSize, wantDst, c.dSize, n);
            c.op(&st, nullptr, src + offset, c.sSize, dst + offset, c.dSize, n);
            EXPECT_EQ(std::memcmp(dst + offset, wantDst, bytes), 0);
        }
    }
}

// Every inner kernel against a model of its loop, one pixel at a time in
// its order (ascending; descending for the widening), on buffers laid out
// as the four-pixel steps must handle: destinations at every position in a
// 16-byte line and off the pixel grid, sources apart at every relative
// alignment, the same buffer, and buffers that share bytes; counts that
// leave every remainder. Both run in one arena, which must come out equal
// byte for byte (nothing written outside the destination either).
TEST(Kernels, InnerKernelsMatchTheirOnePixelLoop) {
    typedef void (*K16)(long *, char *, unsigned short *, long *, long);
    typedef void (*K32)(long *, char *, long *, long *, long);
    struct Case {
        const char *name;
        K16 k16;
        K32 k32;
        uint32_t (*op)(uint32_t d, uint32_t s);
        bool descending;
    } cases[] = {
        {"add 16", _addShort, nullptr, [](uint32_t d, uint32_t s) { return d + s; }, false},
        {"add 32", nullptr, _addLong, [](uint32_t d, uint32_t s) { return d + s; }, false},
        {"sub 16", _subShort, nullptr, [](uint32_t d, uint32_t s) { return d - s; }, false},
        {"sub 32", nullptr, _subLong, [](uint32_t d, uint32_t s) { return d - s; }, false},
        {"dSub 16", _dSubShort, nullptr, [](uint32_t d, uint32_t s) { return s - d; }, false},
        {"dSub 32", nullptr, _dSubLong, [](uint32_t d, uint32_t s) { return s - d; }, false},
        {"mDSub 16", _mDSubShort, nullptr, [](uint32_t d, uint32_t s) { return 0u - d - s; }, false},
        {"mDSub 32", nullptr, _mDSubLong, [](uint32_t d, uint32_t s) { return 0u - d - s; }, false},
        {"promote", _promote2Long, nullptr, [](uint32_t, uint32_t s) { return s; }, true},
    };
    // Byte positions in the arena: the destination, and the source relative
    // to it (kApart plus an offset: apart; small values: shared bytes).
    constexpr long kApart = 512;
    const long dsts[] = {64, 68, 72, 76, 66, 65};
    const long srcs[] = {kApart, kApart + 4, kApart + 8, kApart + 2, kApart + 64, 0, 4, -4, 6, -6, 2};
    const long counts[] = {1, 2, 3, 4, 5, 7, 8, 9, 13, 67};
    for (const Case &c : cases) {
        const int ss = c.k32 != nullptr ? 4 : 2;
        for (long d0 : dsts)
            for (long rel : srcs)
                for (long n : counts) {
                    SCOPED_TRACE(::testing::Message() << c.name << ", destination at " << d0
                                                      << ", source at +" << rel << ", " << n << " pixels");
                    alignas(16) uint8_t model[1024], run[1024];
                    for (std::size_t i = 0; i < sizeof model; ++i) model[i] = static_cast<uint8_t>(i * 131 + 7);
                    std::memcpy(run, model, sizeof run);
                    const long s0 = d0 + rel;
                    for (long k = 0; k < n; ++k) {
                        const long i = c.descending ? n - 1 - k : k;
                        uint32_t d = 0, sv = 0;
                        std::memcpy(&d, model + d0 + 4 * i, 4);
                        if (ss == 4) {
                            std::memcpy(&sv, model + s0 + 4 * i, 4);
                        } else {
                            uint16_t h = 0;
                            std::memcpy(&h, model + s0 + 2 * i, 2);
                            sv = h;
                        }
                        d = c.op(d, sv);
                        std::memcpy(model + d0 + 4 * i, &d, 4);
                    }
                    long *dst = reinterpret_cast<long *>(run + d0);
                    if (c.k32 != nullptr)
                        c.k32(nullptr, nullptr, reinterpret_cast<long *>(run + s0), dst, n);
                    else
                        c.k16(nullptr, nullptr, reinterpret_cast<unsigned short *>(run + s0), dst, n);
                    ASSERT_EQ(std::memcmp(model, run, sizeof run), 0);
                }
    }
}

}  // namespace
