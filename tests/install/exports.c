/* SPDX-License-Identifier: BSD-3-Clause */
/* Every export of the library, its address taken with the type that the
 * library's interface gives it, against the installed header alone. Built
 * as C99 and as C++17 with every warning an error: a declaration that is
 * missing or differs fails the build. */
#include <detmethods/detmethods.h>

/* The function types, written out here rather than taken from the header. */
typedef void (*initFn)(long *, char *, int, cmdTblS);
typedef void (*twoUlongFn)(long *, char *, ulong, ulong);
typedef void (*plainFn)(long *, char *);
typedef void (*testModeFn)(long *, char *, ulong, ulong, ulong *);
/* The seven parameters are spelled out so that the header's own attMethod cannot vouch for itself;
   the unsigned long pair sits in third and last place, around the text and index arguments. */
typedef void (*methodFn)(long *, char *, unsigned long, char *, cmdTblIdx, char *, unsigned long);
/* The methodFn list without its two unsigned long arguments, the same shape as attStep in the
   method fixture. */
typedef void (*stepFn)(long *, char *, char *, cmdTblIdx, char *);
typedef void (*chkValueFn)(long *, char *, char *, cmdTblIdx, double);
typedef void (*toPanFn)(long *, char *, char *, cmdTblIdx, unsigned long, double *);
typedef void (*toDheFn)(long *, char *, char *, cmdTblIdx, double, unsigned long *);
typedef void (*expParamsFn)(long *, char *, int);
typedef void (*calcPixelsFn)(long *, char *, long *, long);
typedef int (*chkVoltageFn)(long *, char *, double, double);
typedef void (*getStateFn)(long *, char *, void *);
typedef void (*indexFn)(long *, char *, long);
/* int and long are distinct types even where they have the same width, so exchanging one for the
   other in the interface is still a mismatch here. */
typedef void (*descrambleFn)(long *, char *, long, int, long *, int);
typedef void (*saveFn)(long *, char *, dhsHandle, double, long);
typedef void (*dispatchFn)(long *, char *, void *, int, void *, int, long);
typedef void (*shortFn)(long *, char *, unsigned short *, long *, long);
typedef void (*longFn)(long *, char *, long *, long *, long);

/* Functions of one signature share an array, and nothing reads these arrays by index, so a new
   export may go anywhere in the array of its type. Keep the initialisers free of casts: a cast
   would hide the very mismatch the build is meant to report. */
static const initFn inits[] = {detInit, detUninit};
static const twoUlongFn twoUlongs[] = {detPower, detReset, detShftImg, detSimulate};
static const plainFn plains[] = {detShutDown,  detShutter,  detStartExp,  detSeqSetup,
                                 detArmExpTrigger, detStopExp, detAbortExp, detPauseExp,
                                 detResumeExp, detAsyncResp};
static const testModeFn testMode = detTestMode;
static const methodFn methods[] = {
    noMethod,     setSimple,    getSimple,  setIntTime,  getIntTime, setRoiCols,  getRoiCols,
    setRoiRows,   getRoiRows,   setImageName, getImageName, setVOffset, getVOffset, setBiasV,
    getBiasV,     setFBias,     getFBias,   wrtToRead,   setString,  getString,   setRdMskWrt,
    getRdMskWrt,  setDigAvg,    getDigAvg};
/* setSimple already stands in methods under the handwritten type; storing it again as attMethod
   ties the header's typedef to that same signature. */
static const attMethod asAttMethod = setSimple;
static const stepFn steps[] = {_chkRange,       _panSetSimple,   _dheSetSimple, _panGetSimple,
                               _dheGetSimple,   _dheSetRdMskWrt, _dheGetRdMskWrt,
                               _dheSetVOffset};
