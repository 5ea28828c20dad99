/* SPDX-License-Identifier: BSD-3-Clause */
// detsimFitsParts.h - what the FITS image (detsimFits.cpp), the SEP cube
// (detsimCube.cpp) and the header cards (detsimFitsCards.cpp) share; for
// those files alone.
#ifndef DETSIMFITSPARTS_H
#define DETSIMFITSPARTS_H

#include <fitsio.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "detsimFits.h"

namespace detsim {

// FITS's block: headers and data units fill whole blocks.
constexpr std::size_t kBlock = 2880;
inline std::size_t padded(std::size_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// A card of an array's extension: a text ('S'), a logical ('L'), an
// integer ('I') or a real ('D', with cfitsio's digits: -n significant).
struct Card {
    std::string key;
    char type;
    std::string text;
    double value;
    int digits;
    std::string comment;
};

// The cards of array a's extension after its structure: its name, sections
// and the converter's gain, noise and saturation.
std::vector<Card> arrayCards(const FitsImage &img, int a);
void writeCards(fitsfile *f, const std::vector<Card> &cards, int *st);
// The primary header's cards: the exposure, its combination and outcome,
// its clocks and the attribute/value blocks (no data).
void primaryCards(fitsfile *f, const FitsImage &img, int *st);
// A card in FITS's fixed format, texts quoted; a header of cards with END
// and the blank fill.
std::string cardText(const Card &c);
std::string headerOf(const std::vector<Card> &cards);

// False with "no image to write" when img holds no image.
bool hasImage(const FitsImage &img, std::string *why);
// Names the file under the template's next free name, from *number on, or
// else a fallback name. put(k, shown) makes the file hold the image that
// carries number k (its header holds it), made again where it is gone.
bool nameFile(AtomicFile *file, const Folder &dir, const std::string &tpl, long *number,
              const std::function<bool(long, const std::string &)> &put, std::string *path, std::string *note,
              std::string *why);

}  // namespace detsim

#endif  // DETSIMFITSPARTS_H
