// detsimFits.h - the image files that detsim writes: file names from the
// image-name template and FITS files with cfitsio.
#ifndef DETSIMFITS_H
#define DETSIMFITS_H

#include <cstdint>
#include <string>
#include <vector>

#include "simHost.h"

namespace detsim {

// Expands an image-name template with a running number and a suffix. Only
// "%d" (with an optional 0 flag and width), "%s" and "%%" are understood, at
// most one number and one text conversion; the template is never used as a
// format. False with the reason in *why for any other template.
bool expandName(const std::string &tpl, long number, const std::string &suffix, std::string *out,
                std::string *why);

// The first file name from the template, at number first or later, that
// names no existing file in folder; sets *number to the number used.
bool nextFileName(const std::string &folder, const std::string &tpl, long *number,
                  std::string *path, std::string *why);

struct FitsImage {
    std::string path;
    const int32_t *pixels = nullptr;  // arrays stacked row block after row block
    long width = 0;                   // values per row, reference columns included
    long rowsPerArray = 0;
    int arrays = 0;
    long dataCols = 0;                // image columns before the reference columns
    std::string instrument;
    long imageNumber = 0;
    expParams_t params{};
    const avBlock_t *startBlocks = nullptr;
    const avBlock_t *endBlocks = nullptr;
    int blocks = 0;
};

// Writes a primary header with the exposure's cards and the attribute/value
// blocks, and one image extension per array with DATASEC and BIASSEC.
bool writeFits(const FitsImage &img, std::string *why);

// cfitsio's text for a status, with its queued messages.
std::string cfitsioError(int status);

// ISO 8601 UTC text of a host time (seconds since the epoch).
std::string isoTime(double t);

}  // namespace detsim

#endif  // DETSIMFITS_H
