/* SPDX-License-Identifier: BSD-3-Clause */
/* typeLetters.h - the value type letters (an entry's panType) and the
 * register size codes (its dheSize) as tables: for each letter the view of
 * hData_t that holds its values and limits, its signedness and width and
 * the class the reads sort it into; for each size code the bits a write
 * keeps and the bit a read extends the sign from. Hidden inside the
 * library. */
#ifndef TYPELETTERS_H
#define TYPELETTERS_H

#include <stddef.h>
#include <stdint.h>

#include "cmdCfgUtil.h"

namespace detm {

/* The view of hData_t that a letter's values and limits are held in. */
enum class View : unsigned char { c, uc, s, us, i, ui, l, ul, d, text };

/* The class of a letter: the reads recognise "csil" as unsigned and "CSIL"
 * as signed integers, "dDfF" as floating; T is text; every other letter is
 * held as a double but named by no read. */
enum class Kind : unsigned char { unsignedInt, signedInt, floating, text, other };

struct TypeLetter {
    char letter;
    View view;
    Kind kind;
    unsigned char bytes; /* width of the view; 0 for text */
};

/* The row of a letter; a letter without one of its own is a double. */
const TypeLetter &typeLetter(char letter);

inline bool isInteger(const TypeLetter &t) {
    return t.kind == Kind::unsignedInt || t.kind == Kind::signedInt;
}
/* C, c, S and s: the reads print four hexadecimal digits for them. */
inline bool isNarrow(const TypeLetter &t) { return isInteger(t) && t.bytes <= 2; }
/* L and l: tested and printed as long. */
inline bool isLong(const TypeLetter &t) { return t.view == View::l || t.view == View::ul; }

/* The C type of each view, and the view's member of an hData_t. */
template <typename T>
struct Of {
    using type = T;
};
template <typename T>
T &as(hData_t &h);
template <> inline signed char &as(hData_t &h) { return reinterpret_cast<signed char &>(h.data.c[0]); }
template <> inline unsigned char &as(hData_t &h) { return h.data.uc[0]; }
template <> inline short &as(hData_t &h) { return h.data.s[0]; }
template <> inline unsigned short &as(hData_t &h) { return h.data.us[0]; }
template <> inline int &as(hData_t &h) { return h.data.i; }
template <> inline unsigned &as(hData_t &h) { return h.data.ui; }
template <> inline long &as(hData_t &h) { return h.data.l; }
template <> inline unsigned long &as(hData_t &h) { return h.data.ul; }
template <> inline double &as(hData_t &h) { return h.data.d; }
template <typename T>
T valueAs(const hData_t &h) {
    hData_t copy = h;
    return as<T>(copy);
}

/* Calls f with Of<T> for the C type T of the view; nothing for text. */
template <typename F>
void withType(View v, F &&f) {
    switch (v) {
    case View::c: f(Of<signed char>{}); break;
    case View::uc: f(Of<unsigned char>{}); break;
    case View::s: f(Of<short>{}); break;
    case View::us: f(Of<unsigned short>{}); break;
    case View::i: f(Of<int>{}); break;
    case View::ui: f(Of<unsigned>{}); break;
    case View::l: f(Of<long>{}); break;
    case View::ul: f(Of<unsigned long>{}); break;
    case View::d: f(Of<double>{}); break;
    case View::text: break;
    }
}

/* A value or a limit in its letter's form, as the range test prints its
 * limits and the sets print the value stored. */
void show(char *dst, size_t cap, signed char x);
void show(char *dst, size_t cap, unsigned char x);
void show(char *dst, size_t cap, short x);
void show(char *dst, size_t cap, unsigned short x);
void show(char *dst, size_t cap, int x);
void show(char *dst, size_t cap, unsigned x);
void show(char *dst, size_t cap, long x);
void show(char *dst, size_t cap, unsigned long x);
void show(char *dst, size_t cap, double x);

/* A register size code: the bits a write keeps, the bit a read extends the
 * sign from (0: none, the read takes the whole word), and the name the
 * conversion's trace gives it. */
struct SizeCode {
    uint32_t mask;
    uint32_t signBit;
    const char *traceName;
};
const SizeCode &sizeCode(char size);

inline int32_t signExtend(uint32_t c, const SizeCode &z) {
    if (z.signBit == 0) return static_cast<int32_t>(c);
    return static_cast<int32_t>(((c & z.mask) ^ z.signBit) - z.signBit);
}

}  // namespace detm

#endif /* TYPELETTERS_H */
