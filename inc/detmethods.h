/* SPDX-License-Identifier: BSD-3-Clause */
/* detmethods.h - the detector methods library's public interface: every
 * function and table it exports, the access function codes, system states
 * and method-table slots by name. Valid C99 and C++.
 *
 * Include it as <detmethods/detmethods.h>; it brings in the host's shared
 * headers beside it (the records, the host services and globals that the
 * host must define). docs/host-contract.md and detmethods(3) give the whole
 * contract between the library and its host.
 *
 * Every function takes the status word (istat) first and the response
 * buffer (resp, RESP_SIZE bytes) second. A negative status on entry makes
 * nearly every call return untouched; on return 0 is success, a negative
 * value failure. The task named per entry is the host task that calls it:
 * command (the command interpreter), capture, processing, or saving. */
#ifndef DETMETHODS_H
#define DETMETHODS_H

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

/* Access function codes: the func argument of an attribute method. */
#define DET_GET 0
#define DET_SET 1
#define DET_CHK_ACCESS 2
#define DET_CHK_RANGE 3
#define DET_OVRDSET 15

/* The names the library prints for them, in the order of the codes 0 to 3
 * and 15: an initialiser for a table of five texts. */
#define DET_ACCESS_NAMES {"GET", "SET", "CHK_ACCESS", "CHK_RANGE", "OVRDSET"}

/* System states (panState, sysState) are PAN_IDLE to PAN_ERROR of
 * panStructures.h; these are their count and printed names, in order. */
#define DET_NUM_STATES 9
#define DET_STATE_NAMES                                                        \
    {"IDLE",     "EXP_ACTIVE", "EXP_PAUSED",   "DATAXFR_LOCK", "LASTXFR_LOCK", \
     "ABORTING", "STOPPING",   "EXP_COMPLETE", "ERROR"}
/* A state's printed name; "UNKNOWN" past the last. */
static inline const char *detStateName(unsigned long state) {
    static const char *const names[DET_NUM_STATES] = DET_STATE_NAMES;
    return state < DET_NUM_STATES ? names[state] : "UNKNOWN";
}

/* Slots of setAccess and getAccess: the setMthd and getMthd of an entry. */
#define DET_MTHD_NONE 0       /* noMethod */
#define DET_MTHD_SIMPLE 1     /* setSimple, getSimple */
#define DET_MTHD_INTTIME 2    /* setIntTime, getIntTime */
#define DET_MTHD_ROICOLS 3    /* setRoiCols, getRoiCols */
#define DET_MTHD_ROIROWS 4    /* setRoiRows, getRoiRows */
#define DET_MTHD_IMAGENAME 5  /* setImageName, getImageName */
#define DET_MTHD_VOFFSET 6    /* setVOffset, getVOffset */
#define DET_MTHD_BIASV 7      /* setBiasV, getBiasV */
#define DET_MTHD_FBIAS 8      /* setFBias, getFBias */
#define DET_MTHD_WRTTOREAD 9  /* wrtToRead in both tables */
#define DET_MTHD_STRING 10    /* setString, getString */
#define DET_MTHD_RDMSKWRT 11  /* setRdMskWrt, getRdMskWrt */
#define DET_MTHD_DIGAVG 12    /* setDigAvg, getDigAvg */
#define DET_MTHD_SLOTS 14     /* slot 13 is null */

/* The method families by slot, in slot order from DET_MTHD_NONE: the
 * names a host's configuration gives them (an initialiser for a table of
 * DET_MTHD_SLOTS - 1 texts; slot 13 has none). */
#define DET_MTHD_NAMES                                                                         \
    {"none",      "simple",  "intTime", "roiCols", "roiRows",  "imageName", "vOffset", "biasV", \
     "fBias",     "wrtToRead", "string", "rdMskWrt", "digAvg"}

/* ---- Protocol facts ------------------------------------------------------ */

