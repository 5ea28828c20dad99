/* SPDX-License-Identifier: BSD-3-Clause */
/* host.c - a minimal host for the detector methods library.
 *
 * It defines every host service and global that the library imports, here
 * in the executable, runs one STARE exposure of two frames (a reset frame
 * and a signal frame: a correlated double sample) through detCapture,
 * detProcess and detDescramble on frames it makes itself, checks the
 * descrambled image pixel by pixel and exits 0 when it is right.
 *
 * The three calls run one after the other on one thread, which the buffer
 * pool allows: the pool holds enough buffers for the whole exposure, so no
 * semaphore is ever taken at zero. A real host runs them on its capture,
 * processing and saving tasks at the same time, and its semUtilTake blocks;
 * here a take at zero fails instead of hanging. */
/* clock_gettime and gmtime_r: POSIX, beside strict C99. */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <detmethods/detmethods.h>

/* ---- The frame ----------------------------------------------------------
 * The controller's read-out order of this detector (the host contract,
 * sections 11 and 12): rows of 4224 values, each row 33 steps of 128 (the
 * reference columns, then 32 steps of image columns); the first 64 values
 * of a step come from ARRAY1's 64 outputs, the next 64 from ARRAY2's. Raw
 * row y becomes row y of ARRAY1 (output row y) and row y of ARRAY2 (output
 * row y + ROWS), each of 2112 columns: 2048 image columns (column 32k + j - 1
 * from output k at step j) and the 64 reference columns. */
#define ROWS 2
#define ROW_VALUES 4224
#define OUT_COLS 2112
#define PIXELS (ROWS * ROW_VALUES)
#define NBUF 4

/* The read-out position of output pixel (row, col). */
static long rawIndex(long row, long col) {
    long y = row % ROWS, h = row / ROWS;
    if (col >= 2048) return y * ROW_VALUES + h * 64 + (col - 2048);
    return y * ROW_VALUES + 128 * (1 + col % 32) + h * 64 + col / 32;
}

/* The scene: what the detector saw, in pixel order. */
static unsigned short scene(long row, long col) { return (unsigned short)(100 + 7 * row + col); }
static const unsigned short kBias = 1000; /* the reset frame's level */

/* ---- Globals the library imports --------------------------------------- */
static shMem panRecord;
static cmdSMemE cfgRecord; /* no entries: this host defines its attributes below */
static long pool[NBUF][PIXELS]; /* 4 bytes a pixel: finished pixels are 32-bit */

shMem *_panMemP = &panRecord;
cmdSMemE *cmdCfgMemP = &cfgRecord;
int dlibDebug = -1; /* no debug traces: even those of level 0 need 0 or more */
char __simStr[10] = "";
dheHandle dheId = 1;
long *memBuffers[MAX_BUFFERS];
avBlock_t *avFinBufS[MAX_BUFFERS];
avBlock_t *avFinBufE[MAX_BUFFERS];
int expStartSem = 0, expTrigGoSem = 1, emptyBufferSem = 2, fullRawBufSem = 3, fullFinBufSem = 4;

/* ---- Semaphores and queues ---------------------------------------------- */
static long semCount[5];

static int failed(long *istat, char *resp, const char *why) {
    *istat = -1;
    if (resp != NULL) snprintf(resp, RESP_SIZE, "%s", why);
    return 1;
}

void semUtilTake(long *istat, char *resp, int sem) {
    if (*istat < 0) return;
    if (sem < 0 || sem > 4 || semCount[sem] == 0) {
        failed(istat, resp, "semUtilTake: would block (single-threaded host)");
        return;
    }
    --semCount[sem];
}

void semUtilGive(long *istat, char *resp, int sem) {
    if (*istat < 0) return;
    if (sem < 0 || sem > 4) {
        failed(istat, resp, "semUtilGive: no such semaphore");
        return;
    }
    ++semCount[sem];
}

/* First in, first out, QUEUE_PLACES places. */
void queUtilQueueAdd(long *istat, char *resp, queue *q, long index) {
    if (*istat < 0) return;
    if (q->count == QUEUE_PLACES) {
        failed(istat, resp, "queUtilQueueAdd: queue full");
        return;
    }
    q->dataSpace[q->tail] = index;
    q->tail = (q->tail + 1) % QUEUE_PLACES;
    ++q->count;
}

