/* detCmnds.h - the detector methods library's own declarations: the call
 * frame that every function shares, and the exported entry points. */
#ifndef DETCMNDS_H
#define DETCMNDS_H

#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <limits>

#include "zoltStd.h"
#include "panStructures.h"
#include "panMemory.h"
#include "cmdCfgUtil.h"
#include "queUtil.h"
#include "msgUtil.h"
#include "dhsUtil.h"
#include "panCapture.h"
#include "panProcAlg.h"

/* Everything the library exports carries this; the rest stays hidden. */
#define DETM_API extern "C" __attribute__((visibility("default")))

#define DETM_PRINTF(f, a) __attribute__((format(printf, f, a)))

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

}  // namespace detm

/* ---- Exported entry points ------------------------------------------- */

DETM_API FILE *msgHndlr;

/* Initialisation and fixed replies. */
DETM_API void detInit(long *istat, char *resp, int imDaemon, cmdTblS taddr);
DETM_API void detUninit(long *istat, char *resp, int imDaemon, cmdTblS taddr);
DETM_API void detPower(long *istat, char *resp, ulong state, ulong sequence);
DETM_API void detReset(long *istat, char *resp, ulong boards, ulong level);
DETM_API void detShftImg(long *istat, char *resp, ulong shftX, ulong shftY);
DETM_API void detShutDown(long *istat, char *resp);
DETM_API void detShutter(long *istat, char *resp);
DETM_API void detSimulate(long *istat, char *resp, ulong system, ulong level);
DETM_API void detTestMode(long *istat, char *resp, ulong testsToRun, ulong level, ulong *result);

/* ---- Attribute methods: tables, range checks, conversions, families ---- */

/* The type of every function in the method tables; the host casts each
 * funcPtr of setAccess/getAccess to it. */
typedef void (*attMethod)(long *istat, char *resp, unsigned long func, char *attName,
                          cmdTblIdx attIdx, char *attValue, unsigned long sysState);

#define DETM_METHOD(name)                                                              \
    DETM_API void name(long *istat, char *resp, unsigned long func, char *attName,     \
                       cmdTblIdx attIdx, char *attValue, unsigned long sysState)
#define DETM_STEP(name) \
    DETM_API void name(long *istat, char *resp, char *attName, cmdTblIdx attIdx, char *attValue)

/* Method tables, 14 slots each, indexed by an entry's setMthd/getMthd;
 * slot 13 is null. */
DETM_API const funcPtr setAccess[14];
DETM_API const funcPtr getAccess[14];

/* Range checking and value conversion. */
DETM_STEP(_chkRange);
DETM_API void _chkValue(long *istat, char *resp, char *attName, cmdTblIdx attIdx, double fValue);
DETM_API void _cnvrtToPAN(long *istat, char *resp, char *attName, cmdTblIdx attIdx,
                          unsigned long dValue, double *fValue);
DETM_API void _cnvrtToDHE(long *istat, char *resp, char *attName, cmdTblIdx attIdx,
                          double fValue, unsigned long *dValue);

DETM_METHOD(noMethod);
DETM_METHOD(getRoiCols);
DETM_METHOD(setRoiCols);
DETM_METHOD(getRoiRows);
DETM_METHOD(setRoiRows);

/* Simple attributes. */
DETM_METHOD(setSimple);
DETM_METHOD(getSimple);
DETM_STEP(_panSetSimple);
DETM_STEP(_dheSetSimple);
DETM_STEP(_panGetSimple);
DETM_STEP(_dheGetSimple);

/* Text attributes. */
DETM_METHOD(setString);
DETM_METHOD(getString);
DETM_METHOD(setImageName);
DETM_METHOD(getImageName);

/* Masked register fields. */
DETM_METHOD(setRdMskWrt);
DETM_METHOD(getRdMskWrt);
DETM_STEP(_dheSetRdMskWrt);
DETM_STEP(_dheGetRdMskWrt);

/* Voltages. */
DETM_METHOD(setBiasV);
DETM_METHOD(getBiasV);
DETM_METHOD(setFBias);
DETM_METHOD(getFBias);
DETM_METHOD(setVOffset);
DETM_METHOD(getVOffset);
DETM_STEP(_dheSetVOffset);
DETM_METHOD(wrtToRead);

/* Integration time and digital averaging. */
DETM_METHOD(setIntTime);
DETM_METHOD(getIntTime);
DETM_METHOD(setDigAvg);
DETM_METHOD(getDigAvg);

/* (end of attribute methods) */

/* ---- Exposure control and detector state ---- */