/* The read-out layout of a frame: rows of DET_ROW_VALUES values, each row
 * DET_DATA_BLOCKS + 1 blocks of DET_BLOCK_VALUES (a reference block, then
 * the data blocks), the first half of a block for the image's first half
 * and the second half for its second. Descrambled, each half is the
 * frame's rows of DET_OUT_COLS columns: DET_IMAGE_COLS image columns, then
 * DET_REF_COLS reference columns. A full frame has DET_IMAGE_COLS rows. */
#define DET_BLOCK_VALUES 128
#define DET_DATA_BLOCKS 32
#define DET_ROW_VALUES 4224 /* DET_BLOCK_VALUES * (DET_DATA_BLOCKS + 1) */
#define DET_OUT_COLS 2112   /* DET_ROW_VALUES / 2 */
#define DET_IMAGE_COLS 2048 /* DET_BLOCK_VALUES / 2 * DET_DATA_BLOCKS */
#define DET_REF_COLS 64     /* DET_BLOCK_VALUES / 2 */

/* The `empty` flag of a parameter slot (expParams_t) as the data path keeps
 * it: in use while the host or the finished stream holds the buffer, given
 * back from every give back to the pool until the buffer is taken up again,
 * a raw frame from the capture loop's queueing of it until the processing
 * loop takes it up, processing while that loop combines into it or from
 * it. Only a buffer flagged in use is descrambled. */
#define DET_SLOT_IN_USE 0
#define DET_SLOT_GIVEN_BACK 1
#define DET_SLOT_RAW_FRAME 2
#define DET_SLOT_PROCESSING 3

/* Value type letters of an entry's panType: the integers C c S s I i L l
 * (upper case signed; 8, 16 and 32 bits, L and l a long), T text, and the
 * doubles d D f F. Any other letter is held as a double that no read names. */
#define DET_TYPE_LETTERS "CcSsIiLlTdDfF"
#define DET_INTEGER_LETTERS "CcSsIiLl"
/* The ranges of the integer letters C c S s I i, in that order (L and l
 * follow the platform's long; a 32-bit host's are I's and i's). */
#define DET_INTEGER_MINS {-128.0, 0.0, -32768.0, 0.0, -2147483648.0, 0.0}
#define DET_INTEGER_MAXS {127.0, 255.0, 32767.0, 65535.0, 2147483647.0, 4294967295.0}

/* Register size codes (an entry's dheSize) 0 to DET_NUM_SIZE_CODES - 1:
 * the bits a write keeps, and the bit a read extends the sign from (0:
 * none). Any other code keeps the whole word, with no sign. */
#define DET_NUM_SIZE_CODES 10
#define DET_SIZE_MASKS                                                                         \
    {0xfu, 0xffu, 0xffu, 0xffu, 0xffffffffu, 0xffffffffu, 0xffffu, 0xffffu, 0xfffu, 0xffffffu}
#define DET_SIZE_SIGN_BITS {0u, 0x80u, 0x80u, 0u, 0u, 0u, 0x8000u, 0u, 0x800u, 0x800000u}

/* The integration: the library takes the whole seconds of intTime
 * (intTimeSec truncated toward zero, in steps of DET_INTTIME_STEP_MS), and
 * leaves DET_CONTROLLER_MS of each integration to the controller, which
 * spends that fixed time itself: the delay that detCapture asks for is the
 * integration less the pedestal reads and DET_CONTROLLER_MS. A read-out
 * time of 0 stands for DET_DEFAULT_READ_MS. */
#define DET_INTTIME_STEP_MS 1000
#define DET_CONTROLLER_MS 250
#define DET_DEFAULT_READ_MS 750

/* The bias voltages of the health check. */
#define DET_NUM_VOLTAGES 14
#define DET_VNAME_SIZE 32

/* The library marks its exports; for a host the mark changes nothing. */
#if defined(__GNUC__)
#define DETM_EXPORT __attribute__((visibility("default")))
#else
#define DETM_EXPORT
#endif

