/* zoltStd.h - status word, response buffer and message conventions shared by
 * the host daemon and every loadable method library. */
#ifndef ZOLTSTD_H
#define ZOLTSTD_H

#include <sys/types.h>

/* The host's short unsigned type names (identical to the C library's where it
 * has them). */
typedef unsigned int uint;
typedef unsigned long ulong;

/* The response buffer every caller provides: 1023 characters and the
 * terminator. */
#define RESP_SIZE 1024
#define RESP_MAXLEN (RESP_SIZE - 1)

/* A call's scratch response buffer for host services. */
#define RESP2_SIZE 4096

/* The buffer the host's pTime() writes its stamp into: 19 characters and the
 * terminator. */
#define PTIME_SIZE 20

#ifndef OK
#define OK 0
#endif
#ifndef ERROR
#define ERROR (-1)
#endif

#if defined(__cplusplus)
#define ZOLT_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ZOLT_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#if defined(__cplusplus)
extern "C" {
#endif

/* The host's operator report: the first argument is always 0. */
void zoltReport(int level, const char *text);

#if defined(__cplusplus)
}
#endif

#endif /* ZOLTSTD_H */
