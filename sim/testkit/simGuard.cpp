// SPDX-License-Identifier: BSD-3-Clause
// simGuard.cpp - guarded blocks: a header and a canary in front, the block,
// then one page without access.
#include "simGuard.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include "panMemory.h"
#include "simHost.h"

namespace sim {

namespace {
// Places each block at the end of its own anonymous mapping, so that an overrun faults at once on
// the page behind it, while an underrun shows only when the canary is checked. guardedAlloc leaves
// a header in front of the canary, which guardedFree and guardIntact find again from the data
// pointer alone. kGuardedBuffers offers the pair as a buffer source, and pixelGuardsIntact checks
// the host's buffers when they came from it.
constexpr unsigned char kCanaryByte = 0xA5;
constexpr std::uint64_t kMagic = 0x6775617264656421ull;

struct Header {
    std::uint64_t magic;
    void *base;
    std::size_t len;
};

std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// The header sits right before the canary, at any alignment.
Header headerOf(const void *p) {
    Header h;
    std::memcpy(&h, static_cast<const char *>(p) - kCanaryBytes - sizeof(Header), sizeof h);
    return h;
}
}  // namespace

void *guardedAlloc(std::size_t n) {
    const std::size_t ps = pageSize();
    const std::size_t front = sizeof(Header) + kCanaryBytes;
    // Rounds up to whole pages: with 4096-byte pages and a front of 88 bytes, n = 100 gives a body
    // of 4096 and data at base + 3996.
    const std::size_t body = (n + front + ps - 1) / ps * ps;
    const std::size_t len = body + ps;
    void *base = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    char *guard = static_cast<char *>(base) + body;
    if (mprotect(guard, ps, PROT_NONE) != 0) {
        munmap(base, len);
        return nullptr;
    }
    char *data = guard - n;
    std::memset(data - kCanaryBytes, kCanaryByte, kCanaryBytes);
    Header h{kMagic, base, len};
    std::memcpy(data - kCanaryBytes - sizeof(Header), &h, sizeof h);
    return data;
}

void guardedFree(void *p) {
    if (p == nullptr) return;
    const Header h = headerOf(p);
    // An overwritten header gives no usable base and length, so its mapping is then left in place.
    if (h.magic == kMagic) munmap(h.base, h.len);
}

bool guardIntact(const void *p) {
    if (p == nullptr) return true;
    const unsigned char *c = static_cast<const unsigned char *>(p) - kCanaryBytes;
    for (std::size_t i = 0; i < kCanaryBytes; ++i)
        if (c[i] != kCanaryByte) return false;
    return headerOf(p).magic == kMagic;
}

GuardedBuffer::GuardedBuffer(std::size_t n) : data_(static_cast<char *>(guardedAlloc(n))), n_(n) {
    if (data_ == nullptr) throw std::bad_alloc();
}

GuardedBuffer::~GuardedBuffer() { guardedFree(data_); }

const BufferSource kGuardedBuffers{guardedAlloc, guardedFree};

bool pixelGuardsIntact() {
    // Buffers from another source have no header or canary in front of them to read.
    if (!hostExists() || hostOptions().bufferSource != &kGuardedBuffers) return true;
    for (int i = 0; i < MAX_BUFFERS; ++i)
        if (!guardIntact(memBuffers[i])) return false;
    return true;
}

}  // namespace sim
