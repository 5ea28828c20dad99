/* detCmnds.h - the detector methods library's own declarations: the call
 * frame that every function shares, and the exported entry points. */
#ifndef DETCMNDS_H
#define DETCMNDS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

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

/* The system state, which the loops read between frames while other tasks
 * may write it: single-word loads and stores without a lock, made atomic
 * (relaxed) so that a read never tears and race checkers see no race
 * between the library's own tasks. */
inline ulong panState() { return __atomic_load_n(&_panMemP->panState, __ATOMIC_RELAXED); }
inline void setPanState(ulong s) { __atomic_store_n(&_panMemP->panState, s, __ATOMIC_RELAXED); }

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

/* (end of attribute methods) */

/* ---- Exposure control and detector state ---- */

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
