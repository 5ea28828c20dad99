/* SPDX-License-Identifier: BSD-3-Clause */
/* cmdCfgUtil.h - the host's configuration record (commands and attributes)
 * and the services that read and set attributes by name. */
#ifndef CMDCFGUTIL_H
#define CMDCFGUTIL_H

#include <stddef.h>
#include <sys/types.h>
#include "zoltStd.h"

#define CMD_MAX_ENTRIES 6000
#define CMD_NAME_SIZE 320
#define CMD_HELP_SIZE 320
#define CV_DHENAME_SIZE 128
#define CV_UNITS_SIZE 128
#define CV_SVALUE_SIZE 1024

/* Capacity of the value text (attValue) that the host hands to an attribute
 * method: 1023 characters and the terminator. Methods never write past it. */
#define ATT_VALUE_SIZE 1024

typedef int cmdTblIdx;
typedef void (*funcPtr)(void);

/* An 8-byte value holder; the attribute's type letter selects the view. */
typedef struct {
    union {
        unsigned char uc[4];
        char c[4];
        unsigned short us[2];
        short s[2];
        unsigned int ui;
        int i;
        ulong ul;
        long l;
        float f;
        double d;
    } data;
} hData_t;

typedef struct cvEntry {
    char dheName[CV_DHENAME_SIZE];
    ulong addr;
    ulong dCount;
    uint setMthd;
    uint getMthd;
    char panType;
    char dheSize;
    float coef1;
    float coef2;
    uint funcID;
    hData_t min;
    hData_t max;
    char units[CV_UNITS_SIZE];
    hData_t pValue;
    hData_t dValue;
    char sValue[CV_SVALUE_SIZE];
} cvEntryE;

typedef cvEntryE *cvEntryP;

typedef struct cmdTblNode {
    char name[CMD_NAME_SIZE];
    char help[CMD_HELP_SIZE];
    uint attribCReg;
    funcPtr cmdPtr;
    cvEntryP cvEntry;
    struct cmdTblNode *prev;
    struct cmdTblNode *next;
} cmdTblE;

typedef cmdTblE *cmdTblP;
typedef cmdTblP *cmdTblS;

typedef struct {
    long simulation;
    long processes;
    ulong version;
    cmdTblP cmdList_ZID;
    cmdTblP cmdList_ATT;
    int nxtCmd;
    int nxtEntry;
    cmdTblE cmdSpace[CMD_MAX_ENTRIES];
    cvEntryE entries[CMD_MAX_ENTRIES];
} cmdSMemE;

/* One attribute/value/comment block, one per configuration entry per buffer. */
typedef struct avBlock_str {
    char avName[32];
    char avValue[32];
    char avComment[64];
} avBlock_t;

/* Per-attribute control bits of cmdTblNode.attribCReg. */
#define ATT_CREG_EXPOK_A 0x04u /* a SET may pass the exposure lock */
#define ATT_CREG_HEXFIRST 0x08u /* reads print the hexadecimal count first */
#define ATT_CREG_EXPOK_B 0x20u /* a SET may pass the exposure lock */

#if defined(__i386__)
/* Layout pinned for the 32-bit host: doubles inside records sit on 4-byte
 * boundaries. */
ZOLT_STATIC_ASSERT(sizeof(hData_t) == 8, "hData_t");
ZOLT_STATIC_ASSERT(offsetof(cvEntryE, addr) == 128, "cvEntryE.addr");
ZOLT_STATIC_ASSERT(offsetof(cvEntryE, setMthd) == 136, "cvEntryE.setMthd");
ZOLT_STATIC_ASSERT(offsetof(cvEntryE, getMthd) == 140, "cvEntryE.getMthd");
ZOLT_STATIC_ASSERT(offsetof(cvEntryE, panType) == 144, "cvEntryE.panType");
ZOLT_STATIC_ASSERT(offsetof(cvEntryE, dheSize) == 145, "cvEntryE.dheSize");
ZOLT_STATIC_ASSERT(offsetof(cvEntryE, coef1) == 148, "cvEntryE.coef1");
ZOLT_STATIC_ASSERT(offsetof(cvEntryE, coef2) == 152, "cvEntryE.coef2");
ZOLT_STATIC_ASSERT(offsetof(cvEntryE, funcID) == 156, "cvEntryE.funcID");
ZOLT_STATIC_ASSERT(offsetof(cvEntryE, min) == 160, "cvEntryE.min");
ZOLT_STATIC_ASSERT(offsetof(cvEntryE, max) == 168, "cvEntryE.max");
ZOLT_STATIC_ASSERT(offsetof(cvEntryE, units) == 176, "cvEntryE.units");
ZOLT_STATIC_ASSERT(offsetof(cvEntryE, pValue) == 304, "cvEntryE.pValue");
ZOLT_STATIC_ASSERT(offsetof(cvEntryE, dValue) == 312, "cvEntryE.dValue");
ZOLT_STATIC_ASSERT(offsetof(cvEntryE, sValue) == 320, "cvEntryE.sValue");
ZOLT_STATIC_ASSERT(sizeof(cvEntryE) == 1344, "cvEntryE");
ZOLT_STATIC_ASSERT(offsetof(cmdTblE, attribCReg) == 640, "cmdTblE.attribCReg");
ZOLT_STATIC_ASSERT(offsetof(cmdTblE, cvEntry) == 648, "cmdTblE.cvEntry");
ZOLT_STATIC_ASSERT(sizeof(cmdTblE) == 660, "cmdTblE");
ZOLT_STATIC_ASSERT(offsetof(cmdSMemE, nxtCmd) == 20, "cmdSMemE.nxtCmd");
ZOLT_STATIC_ASSERT(offsetof(cmdSMemE, cmdSpace) == 28, "cmdSMemE.cmdSpace");
ZOLT_STATIC_ASSERT(offsetof(cmdSMemE, entries) == 28 + 660 * 6000, "cmdSMemE.entries");
ZOLT_STATIC_ASSERT(sizeof(cmdSMemE) == 28 + 660 * 6000 + 1344 * 6000, "cmdSMemE");
ZOLT_STATIC_ASSERT(sizeof(avBlock_t) == 128, "avBlock_t");
#endif

#if defined(__cplusplus)
extern "C" {
#endif

extern cmdSMemE *cmdCfgMemP;

/* Attribute services: each takes the status word and a response buffer
 * first, does nothing on a negative status and leaves a negative status and
 * a reply text on failure. */
void rdAttribute(long *istat, char *resp, const char *name, double *value);
void setAttribute(long *istat, char *resp, const char *name, double *value);
void rdAttribAddr(long *istat, char *resp, const char *name, ulong *addr);
/* Finds an attribute by name: *node and *entry are set (the caller nulls them
 * first); the result is its index. */
cmdTblIdx cmdFindNameByIndex(long *istat, char *resp, cmdTblP *node, cvEntryP *entry,
                             const char *name, int byName);

#if defined(__cplusplus)
}
#endif

#endif /* CMDCFGUTIL_H */
