/* SPDX-License-Identifier: BSD-3-Clause */
/* panStructures.h - the acquisition node's shared record (shMem) and the
 * records inside it, as the host daemon declares them. */
#ifndef PANSTRUCTURES_H
#define PANSTRUCTURES_H

#include <stddef.h>
#include <sys/types.h>
#include <time.h>
#include "zoltStd.h"
#include "cmdCfgUtil.h"

/* One buffer index selects the matching element in each array of this size: expIDs, entryCnt and
   expParams below, and memBuffers, avFinBufS and avFinBufE in panMemory.h. Valid indices are 0 to
   63, so BADBUFINDEX can't collide with a real buffer. */
#define MAX_BUFFERS 64
/* Far larger than MAX_BUFFERS: with all 64 indices in one queue, 960 places remain for end-of-data
   marks, which take a place like any index. */
#define QUEUE_PLACES 1024
#define MAX_GUI_ATTS 1024
#define MAX_DHE_SLOTS 9
#define MAX_EXT_VARS 128

/* End-Of-Data index: closes each exposure's stream of buffer indices. */
#define BADBUFINDEX (-1L)

/* System states (panState, sysState). */
#define PAN_IDLE 0
#define PAN_EXP_ACTIVE 1
#define PAN_EXP_PAUSED 2
#define PAN_DATAXFR_LOCK 3
#define PAN_LASTXFR_LOCK 4
#define PAN_ABORTING 5
#define PAN_STOPPING 6
#define PAN_EXP_COMPLETE 7
/* The values run from 0 without gaps because DET_STATE_NAMES in detmethods.h lists its texts in
   this order. A new state needs a text at the same position and a higher DET_NUM_STATES, now 8 + 1
   = 9. */
#define PAN_ERROR 8

/* The two handle types have the same width on the 32-bit host but differ where long has 8 bytes,
   so keep them apart even though the compiler converts between them silently. */
typedef int dheHandle;
typedef long dhsHandle;

/* A ring of buffer indices (the host's struct deQueue). */
typedef struct deQueue {
    /* Elements are signed, since BADBUFINDEX (-1) travels through the same ring as the buffer
       indices. */
    long dataSpace[QUEUE_PLACES];
    int head;
    int tail;
    int count;
    int aSem;
} queue;

typedef struct {
    int index;
    ulong mask;
    char name[64];
} guiAtt_t;

typedef struct geomDesc {
    char arrName[128];
    int mosaicRows;
    int mosaicCols;
    int pxlRows;
    int pxlCols;
    int outputChnls;
    int refChnls;
    int bpRawPixel;
    int bpFinPixel;
    int rowStart[16][16];
    int colStart[16][16];
    int rowDir[16][16];
    int colDir[16][16];
} geomDesc_t;

typedef struct slotDesc {
    long bdType;
    long serNum;
} slotDesc_t;

typedef struct {
    int numSlots;
    slotDesc_t slot[MAX_DHE_SLOTS];
} dheDesc_t;

typedef struct expParams {
    int empty;
    /* On i386 a double in a record needs only 4-byte alignment, so this field follows the int
       directly at offset 4. An ABI with 8-byte alignment would put it at 8 and shift the rest. */
    double expID;
    float intTimeSec;
    long actualIntTime;
    double expStart;
    double expEnd;
    long expMode;
    long expVector;
    long procMode;
    long capMode;
    long coAdds;
    long fSamples;
    long digAvgs;
    long rdOutTime;
    long loopDelay;
    long frmsPerRdOut;
    long totFrames;
    long pxlsPerFrame;
    long actvRows;
    long actvCols;
    long xSize;
    long ySize;
    long rawPxlSize;
    long finPxlSize;
    long refColPre;
    long refColPost;
    long refRowsPost;
    long xBins;
    long yBins;
    long numOutputs;
    long outputCfg;
    long abortVal;
    /* Kept last, so a change of MAX_EXT_VARS moves no other field of this record. It still resizes
       every element of shMem.expParams: one more long adds 4 bytes here and 64 * 4 = 256 bytes to
       shMem on i386. */
    long extVars[MAX_EXT_VARS];
} expParams_t;

typedef expParams_t *expParams_p;

/* Field order is part of the contract with the host: inserting, removing or resizing a field
   shifts everything behind it. Code built against another layout would then read the wrong fields. */
typedef struct {
    int memInitialized;
    ulong unit;
    ulong panState;
    ulong dheState;
    ulong shutterAddr;
    ulong shutterState;
    ulong detCanPause;
    ulong uCodeLoaded;
    long buffSize;
    int numRBufs;
    int numFBufs;
    guiAtt_t guiDesc[MAX_GUI_ATTS];
    geomDesc_t arrDesc;
    dheDesc_t dheDesc;
    /* The queues carry indices only; the pixels stay in memBuffers while a buffer passes from one
       task to the next. */
    queue emptyBufferQ;
    queue readyFinBufQ;
    queue fullRawBufQ;
    queue fullFinBufQ;
    queue fullAvBlockQ;
    int shtDwnDaemon;
    int shtDwnCapture;
    int shtDwnTrigger;
    long capMode;
    long expMode;
    long expVector;
    int tSize;
    int trigDelay;
    /* The pinned layout needs a 4-byte time_t. An 8-byte one would leave this offset intact but
       move simState from 98808 to 98812 and fail its assertion. */
    time_t firstDataFrame;
    int shtDwnProcAlg;
    long prcMode;
    /* funcPtr declares no parameters, so an entry that takes arguments must be cast back to its
       real type before it is called. */
    funcPtr panMthds[8];
    int shtDwnSaver;
    long *arrAddr[16];
    int simState;
    double expID;
    double expIDs[MAX_BUFFERS];
    int entryCnt[MAX_BUFFERS];
    expParams_t expParams[MAX_BUFFERS];
    int connected;
    int cardIDSlot[8];
    int daeCapPipe;
    int mcbControl;
} shMem;