namespace detm {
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
 * tasks: 0 while a task or the finished stream holds the buffer (as filled
 * by detExpParams), kSlotGivenBack once the descrambler has given it back
 * to the pool, kSlotRawFrame from the capture loop's queueing of its frame until the
 * processing loop takes its frame up. */
constexpr int kSlotInUse = 0;
constexpr int kSlotGivenBack = 1;
constexpr int kSlotRawFrame = 2;
inline int slotFlag(long i) { return __atomic_load_n(&_panMemP->expParams[i].empty, __ATOMIC_SEQ_CST); }
inline void setSlotFlag(long i, int f) { __atomic_store_n(&_panMemP->expParams[i].empty, f, __ATOMIC_SEQ_CST); }
/* Changes the flag from `from` to `to` in one step; false when it was not `from`. */
inline bool claimSlot(long i, int from, int to) {
    return __atomic_compare_exchange_n(&_panMemP->expParams[i].empty, &from, to, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
/* Copies a parameter record into slot i, every field but the flag, which
 * becomes `flag`: the flag is only ever touched atomically. */
inline void copyParams(long i, const expParams_t &from, int flag) {
    constexpr size_t start = offsetof(expParams_t, empty) + sizeof(int);
    char *to = reinterpret_cast<char *>(&_panMemP->expParams[i]);
    memcpy(to + start, reinterpret_cast<const char *>(&from) + start, sizeof(expParams_t) - start);
    setSlotFlag(i, flag);
}
}  // namespace detm

/* Exposure lifecycle. */
DETM_API void detStartExp(long *istat, char *resp);
DETM_API void detSeqSetup(long *istat, char *resp);
DETM_API void detArmExpTrigger(long *istat, char *resp);
DETM_API void detStopExp(long *istat, char *resp);
DETM_API void detAbortExp(long *istat, char *resp);
DETM_API void detPauseExp(long *istat, char *resp);
DETM_API void detResumeExp(long *istat, char *resp);

/* Exposure parameters and image size. */
DETM_API void detExpParams(long *istat, char *resp, int finIdx);
DETM_API void detCalcPixels(long *istat, char *resp, long *numPixels, long finIdx);

/* Voltage health check. */
#define DET_NUM_VOLTAGES 14
#define DET_VNAME_SIZE 32
DETM_API const char vNames[DET_NUM_VOLTAGES][DET_VNAME_SIZE];
DETM_API const double vNom[DET_NUM_VOLTAGES];
DETM_API int chkVoltage(long *istat, char *resp, double vOptimal, double vTelem);
DETM_API void detGetState(long *istat, char *resp, void *sPtr);

/* Asynchronous controller messages. */
DETM_API void detAsyncResp(long *istat, char *resp);

/* (end of exposure control) */

/* ---- Acquisition data path ---- */

/* Capture loop (capture task) and processing loop (processing task). */
DETM_API void detCapture(long *istat, char *resp, long finIdx);
DETM_API void detProcess(long *istat, char *resp, long firstIdx);

/* Saving side: reorder a finished buffer into pixel order; the save hook. */
DETM_API void detDescramble(long *istat, char *resp, long srcIdx, int sPxlSize, long *destIdxP,
                            int dPxlSize);
DETM_API void detSpecificSave(long *istat, char *resp, dhsHandle dhsID, double expID, long index);

/* Pixel kernels: dispatchers by pixel width ... */
DETM_API void spD(long *istat, char *resp, void *srcBuf, int sPxlSize, void *destBuf,
                  int dPxlSize, long numPix);
DETM_API void dmS(long *istat, char *resp, void *srcBuf, int sPxlSize, void *destBuf,
                  int dPxlSize, long numPix);
DETM_API void smD(long *istat, char *resp, void *srcBuf, int sPxlSize, void *destBuf,
                  int dPxlSize, long numPix);
DETM_API void mDmS(long *istat, char *resp, void *srcBuf, int sPxlSize, void *destBuf,
                   int dPxlSize, long numPix);
DETM_API void imgMov(long *istat, char *resp, void *srcBuf, int sPxlSize, void *destBuf,
                     int dPxlSize, long numPix);
/* ... and the inner kernels, one loop each. */
DETM_API void _addShort(long *istat, char *resp, unsigned short *src, long *destBuf, long numPix);
DETM_API void _addLong(long *istat, char *resp, long *src, long *destBuf, long numPix);
DETM_API void _subShort(long *istat, char *resp, unsigned short *src, long *destBuf, long numPix);
DETM_API void _subLong(long *istat, char *resp, long *src, long *destBuf, long numPix);
DETM_API void _dSubShort(long *istat, char *resp, unsigned short *src, long *destBuf, long numPix);
DETM_API void _dSubLong(long *istat, char *resp, long *src, long *destBuf, long numPix);
DETM_API void _mDSubShort(long *istat, char *resp, unsigned short *src, long *destBuf,
                          long numPix);
DETM_API void _mDSubLong(long *istat, char *resp, long *src, long *destBuf, long numPix);
DETM_API void _movShort(long *istat, char *resp, unsigned short *src, long *destBuf, long numPix);
DETM_API void _promote2Long(long *istat, char *resp, unsigned short *src, long *destBuf,
                            long numPix);
DETM_API void _movLong(long *istat, char *resp, long *src, long *destBuf, long numPix);

/* (end of data path) */

#endif /* DETCMNDS_H */
