// detsimFits.h - the image files that detsim writes: FITS files with
// cfitsio, their cards from detsimCards.h, saved as detsimSave.h names and
// places them.
#ifndef DETSIMFITS_H
#define DETSIMFITS_H

#include <cstdint>
#include <string>
#include <vector>

#include "detsimCards.h"
#include "detsimConfig.h"
#include "detsimSave.h"
#include "simHost.h"

namespace detsim {

struct FitsImage {
    std::string path;
    const int32_t *pixels = nullptr;  // arrays stacked row block after row block
    long width = 0;                   // values per row, reference columns included
    long rowsPerArray = 0;
    int arrays = 0;
    long dataCols = 0;                // image columns before the reference columns
    std::string instrument;           // INSTRUME
    std::string detector;             // DETECTOR
    std::string imageType;            // IMAGETYP
    std::string object, observer;
    long imageNumber = 0;
    expParams_t params{};
    Combination combination;          // how the reads were combined
    double exptimeSec = -1.0;         // integration of one difference as done; < 0: not known
    long readIndex = -1;              // a single read's number in the exposure (SEP); -1: none
    double readTimeSec = -1.0;        // that read's time after its co-add's reset, seconds
    long coaddNumber = 0;             // that read's co-add, from 1; 0: not known
    Outcome outcome;                  // state empty: not known
    double clockSkew = 0.0;           // host clock less the real clock at the start, seconds
    double clockSkewEnd = 0.0;        // the same at the end (or now, when saving)
    double gain = 1.0;                // electrons per count
    double readNoise = 0.0;           // counts per read
    Saturation saturation;            // level 0: not known
    const avBlock_t *startBlocks = nullptr;
    const avBlock_t *endBlocks = nullptr;
    int blocks = 0;
};

// Writes a primary header with the exposure's cards and the attribute/value
// blocks, and one image extension per array with its sections, into an
// unnamed file in img.path's folder, flushes it to the disk and names it
// img.path; never replaces or follows an existing name. On failure
// nothing is left behind and *why says what failed, with the system's reason.
bool writeFits(const FitsImage &img, std::string *why);

// cfitsio's text for a status, with its queued messages.
std::string cfitsioError(int status);

// Saves an image under the next free name of the template in folder (made
// when missing), from *number on: *number moves past the name used, and
// stays where it was when nothing was written. When the template cannot give
// a name, the image is kept under a fallback name and *note says so. True
// when a file was written (*path).
bool saveImage(FitsImage img, const std::string &folder, const std::string &tpl, long *number,
               std::string *path, std::string *note, std::string *why);
// The same in a folder opened once.
bool saveImage(FitsImage img, const Folder &folder, const std::string &tpl, long *number, std::string *path,
               std::string *note, std::string *why);

}  // namespace detsim

#endif  // DETSIMFITS_H