static const chkValueFn chkValue = _chkValue;
static const toPanFn toPan = _cnvrtToPAN;
static const toDheFn toDhe = _cnvrtToDHE;
static const expParamsFn expParams = detExpParams;
static const calcPixelsFn calcPixels = detCalcPixels;
static const chkVoltageFn chkVolt = chkVoltage;
static const getStateFn getState = detGetState;
static const indexFn indexed[] = {detCapture, detProcess};
static const descrambleFn descramble = detDescramble;
static const saveFn save = detSpecificSave;
static const dispatchFn dispatchers[] = {spD, dmS, smD, mDmS, imgMov};
static const shortFn shorts[] = {_addShort, _subShort, _dSubShort, _mDSubShort, _movShort,
                                 _promote2Long};
static const longFn longs[] = {_addLong, _subLong, _dSubLong, _mDSubLong, _movLong};

/* The data exports. */
static const funcPtr (*const setTable)[14] = &setAccess;
/* The address of the whole array keeps its length in the type, so a table declared with 13 or 15
   entries does not match. A plain pointer to the first element would accept any length. */
static const funcPtr (*const getTable)[14] = &getAccess;
static const char (*const names)[14][32] = &vNames;
static const double (*const nominal)[14] = &vNom;
/* Only the pointer kept here is const; the FILE * it leads to is not, so msgHndlr must stay
   declared as a variable that can be assigned. */
static FILE **const handler = &msgHndlr;

/* The named codes, states and slots, as the interface numbers them. */
ZOLT_STATIC_ASSERT(DET_GET == 0 && DET_SET == 1 && DET_CHK_ACCESS == 2 && DET_CHK_RANGE == 3 &&
                       DET_OVRDSET == 15, "access codes");
/* PAN_ERROR is tied to the count rather than to a number: states may be added before it, but one
   added after it fails the build. */
ZOLT_STATIC_ASSERT(PAN_IDLE == 0 && PAN_DATAXFR_LOCK == 3 && PAN_LASTXFR_LOCK == 4 &&
                       PAN_ERROR == DET_NUM_STATES - 1, "states");
/* The slot count must agree with the literal 14 in the table types above. */
ZOLT_STATIC_ASSERT(DET_MTHD_SIMPLE == 1 && DET_MTHD_IMAGENAME == 5 && DET_MTHD_RDMSKWRT == 11 &&
                       DET_MTHD_DIGAVG == 12 && DET_MTHD_SLOTS == 14, "slots");

/* Too many names is a compile error, but too few would leave null pointers at the end, so the list
   and DET_NUM_STATES have to change together. */
static const char *const stateNames[DET_NUM_STATES] = DET_STATE_NAMES;
/* Five entries, while DET_OVRDSET is 15, so an access code cannot be used as an index here without
   mapping that one first. */
static const char *const accessNames[5] = DET_ACCESS_NAMES;

/* Uses every address, so that none is unused. */
int main(void) {
    /* The entries are addresses of the objects above, not of the functions in them, because ISO C
       defines no conversion from a function pointer to void *. */
    const void *all[] = {(const void *)&inits,      (const void *)&twoUlongs,
                         (const void *)&plains,     (const void *)&testMode,
                         (const void *)&methods,    (const void *)&asAttMethod,
                         (const void *)&steps,      (const void *)&chkValue,
                         (const void *)&toPan,      (const void *)&toDhe,
                         (const void *)&expParams,  (const void *)&calcPixels,
                         (const void *)&chkVolt,    (const void *)&getState,
                         (const void *)&indexed,    (const void *)&descramble,
                         (const void *)&save,       (const void *)&dispatchers,
                         (const void *)&shorts,     (const void *)&longs,
                         (const void *)&setTable,   (const void *)&getTable,
                         (const void *)&names,      (const void *)&nominal,
                         (const void *)&handler,    (const void *)stateNames,
                         (const void *)accessNames};
    /* Unsigned, since comparing a signed index with the sizeof quotient can draw a sign-compare
       warning, which this build treats as an error. */
    unsigned i;
    int nulls = 0;
    /* Each comparison adds 0 or 1 over the 27 entries. */
    for (i = 0; i < sizeof all / sizeof all[0]; ++i) nulls += all[i] == NULL;
    /* The address of an object is never null, so a program that builds, links and loads exits with
       0. */
    return nulls;
}