void queUtilQueueRemove(long *istat, char *resp, queue *q, long *index) {
    if (*istat < 0) return;
    if (q->count == 0) {
        failed(istat, resp, "queUtilQueueRemove: queue empty");
        return;
    }
    *index = q->dataSpace[q->head];
    q->head = (q->head + 1) % QUEUE_PLACES;
    --q->count;
}

/* ---- Attributes ----------------------------------------------------------
 * The attributes this exposure needs: the image width the descrambler
 * checks and the two time stamps the capture loop publishes. */
static struct {
    const char *name;
    double value;
} attrs[] = {{"imageCols", ROW_VALUES}, {"expStrtTime", 0}, {"expEndTime", 0}};

static double *attr(const char *name) {
    size_t i;
    for (i = 0; i < sizeof attrs / sizeof attrs[0]; ++i)
        if (strcmp(attrs[i].name, name) == 0) return &attrs[i].value;
    return NULL;
}

void rdAttribute(long *istat, char *resp, const char *name, double *value) {
    double *a;
    if (*istat < 0) return;
    a = attr(name);
    if (a == NULL) {
        failed(istat, resp, "rdAttribute: no such attribute");
        return;
    }
    *value = *a;
}

void setAttribute(long *istat, char *resp, const char *name, double *value) {
    double *a;
    if (*istat < 0) return;
    a = attr(name);
    if (a == NULL) {
        failed(istat, resp, "setAttribute: no such attribute");
        return;
    }
    *a = *value;
}

void rdAttribAddr(long *istat, char *resp, const char *name, ulong *addr) {
    (void)name;
    (void)addr;
    if (*istat >= 0) failed(istat, resp, "rdAttribAddr: no register attributes");
}

cmdTblIdx cmdFindNameByIndex(long *istat, char *resp, cmdTblP *node, cvEntryP *entry,
                             const char *name, int byName) {
    (void)node;
    (void)entry;
    (void)name;
    (void)byName;
    if (*istat >= 0) failed(istat, resp, "cmdFindNameByIndex: no configuration entries");
    return -1;
}

/* ---- The controller ------------------------------------------------------
 * Frame 1 is the reset level, frame 2 the reset level and the scene; both
 * 16-bit, in read-out order. */
static int framesRead;

void dheUtilGetData(long *istat, char *resp, dheHandle dhe, void *buf, long *pixels,
                    long pxlSize, long delay, long timeout) {
    unsigned short *p = (unsigned short *)buf;
    long row, col;
    (void)dhe;
    (void)delay;
    (void)timeout;
    if (*istat < 0) return;
    if (pxlSize != 2 || *pixels != PIXELS) {
        failed(istat, resp, "dheUtilGetData: not this detector's frame");
        return;
    }
    ++framesRead;
    for (row = 0; row < 2 * ROWS; ++row)
        for (col = 0; col < OUT_COLS; ++col)
            p[rawIndex(row, col)] =
                (unsigned short)(kBias + (framesRead == 2 ? scene(row, col) : 0));
}

void readValue(long *istat, char *resp, dheHandle dhe, ulong addr, ulong *counts) {
    (void)dhe;
    (void)addr;
    (void)counts;
    if (*istat >= 0) failed(istat, resp, "readValue: no registers");
}
void writeValue(long *istat, char *resp, dheHandle dhe, ulong addr, ulong counts) {
    (void)dhe;
    (void)addr;
    (void)counts;
    if (*istat >= 0) failed(istat, resp, "writeValue: no registers");
}
void dheUtilIOctl(long *istat, char *resp, dheHandle dhe, ulong code) {
    (void)dhe;
    (void)code;
    if (*istat >= 0) failed(istat, resp, "dheUtilIOctl: not supported");
}
void abortExp(long *istat, char *resp, dheHandle dhe, ulong *panState, ulong addr, ulong value) {
    (void)dhe;
    (void)panState;
    (void)addr;
    (void)value;
    if (*istat >= 0) failed(istat, resp, "abortExp: not supported");
}
void stopExp(long *istat, char *resp, dheHandle dhe, ulong *panState, ulong addr, long msec) {
    (void)dhe;
    (void)panState;
    (void)addr;
    (void)msec;
    if (*istat >= 0) failed(istat, resp, "stopExp: not supported");
}
void asyncResponse(long *istat, char *resp, dheHandle dhe, ulong vector) {
    (void)dhe;
    (void)vector;
    if (*istat >= 0) failed(istat, resp, "asyncResponse: not supported");
}