#if defined(__cplusplus)
extern "C" {
#endif

/* The type of every attribute method; a host casts the funcPtr of a table
 * slot to it before the call. attValue is the value text (ATT_VALUE_SIZE
 * bytes): read by a set, written by a get. Command task. */
typedef void (*attMethod)(long *istat, char *resp, unsigned long func, char *attName,
                          cmdTblIdx attIdx, char *attValue, unsigned long sysState);

/* ---- Frame and fixed replies (command task) ---------------------------- */

/* Defined by the library, zero at load, never used by it. */
DETM_EXPORT extern FILE *msgHndlr;

/* Load and unload of the library by the host daemon: fixed replies. */
DETM_EXPORT void detInit(long *istat, char *resp, int imDaemon, cmdTblS taddr);
DETM_EXPORT void detUninit(long *istat, char *resp, int imDaemon, cmdTblS taddr);
/* Fixed-reply detector commands: power, reset (through dheUtilIOctl),
 * image shift, shut-down, shutter, simulation and test mode. */
DETM_EXPORT void detPower(long *istat, char *resp, ulong state, ulong sequence);
DETM_EXPORT void detReset(long *istat, char *resp, ulong boards, ulong level);
DETM_EXPORT void detShftImg(long *istat, char *resp, ulong shftX, ulong shftY);
DETM_EXPORT void detShutDown(long *istat, char *resp);
DETM_EXPORT void detShutter(long *istat, char *resp);
DETM_EXPORT void detSimulate(long *istat, char *resp, ulong system, ulong level);
/* Nothing is written through result. */
DETM_EXPORT void detTestMode(long *istat, char *resp, ulong testsToRun, ulong level,
                             ulong *result);

/* ---- Attribute methods (command task) ---------------------------------- */

/* The method tables, DET_MTHD_SLOTS slots each, indexed by an entry's
 * setMthd and getMthd. */
DETM_EXPORT extern const funcPtr setAccess[DET_MTHD_SLOTS];
DETM_EXPORT extern const funcPtr getAccess[DET_MTHD_SLOTS];

/* Range test of a value text against the entry's limits. */
DETM_EXPORT void _chkRange(long *istat, char *resp, char *attName, cmdTblIdx attIdx,
                           char *attValue);
/* Range test of a value read back (not implemented: a trace only). */
DETM_EXPORT void _chkValue(long *istat, char *resp, char *attName, cmdTblIdx attIdx,
                           double fValue);
/* Controller counts to engineering value, and back, by the entry's law. */
DETM_EXPORT void _cnvrtToPAN(long *istat, char *resp, char *attName, cmdTblIdx attIdx,
                             unsigned long dValue, double *fValue);
DETM_EXPORT void _cnvrtToDHE(long *istat, char *resp, char *attName, cmdTblIdx attIdx,
                             double fValue, unsigned long *dValue);

/* The table's methods, each an attMethod. */
DETM_EXPORT void noMethod(long *istat, char *resp, unsigned long func, char *attName,
                          cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void setSimple(long *istat, char *resp, unsigned long func, char *attName,
                           cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void getSimple(long *istat, char *resp, unsigned long func, char *attName,
                           cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void setIntTime(long *istat, char *resp, unsigned long func, char *attName,
                            cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void getIntTime(long *istat, char *resp, unsigned long func, char *attName,
                            cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void setRoiCols(long *istat, char *resp, unsigned long func, char *attName,
                            cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void getRoiCols(long *istat, char *resp, unsigned long func, char *attName,
                            cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void setRoiRows(long *istat, char *resp, unsigned long func, char *attName,
                            cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void getRoiRows(long *istat, char *resp, unsigned long func, char *attName,
                            cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void setImageName(long *istat, char *resp, unsigned long func, char *attName,
                              cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void getImageName(long *istat, char *resp, unsigned long func, char *attName,
                              cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void setVOffset(long *istat, char *resp, unsigned long func, char *attName,
                            cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void getVOffset(long *istat, char *resp, unsigned long func, char *attName,
                            cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void setBiasV(long *istat, char *resp, unsigned long func, char *attName,
                          cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void getBiasV(long *istat, char *resp, unsigned long func, char *attName,
                          cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void setFBias(long *istat, char *resp, unsigned long func, char *attName,
                          cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void getFBias(long *istat, char *resp, unsigned long func, char *attName,
                          cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void wrtToRead(long *istat, char *resp, unsigned long func, char *attName,
                           cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void setString(long *istat, char *resp, unsigned long func, char *attName,
                           cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void getString(long *istat, char *resp, unsigned long func, char *attName,
                           cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void setRdMskWrt(long *istat, char *resp, unsigned long func, char *attName,
                             cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void getRdMskWrt(long *istat, char *resp, unsigned long func, char *attName,
                             cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void setDigAvg(long *istat, char *resp, unsigned long func, char *attName,
                           cmdTblIdx attIdx, char *attValue, unsigned long sysState);
DETM_EXPORT void getDigAvg(long *istat, char *resp, unsigned long func, char *attName,
                           cmdTblIdx attIdx, char *attValue, unsigned long sysState);

/* The steps behind the simple, masked and offset methods: host memory
 * (_pan*) or controller register (_dhe*) side of a set or a get. */
DETM_EXPORT void _panSetSimple(long *istat, char *resp, char *attName, cmdTblIdx attIdx,
                               char *attValue);
DETM_EXPORT void _dheSetSimple(long *istat, char *resp, char *attName, cmdTblIdx attIdx,
                               char *attValue);
DETM_EXPORT void _panGetSimple(long *istat, char *resp, char *attName, cmdTblIdx attIdx,
                               char *attValue);
DETM_EXPORT void _dheGetSimple(long *istat, char *resp, char *attName, cmdTblIdx attIdx,
                               char *attValue);
DETM_EXPORT void _dheSetRdMskWrt(long *istat, char *resp, char *attName, cmdTblIdx attIdx,
                                 char *attValue);
DETM_EXPORT void _dheGetRdMskWrt(long *istat, char *resp, char *attName, cmdTblIdx attIdx,
                                 char *attValue);
DETM_EXPORT void _dheSetVOffset(long *istat, char *resp, char *attName, cmdTblIdx attIdx,
                                char *attValue);

/* ---- Exposure control and detector state (command task) ---------------- */

/* Starts an exposure: checks the sequencer, gives expStartSem and reports
 * whether the capture task took the exposure up. */
DETM_EXPORT void detStartExp(long *istat, char *resp);
/* Checks that the controller's sequencer runs ("mcbSeqEnable"); a step of
 * detStartExp. */
DETM_EXPORT void detSeqSetup(long *istat, char *resp);
/* Arms the trigger: gives expStartSem, in any state. */
DETM_EXPORT void detArmExpTrigger(long *istat, char *resp);
/* Ends the integration early (stopExp) / aborts the exposure (abortExp). */
DETM_EXPORT void detStopExp(long *istat, char *resp);
DETM_EXPORT void detAbortExp(long *istat, char *resp);
/* Pause and resume: this detector has neither (fixed replies). */
DETM_EXPORT void detPauseExp(long *istat, char *resp);
DETM_EXPORT void detResumeExp(long *istat, char *resp);

/* Capture task, before detCapture: reads the exposure's settings into the
 * parameter slot finIdx and publishes the image size. */
DETM_EXPORT void detExpParams(long *istat, char *resp, int finIdx);
/* The image size in pixels of the configured geometry (from detExpParams). */
DETM_EXPORT void detCalcPixels(long *istat, char *resp, long *numPixels, long finIdx);

/* Voltage health: names and nominal values of the bias voltages; the test
 * of a telemetry value against its optimum (0 within 0.1, -1 not); the
 * health check of every voltage (sPtr is not used). */
DETM_EXPORT extern const char vNames[DET_NUM_VOLTAGES][DET_VNAME_SIZE];
DETM_EXPORT extern const double vNom[DET_NUM_VOLTAGES];
DETM_EXPORT int chkVoltage(long *istat, char *resp, double vOptimal, double vTelem);
DETM_EXPORT void detGetState(long *istat, char *resp, void *sPtr);

/* Relays an unsolicited controller message (asyncResponse). */
DETM_EXPORT void detAsyncResp(long *istat, char *resp);

/* ---- Acquisition data path -------------------------------------------- */

/* Capture task, once per exposure: reads the frames into raw buffers, the
 * first into buffer finIdx, queues each on fullRawBufQ and closes the
 * stream with BADBUFINDEX. */
DETM_EXPORT void detCapture(long *istat, char *resp, long finIdx);
/* Processing task, once per exposure, with the first raw index: combines
 * the frames (STARE) or passes each on (SEP) to fullFinBufQ, then queues
 * BADBUFINDEX there. */
DETM_EXPORT void detProcess(long *istat, char *resp, long firstIdx);
/* Saving side, per finished buffer: writes the image of srcIdx in pixel
 * order into a fresh buffer (its index into *destIdxP), copies the slot and
 * attribute blocks along and gives srcIdx back to the empty queue. */
DETM_EXPORT void detDescramble(long *istat, char *resp, long srcIdx, int sPxlSize,
                               long *destIdxP, int dPxlSize);
/* Saving side: the save hook; validates the index. */
DETM_EXPORT void detSpecificSave(long *istat, char *resp, dhsHandle dhsID, double expID,
                                 long index);

/* Pixel kernels (processing task). The dispatchers pick an inner kernel by
 * the source pixel width (2: 16-bit unsigned, else 32-bit); the destination
 * holds 32-bit pixels. spD: dest += src; dmS: dest -= src; smD: dest =
 * src - dest; mDmS: dest = -dest - src; imgMov: copy or widen. */
DETM_EXPORT void spD(long *istat, char *resp, void *srcBuf, int sPxlSize, void *destBuf,
                     int dPxlSize, long numPix);
DETM_EXPORT void dmS(long *istat, char *resp, void *srcBuf, int sPxlSize, void *destBuf,
                     int dPxlSize, long numPix);
DETM_EXPORT void smD(long *istat, char *resp, void *srcBuf, int sPxlSize, void *destBuf,
                     int dPxlSize, long numPix);
DETM_EXPORT void mDmS(long *istat, char *resp, void *srcBuf, int sPxlSize, void *destBuf,
                      int dPxlSize, long numPix);
DETM_EXPORT void imgMov(long *istat, char *resp, void *srcBuf, int sPxlSize, void *destBuf,
                        int dPxlSize, long numPix);
/* The inner kernels, one loop each; pixels are 32-bit whatever the width of
 * long. _movShort copies 16-bit pixels; _promote2Long widens, in place too. */
DETM_EXPORT void _addShort(long *istat, char *resp, unsigned short *src, long *destBuf,
                           long numPix);
DETM_EXPORT void _addLong(long *istat, char *resp, long *src, long *destBuf, long numPix);
DETM_EXPORT void _subShort(long *istat, char *resp, unsigned short *src, long *destBuf,
                           long numPix);
DETM_EXPORT void _subLong(long *istat, char *resp, long *src, long *destBuf, long numPix);
DETM_EXPORT void _dSubShort(long *istat, char *resp, unsigned short *src, long *destBuf,
                            long numPix);
DETM_EXPORT void _dSubLong(long *istat, char *resp, long *src, long *destBuf, long numPix);
DETM_EXPORT void _mDSubShort(long *istat, char *resp, unsigned short *src, long *destBuf,
                             long numPix);
DETM_EXPORT void _mDSubLong(long *istat, char *resp, long *src, long *destBuf, long numPix);
DETM_EXPORT void _movShort(long *istat, char *resp, unsigned short *src, long *destBuf,
                           long numPix);
DETM_EXPORT void _promote2Long(long *istat, char *resp, unsigned short *src, long *destBuf,
                               long numPix);
DETM_EXPORT void _movLong(long *istat, char *resp, long *src, long *destBuf, long numPix);

#if defined(__cplusplus)
}
#endif

#endif /* DETMETHODS_H */
