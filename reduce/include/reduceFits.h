// SPDX-License-Identifier: BSD-3-Clause
// reduceFits.h - the files of the reduction: a SEP cube (one image
// extension of reads per array and the READS table) or one file per read
// in, the rate file (SCI, ERR and DQ per array) out, and the linearity
// calibration. FITS with cfitsio.
#ifndef REDUCEFITS_H
#define REDUCEFITS_H

#include <string>
#include <vector>

#include "reduce.h"

namespace red {

// An exposure read from its file(s): the ramp (pointing into the data held
// here), the cards that describe it and those to carry over.
struct Exposure {
    Ramp ramp;
    std::vector<std::vector<uint16_t>> data16;
    std::vector<std::vector<int32_t>> data32;
    std::vector<std::string> primary;            // header records to carry over
    std::vector<std::vector<std::string>> arrayCards;  // DATASEC, BIASSEC, DETSEC, ARRAYNUM, GAIN, RDNOISE
    double gain = 1.0;                           // electrons per count (GAIN)
    double readNoise = -1.0;                     // counts of one read (RDNOISE / GAIN); < 0: not given
    double saturation = 0.0;                     // SATURATE, the lowest of the arrays; 0: none
    std::string source;                          // the input, for the header
};

// A SEP cube as detsim writes it. False with the reason (a file that is no
// cube, a cube without its READS table, fewer than two reads, sizes that
// disagree).
bool readCube(const std::string &path, Exposure *e, std::string *why);
// The one-file-per-read images of one exposure (READNUM, READTIME and
// COADDNUM in each primary header), in any order.
bool readReadFiles(const std::vector<std::string> &paths, Exposure *e, std::string *why);

// What was done, for the rate file's header.
struct Provenance {
    std::string program = "detsim reduce";
    std::string calibration;  // linearity file; empty: none
};

// Writes the rate file: the input's primary cards and those of the
// reduction, then SCI, ERR and DQ (EXTVER the array) for each array, with
// checksums. Written under a hidden name in the same folder and linked to
// path when whole: an existing file is never replaced; on failure nothing
// is left.
bool writeRate(const std::string &path, const Exposure &e, const Params &p, const Result &r,
               const Provenance &prov, std::string *why);

// The linearity calibration: COEFFS extensions (EXTVER the array), each a
// row of coefficients (constant first) or a cube of them per pixel
// (columns, rows, terms).
bool readLinearity(const std::string &path, const Ramp &shape, Linearity *lin, std::string *why);
// Writes one row of coefficients per array; `comment` lines describe them.
bool writeLinearity(const std::string &path, const std::vector<std::vector<double>> &coef, double validTo,
                    const std::vector<std::string> &comment, std::string *why);

// A rate file's name from its input: .fits (.fit, .fts) replaced by
// _rate.fits.
std::string rateName(const std::string &input);

}  // namespace red

#endif  // REDUCEFITS_H
