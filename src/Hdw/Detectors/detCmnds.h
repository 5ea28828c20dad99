/* SPDX-License-Identifier: BSD-3-Clause */
/* detCmnds.h - the detector methods library's own declarations: the call
 * frame that every function shares and the library's conversions. The
 * exported entry points are those of the public header. */
#ifndef DETCMNDS_H
#define DETCMNDS_H

#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <limits>

/* Every export is declared here, so that a definition that drifts from its
 * declaration does not compile; the rest of the library stays hidden. */
#include "detmethods.h"

#define DETM_PRINTF(f, a) __attribute__((format(printf, f, a)))

/* ---- The parameter slot's end stamp ------------------------------------
 * The capture loop stamps expEnd into the exposure's slot after its loop,
 * when the slot has long been handed on: the processing and saving sides
 * may copy the slot at that moment. expEnd is therefore only ever stored
 * and loaded atomically, and a copy of a slot takes it so; the rest of the
 * slot is not written after the hand-over. */
namespace detm {
inline void storeExpEnd(expParams_t &slot, double t) { __atomic_store(&slot.expEnd, &t, __ATOMIC_RELEASE); }
inline double loadExpEnd(const expParams_t &slot) {
    double t;
    __atomic_load(&slot.expEnd, &t, __ATOMIC_ACQUIRE);
    return t;
}
/* dst = src for every field but the `empty` flag, which stays as it is (it
 * is only ever touched atomically, below), with the end stamp taken
 * atomically. */
inline void copySlot(expParams_t &dst, const expParams_t &src) {
    static_assert(offsetof(expParams_t, empty) == 0, "the flag leads the slot");
    constexpr size_t from = sizeof(int), at = offsetof(expParams_t, expEnd), past = at + sizeof(double);
    char *d = reinterpret_cast<char *>(&dst);
    const char *s = reinterpret_cast<const char *>(&src);
    memcpy(d + from, s + from, at - from);
    memcpy(d + past, s + past, sizeof(expParams_t) - past);
    storeExpEnd(dst, loadExpEnd(src));
}
}  // namespace detm

/* ---- The call frame ---------------------------------------------------
 * Status word and response buffer rules, reply prefixing, and the ERROR, OK
 * and debug lines on the standard error stream. Every function of the
 * library reports through these and nothing else. */