/* ---- Time and reports ------------------------------------------------------ */
double msd(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

char *pTime(char *buf) {
    time_t now = time(NULL);
    struct tm t;
    strftime(buf, PTIME_SIZE, "%Y-%m-%dT%H:%M:%S", gmtime_r(&now, &t));
    return buf;
}

void zoltReport(int level, const char *text) {
    (void)level;
    fprintf(stderr, "report: %s", text);
}

/* ---- The exposure -------------------------------------------------------- */
static int check(const char *step, long st, const char *resp) {
    if (st >= 0) return 0;
    fprintf(stderr, "minimal-host: %s failed (%ld): %s\n", step, st, resp);
    return 1;
}

int main(void) {
    char resp[RESP_SIZE] = "";
    long st = 0, finIdx = -1, first = -1, done = -1, dest = -1, eod = 0, i, row, col;
    expParams_t *ep;
    const long *img;

    /* The pool: every buffer on the empty queue. */
    _panMemP->panState = PAN_IDLE;
    _panMemP->buffSize = (long)sizeof pool[0];
    for (i = 0; i < NBUF; ++i) {
        memBuffers[i] = pool[i];
        queUtilQueueAdd(&st, resp, &_panMemP->emptyBufferQ, i);
        semUtilGive(&st, resp, emptyBufferSem);
    }

    /* Capture task: an empty buffer and its parameter slot, filled as
     * detExpParams would from the attributes, then the capture. */
    semUtilTake(&st, resp, emptyBufferSem);
    queUtilQueueRemove(&st, resp, &_panMemP->emptyBufferQ, &finIdx);
    if (check("taking the first buffer", st, resp)) return 1;
    ep = &_panMemP->expParams[finIdx];
    memset(ep, 0, sizeof *ep);
    ep->expID = 1.0;
    ep->procMode = PROC_STARE;
    ep->coAdds = 1;
    ep->fSamples = 1;
    ep->frmsPerRdOut = 2;
    ep->totFrames = 2;
    ep->rdOutTime = 10;
    ep->pxlsPerFrame = PIXELS;
    ep->rawPxlSize = 2;
    ep->finPxlSize = 4;
    detCapture(&st, resp, finIdx);
    if (check("detCapture", st, resp)) return 1;

    /* Processing task: the first raw index, then the processing loop. */
    semUtilTake(&st, resp, fullRawBufSem);
    queUtilQueueRemove(&st, resp, &_panMemP->fullRawBufQ, &first);
    if (check("taking the first raw buffer", st, resp)) return 1;
    detProcess(&st, resp, first);
    if (check("detProcess", st, resp)) return 1;

    /* Saving side: the finished buffer, descrambled, then End-Of-Data. */
    semUtilTake(&st, resp, fullFinBufSem);
    queUtilQueueRemove(&st, resp, &_panMemP->fullFinBufQ, &done);
    if (check("taking the finished buffer", st, resp)) return 1;
    detDescramble(&st, resp, done, 4, &dest, 4);
    if (check("detDescramble", st, resp)) return 1;
    semUtilTake(&st, resp, fullFinBufSem);
    queUtilQueueRemove(&st, resp, &_panMemP->fullFinBufQ, &eod);
    if (check("taking the end of data", st, resp)) return 1;
    if (eod != BADBUFINDEX || _panMemP->panState != PAN_EXP_COMPLETE) {
        fprintf(stderr, "minimal-host: stream end %ld, state %lu\n", eod,
                (unsigned long)_panMemP->panState);
        return 1;
    }

    /* The signal frame less the reset frame is the scene, in pixel order;
     * finished pixels are 32-bit whatever the width of long. */
    img = memBuffers[dest];
    for (row = 0; row < 2 * ROWS; ++row)
        for (col = 0; col < OUT_COLS; ++col) {
            int32_t v;
            memcpy(&v, (const char *)img + 4 * (row * OUT_COLS + col), sizeof v);
            if (v != scene(row, col)) {
                fprintf(stderr, "minimal-host: pixel (%ld, %ld) is %d, not %d\n", row, col, (int)v,
                        scene(row, col));
                return 1;
            }
        }
    printf("minimal-host: one STARE exposure, %d frames, %dx%d image descrambled and right "
           "(%.3f s)\n",
           framesRead, OUT_COLS, 2 * ROWS, *attr("expEndTime") - *attr("expStrtTime"));
    return 0;
}
