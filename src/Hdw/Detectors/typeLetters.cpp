// SPDX-License-Identifier: BSD-3-Clause
/* typeLetters.cpp - the tables of value type letters and register size
 * codes, and the forms their values are printed in.
 *
 * The reply texts of the attribute methods, here and in every method file,
 * are the host protocol's own: hosts and operators' scripts match them as
 * they are. Odd spellings, doubled blanks and the letter-O hexadecimal
 * prefixes ("Ox%08x") included, they must not be corrected. */
#include "detCmnds.h"
#include "typeLetters.h"

namespace detm {

namespace {
constexpr TypeLetter kLetters[] = {
    {'C', View::c, Kind::signedInt, 1},
    {'c', View::uc, Kind::unsignedInt, 1},
    {'S', View::s, Kind::signedInt, 2},
    {'s', View::us, Kind::unsignedInt, 2},
    {'I', View::i, Kind::signedInt, 4},
    {'i', View::ui, Kind::unsignedInt, 4},
    {'L', View::l, Kind::signedInt, sizeof(long)},
    {'l', View::ul, Kind::unsignedInt, sizeof(long)},
    {'T', View::text, Kind::text, 0},
    {'d', View::d, Kind::floating, 8},
    {'D', View::d, Kind::floating, 8},
    {'f', View::d, Kind::floating, 8},
    {'F', View::d, Kind::floating, 8},
};
constexpr TypeLetter kOtherLetter = {'\0', View::d, Kind::other, 8};

/* The letters are the public header's, in its order. */
constexpr bool lettersArePublic() {
    constexpr char kPublic[] = DET_TYPE_LETTERS;
    if (sizeof kLetters / sizeof kLetters[0] != sizeof kPublic - 1) return false;
    for (size_t i = 0; i < sizeof kPublic - 1; ++i)
        if (kLetters[i].letter != kPublic[i]) return false;
    return true;
}
static_assert(lettersArePublic(), "the type letters are DET_TYPE_LETTERS");

/* Each code's mask and sign bit from the public header; the name is the
 * type the replies print. */
constexpr unsigned kMasks[DET_NUM_SIZE_CODES] = DET_SIZE_MASKS;
constexpr unsigned kSigns[DET_NUM_SIZE_CODES] = DET_SIZE_SIGN_BITS;

constexpr SizeCode kSizes[DET_NUM_SIZE_CODES] = {
    {kMasks[0], kSigns[0], "UCHAR"},
    {kMasks[1], kSigns[1], "CHAR"},
    {kMasks[2], kSigns[2], "CHAR"},
    {kMasks[3], kSigns[3], "UCHAR"},
    {kMasks[4], kSigns[4], "UCHAR"},
    {kMasks[5], kSigns[5], "UCHAR"},
    {kMasks[6], kSigns[6], "SHORT"},
    {kMasks[7], kSigns[7], "UCHAR"},
    {kMasks[8], kSigns[8], "UCHAR"},
    {kMasks[9], kSigns[9], "UCHAR"},
};
constexpr SizeCode kOtherSize = {0xffffffffu, 0, "UCHAR"};
}  // namespace

const TypeLetter &typeLetter(char letter) {
    for (const TypeLetter &t : kLetters)
        if (t.letter == letter && letter != '\0') return t;
    return kOtherLetter;
}

const SizeCode &sizeCode(char size) {
    return size >= 0 && static_cast<size_t>(size) < sizeof kSizes / sizeof kSizes[0] ? kSizes[static_cast<size_t>(size)] : kOtherSize;
}

void show(char *dst, size_t cap, signed char x) { textf(dst, cap, "0x%02x<%c>", static_cast<unsigned>(x), x); }
void show(char *dst, size_t cap, unsigned char x) { textf(dst, cap, "0x%02x<%c>", static_cast<unsigned>(x), x); }
void show(char *dst, size_t cap, short x) { textf(dst, cap, "0x%04x<%d>", static_cast<unsigned>(x), x); }
void show(char *dst, size_t cap, unsigned short x) {
    textf(dst, cap, "0x%04x<%u>", static_cast<unsigned>(x), static_cast<unsigned>(x));
}
void show(char *dst, size_t cap, int x) { textf(dst, cap, "%d<0x%08x>", x, static_cast<unsigned>(x)); }
void show(char *dst, size_t cap, unsigned x) { textf(dst, cap, "%u<0x%08x>", x, x); }
void show(char *dst, size_t cap, long x) { textf(dst, cap, "%ld<0x%08lx>", x, static_cast<unsigned long>(x)); }
void show(char *dst, size_t cap, unsigned long x) { textf(dst, cap, "%lu<0x%08lx>", x, x); }
void show(char *dst, size_t cap, double x) { textf(dst, cap, "%.3f", x); }

}  // namespace detm
