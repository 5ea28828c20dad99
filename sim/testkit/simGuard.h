/* SPDX-License-Identifier: BSD-3-Clause */
// simGuard.h - memory that the host hands to the library with a guard page
// right after its last byte and a checked canary right before its first, so
// that a write one byte past either end fails the run.
#ifndef SIMGUARD_H
#define SIMGUARD_H

#include <cstddef>

#include "simHost.h"

namespace sim {

// Bytes of the canary in front of each guarded block.
constexpr std::size_t kCanaryBytes = 64;

// A zeroed block of n bytes whose end touches an inaccessible page. Null
// when the mapping fails.
void *guardedAlloc(std::size_t n);
void guardedFree(void *p);
// The canary in front of a block from guardedAlloc is as it was written.
bool guardIntact(const void *p);

// Owning form: one guarded block of n bytes.
class GuardedBuffer {
public:
    explicit GuardedBuffer(std::size_t n);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    char *data() const { return data_; }
    std::size_t size() const { return n_; }
    bool intact() const { return guardIntact(data_); }

private:
    char *data_;
    std::size_t n_;
};

// Pixel buffers from guardedAlloc, for HostOptions::bufferSource.
extern const BufferSource kGuardedBuffers;

// The canaries of every guarded pixel buffer of the host are intact (true
// when the host's buffers are not guarded).
bool pixelGuardsIntact();

}  // namespace sim

#endif  // SIMGUARD_H
