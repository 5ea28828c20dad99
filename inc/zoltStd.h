/* SPDX-License-Identifier: BSD-3-Clause */
/* zoltStd.h - status word, response buffer and message conventions shared by
 * the host daemon and every loadable method library. */
#ifndef ZOLTSTD_H
#define ZOLTSTD_H

#include <sys/types.h>

/* The host's short unsigned type names (identical to the C library's where it
 * has them). C99 allows no second typedef of a name, so where the C
 * library's <sys/types.h> has given them already (__USE_MISC) C99 takes
 * those. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L) || \
    !defined(__USE_MISC)
typedef unsigned int uint;
typedef unsigned long ulong;
#endif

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
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ZOLT_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else
/* C99: a type of negative size when c fails; m names the check. Each
 * check's type has a name of its own (the counter, where the compiler has
 * one, as the line may repeat between headers). */
#define ZOLT_STATIC_ASSERT_CAT(a, b) a##b
#define ZOLT_STATIC_ASSERT_AT(c, n) typedef char ZOLT_STATIC_ASSERT_CAT(zoltStaticAssert_, n)[(c) ? 1 : -1]
#if defined(__COUNTER__)
#define ZOLT_STATIC_ASSERT(c, m) ZOLT_STATIC_ASSERT_AT(c, __COUNTER__)
#else
#define ZOLT_STATIC_ASSERT(c, m) ZOLT_STATIC_ASSERT_AT(c, __LINE__)
#endif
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