namespace detm {

/* Status test: an earlier step of the caller's chain has failed. */
inline bool failed(const long *istat) { return *istat < 0; }

/* Emptying: zero the first four bytes of a non-null response buffer. */
void empty(char *resp);

/* Reply prefixing: the new reply is msg, one blank and the previous reply,
 * cut to 1023 characters. A null buffer is left alone. */
void prefix(char *resp, const char *msg);

/* Direct replies, replacing what resp held, bounded to its 1024 bytes. A
 * null buffer receives nothing. */
void reply(char *resp, const char *text);
void replyf(char *resp, const char *fmt, ...) DETM_PRINTF(2, 3);

/* Bounded formatting into any caller's text of cap bytes (value texts). */
void textf(char *dst, size_t cap, const char *fmt, ...) DETM_PRINTF(3, 4);
void vtextf(char *dst, size_t cap, const char *fmt, va_list ap) DETM_PRINTF(3, 0);

/* "ERROR%s: %s %s @ %s\n" with __simStr, the failure tag, the reply and the
 * host's time stamp. */
void errorLine(const char *tag, const char *resp);
/* "OK%s: %s %s\n" with __simStr, the success tag and the reply. */
void okLine(const char *tag, const char *resp);

/* Failure report: status, direct reply and ERROR line. */
void fail(long *istat, long status, char *resp, const char *tag, const char *fmt, ...)
    DETM_PRINTF(5, 6);

/* Debug traces, printed when dlibDebug >= level. trace() prints its message
 * as text; tracef() formats a message of the library's own with arguments.
 * Outside text (names, replies, values) only ever reaches a trace as an
 * argument or through trace(), never as a format. */
inline bool traceOn(int level) { return dlibDebug >= level; }
void trace(int level, const char *msg);
void tracef(int level, const char *fmt, ...) DETM_PRINTF(2, 3);

/* panState is shared with the host's other tasks, which read and write it
 * between frames without a lock: every access is one atomic load or store,
 * so that none is torn or kept in a register across a loop. */
inline ulong panState() { return __atomic_load_n(&_panMemP->panState, __ATOMIC_SEQ_CST); }
inline void setPanState(ulong s) { __atomic_store_n(&_panMemP->panState, s, __ATOMIC_SEQ_CST); }


/* The library's one family of truncations toward zero of a double into an
 * integer type. A value outside the range of the target type saturates at
 * its nearest end and NaN gives 0, so that no conversion leaves the type's
 * range and none is undefined. */
template <typename T>
inline bool truncFits(double v) { /* the truncation of v is a value of T */
    const double t = __builtin_trunc(v);
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    /* One past the largest value: 2 to the power of T's value bits. */
    constexpr double hiEx = 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
    return t >= lo && t < hiEx;
}
template <typename T>
inline T truncSat(double v) {
    if (truncFits<T>(v)) return static_cast<T>(v);
    if (v != v) return 0;
    return v < 0.0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}
inline bool fitsLong(double v) { return truncFits<long>(v); }
inline long toLong(double v) { return truncSat<long>(v); }
inline ulong toULong(double v) { return truncSat<ulong>(v); }
inline int32_t truncS32(double v) { return truncSat<int32_t>(v); }
/* The low 32 bits of the truncation, clamped to the signed 64-bit range. */
inline uint32_t truncLow32(double v) { return static_cast<uint32_t>(truncSat<int64_t>(v)); }

/* A buffer index of the pool's range whose host buffer exists. */
inline bool namesBuffer(long i) { return i >= 0 && i < MAX_BUFFERS && memBuffers[i] != nullptr; }

/* Bytes that one pixel of a frame takes in a buffer on its way through the
 * data path: read at the raw size, widened in place to the finished size,
 * and moved as 32-bit values by every kernel but the 16-bit move. */
inline long pixelBytes(long rawPxlSize, long finPxlSize) {
    long b = rawPxlSize == 2 && finPxlSize == 2 ? 2 : 4;
    if (rawPxlSize > b) b = rawPxlSize;
    if (finPxlSize > b) b = finPxlSize;
    return b;
}
/* A frame of `pixels` pixels of `bytes` each fits the host's buffers. A
 * buffSize of 0 or below gives no size, and then every frame fits. */
inline bool fitsBuffers(long pixels, long bytes) {
    const long size = _panMemP->buffSize;
    return size <= 0 ||
           (pixels >= 0 && static_cast<long long>(pixels) * static_cast<long long>(bytes) <= size);
}

/* The parameter slot's `empty` flag as the data path keeps it, read and
 * written atomically, since a misbehaving host may hand one buffer to two
 * tasks: 0 while the host or the finished stream holds the buffer (as
 * filled by detExpParams), kSlotGivenBack from every give back to the pool
 * until the buffer is taken up again, kSlotRawFrame from the capture loop's
 * queueing of its frame until the processing loop takes its frame up, and
 * kSlotProcessing while the processing loop combines into it or from it.
 * Only a buffer flagged 0 may be descrambled, so that a stale call on a
 * buffer that went round the pool any number of times is refused. */
constexpr int kSlotInUse = DET_SLOT_IN_USE;
constexpr int kSlotGivenBack = DET_SLOT_GIVEN_BACK;
constexpr int kSlotRawFrame = DET_SLOT_RAW_FRAME;
constexpr int kSlotProcessing = DET_SLOT_PROCESSING;
inline int slotFlag(long i) { return __atomic_load_n(&_panMemP->expParams[i].empty, __ATOMIC_SEQ_CST); }
inline void setSlotFlag(long i, int f) { __atomic_store_n(&_panMemP->expParams[i].empty, f, __ATOMIC_SEQ_CST); }
/* Changes the flag from `from` to `to` in one step; false when it was not `from`. */
inline bool claimSlot(long i, int from, int to) {
    return __atomic_compare_exchange_n(&_panMemP->expParams[i].empty, &from, to, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
/* Gives buffer idx back to the empty queue, its slot first marked given
 * back (an index that names no slot is only queued). */
inline void giveToPool(long *istat, char *resp2, long idx) {
    if (idx >= 0 && idx < MAX_BUFFERS) setSlotFlag(idx, kSlotGivenBack);
    queUtilQueueAdd(istat, resp2, &_panMemP->emptyBufferQ, idx);
    semUtilGive(istat, resp2, emptyBufferSem);
}
/* Copies a parameter record into slot i, every field but the flag, which
 * becomes `flag`. */
inline void copyParams(long i, const expParams_t &from, int flag) {
    copySlot(_panMemP->expParams[i], from);
    setSlotFlag(i, flag);
}
}  // namespace detm

#endif /* DETCMNDS_H */
