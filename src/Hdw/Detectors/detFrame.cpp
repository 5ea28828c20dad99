// SPDX-License-Identifier: BSD-3-Clause
/* detFrame.cpp - the call frame shared by every function of the library. */
#include <string.h>

#include "detCmnds.h"

/* Defined for the host, zero at load; the library itself never uses it. */
FILE *msgHndlr = nullptr;

namespace detm {

namespace {
constexpr size_t kDbgSize = 4096;
constexpr char kDbgLead[] = "\t*DBG* ";

void copyBounded(char *dst, size_t cap, const char *src) {
    size_t n = strnlen(src, cap - 1);
    memmove(dst, src, n);
    dst[n] = '\0';
}
/* The host's marker text, read within its array. */
int simLen() { return static_cast<int>(strnlen(__simStr, sizeof __simStr - 1)); }
}  // namespace

void empty(char *resp) {
    if (resp != nullptr) memset(resp, 0, 4);
}

void prefix(char *resp, const char *msg) {
    char buf[RESP_SIZE];
    memset(buf, 0, sizeof buf);
    if (resp == nullptr) return;
    /* The caller's reply is read within its 1024 bytes, terminated or not. */
    snprintf(buf, sizeof buf, "%s %.*s", msg, static_cast<int>(strnlen(resp, RESP_MAXLEN)), resp);
    copyBounded(resp, RESP_SIZE, buf);
}

void reply(char *resp, const char *text) {
    if (resp != nullptr) copyBounded(resp, RESP_SIZE, text);
}

void vtextf(char *dst, size_t cap, const char *fmt, va_list ap) {
    if (dst == nullptr || cap == 0) return;
    vsnprintf(dst, cap, fmt, ap);
}

void textf(char *dst, size_t cap, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtextf(dst, cap, fmt, ap);
    va_end(ap);
}

void replyf(char *resp, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtextf(resp, RESP_SIZE, fmt, ap);
    va_end(ap);
}

void errorLine(const char *tag, const char *resp) {
    char stamp[PTIME_SIZE];
    memset(stamp, 0, sizeof stamp);
    const char *ts = pTime(stamp);
    fprintf(stderr, "ERROR%.*s: %s %s @ %s\n", simLen(), __simStr, tag, resp != nullptr ? resp : "",
            ts != nullptr ? ts : "");
    fflush(stderr);
}

void okLine(const char *tag, const char *resp) {
    fprintf(stderr, "OK%.*s: %s %s\n", simLen(), __simStr, tag, resp != nullptr ? resp : "");
    fflush(stderr);
}

void fail(long *istat, long status, char *resp, const char *tag, const char *fmt, ...) {
    *istat = status;
    va_list ap;
    va_start(ap, fmt);
    vtextf(resp, RESP_SIZE, fmt, ap);
    va_end(ap);
    errorLine(tag, resp);
}

void trace(int level, const char *msg) {
    if (!traceOn(level)) return;
    fprintf(stderr, "\t*DBG* %s", msg);
    fflush(stderr);
}

void tracef(int level, const char *fmt, ...) {
    if (!traceOn(level)) return;
    // The line is the lead and the formatted message, at most 4095
    // characters, written at once.
    char line[kDbgSize];
    memcpy(line, kDbgLead, sizeof kDbgLead);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + sizeof kDbgLead - 1, sizeof line - (sizeof kDbgLead - 1), fmt, ap);
    va_end(ap);
    fputs(line, stderr);
    fflush(stderr);
}

}  // namespace detm