#if defined(__i386__)
/* Layout pinned for the 32-bit host. */
ZOLT_STATIC_ASSERT(sizeof(queue) == 4112, "queue");
ZOLT_STATIC_ASSERT(sizeof(guiAtt_t) == 72, "guiAtt_t");
ZOLT_STATIC_ASSERT(offsetof(geomDesc_t, bpRawPixel) == 152, "geomDesc_t.bpRawPixel");
ZOLT_STATIC_ASSERT(offsetof(geomDesc_t, bpFinPixel) == 156, "geomDesc_t.bpFinPixel");
/* 128 bytes of name and eight ints make 160; the four 16 by 16 int tables add 4 * 1024, giving
   4256. */
ZOLT_STATIC_ASSERT(sizeof(geomDesc_t) == 4256, "geomDesc_t");
ZOLT_STATIC_ASSERT(sizeof(slotDesc_t) == 8, "slotDesc_t");
ZOLT_STATIC_ASSERT(sizeof(dheDesc_t) == 76, "dheDesc_t");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, expID) == 4, "expParams_t.expID");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, intTimeSec) == 12, "expParams_t.intTimeSec");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, expStart) == 20, "expParams_t.expStart");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, expEnd) == 28, "expParams_t.expEnd");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, expMode) == 36, "expParams_t.expMode");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, procMode) == 44, "expParams_t.procMode");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, capMode) == 48, "expParams_t.capMode");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, coAdds) == 52, "expParams_t.coAdds");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, fSamples) == 56, "expParams_t.fSamples");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, digAvgs) == 60, "expParams_t.digAvgs");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, rdOutTime) == 64, "expParams_t.rdOutTime");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, loopDelay) == 68, "expParams_t.loopDelay");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, frmsPerRdOut) == 72, "expParams_t.frmsPerRdOut");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, totFrames) == 76, "expParams_t.totFrames");
/* The assertions cover selected fields only. actvRows and actvCols, at 84 and 88, have none, so
   exchanging those two would still compile. */
ZOLT_STATIC_ASSERT(offsetof(expParams_t, pxlsPerFrame) == 80, "expParams_t.pxlsPerFrame");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, xSize) == 92, "expParams_t.xSize");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, ySize) == 96, "expParams_t.ySize");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, rawPxlSize) == 100, "expParams_t.rawPxlSize");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, finPxlSize) == 104, "expParams_t.finPxlSize");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, refColPre) == 108, "expParams_t.refColPre");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, refColPost) == 112, "expParams_t.refColPost");
ZOLT_STATIC_ASSERT(offsetof(expParams_t, extVars) == 140, "expParams_t.extVars");
/* extVars starts at 140 and takes 128 * 4 = 512 bytes, which gives 652. */
ZOLT_STATIC_ASSERT(sizeof(expParams_t) == 652, "expParams_t");
ZOLT_STATIC_ASSERT(offsetof(shMem, panState) == 8, "shMem.panState");
ZOLT_STATIC_ASSERT(offsetof(shMem, shutterAddr) == 16, "shMem.shutterAddr");
ZOLT_STATIC_ASSERT(offsetof(shMem, shutterState) == 20, "shMem.shutterState");
ZOLT_STATIC_ASSERT(offsetof(shMem, guiDesc) == 44, "shMem.guiDesc");
/* guiDesc starts at 44 and takes 1024 * 72 = 73728 bytes, hence 73772. A change to MAX_GUI_ATTS or
   guiAtt_t therefore shows up here and in the later offsets. */
ZOLT_STATIC_ASSERT(offsetof(shMem, arrDesc) == 73772, "shMem.arrDesc");
ZOLT_STATIC_ASSERT(offsetof(shMem, dheDesc) == 78028, "shMem.dheDesc");
ZOLT_STATIC_ASSERT(offsetof(shMem, emptyBufferQ) == 78104, "shMem.emptyBufferQ");
/* Two queues of 4112 bytes lie between: 78104 + 8224 = 86328. */
ZOLT_STATIC_ASSERT(offsetof(shMem, fullRawBufQ) == 86328, "shMem.fullRawBufQ");
ZOLT_STATIC_ASSERT(offsetof(shMem, fullFinBufQ) == 90440, "shMem.fullFinBufQ");
ZOLT_STATIC_ASSERT(offsetof(shMem, capMode) == 98676, "shMem.capMode");
ZOLT_STATIC_ASSERT(offsetof(shMem, expMode) == 98680, "shMem.expMode");
ZOLT_STATIC_ASSERT(offsetof(shMem, expVector) == 98684, "shMem.expVector");
ZOLT_STATIC_ASSERT(offsetof(shMem, firstDataFrame) == 98696, "shMem.firstDataFrame");
ZOLT_STATIC_ASSERT(offsetof(shMem, simState) == 98808, "shMem.simState");
ZOLT_STATIC_ASSERT(offsetof(shMem, expID) == 98812, "shMem.expID");
ZOLT_STATIC_ASSERT(offsetof(shMem, expParams) == 99588, "shMem.expParams");
/* expParams ends at 99588 + 64 * 652 = 141316; connected, the eight card slots and daeCapPipe take
   40 more bytes. */
ZOLT_STATIC_ASSERT(offsetof(shMem, mcbControl) == 141356, "shMem.mcbControl");
ZOLT_STATIC_ASSERT(sizeof(shMem) == 141360, "shMem");
#endif

#endif /* PANSTRUCTURES_H */
