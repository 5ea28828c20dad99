// SPDX-License-Identifier: BSD-3-Clause
// detsimFits.h - the image files that detsim writes: FITS files with
// cfitsio (detsimFits.cpp; a SEP exposure's cube, detsimCube.cpp), their
// cards (detsimFitsCards.cpp) from detsimCards.h, saved as detsimSave.h
// names and places them.
#ifndef DETSIMFITS_H
#define DETSIMFITS_H

#include <cstdint>
#include <string>
#include <vector>

#include "bufferRecord.h"
#include "detsimCards.h"
#include "detsimSave.h"
#include "detsimText.h"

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
    std::string object, observer;     // empty: the attributes' (startTexts, else the blocks')
    long imageNumber = 0;
    expParams_t params{};
    Combination combination;          // how the reads were combined
    double exptimeSec = -1.0;         // integration of one difference as done; < 0: not known
    long readIndex = -1;              // a single read's number in the exposure (SEP); -1: none
    double readTimeSec = -1.0;        // that read's time after its co-add's reset, seconds
    long coaddNumber = 0;             // that read's co-add, from 1; 0: not known
    bool cube = false;                // the header of a SEP cube (CubeFile)
    Outcome outcome;                  // state empty: not known
    double clockSkew = 0.0;           // host clock less the real clock at the start, seconds
    double clockSkewEnd = 0.0;        // the same at the end (or now, when saving)
    double gain = 1.0;                // electrons per count
    double readNoise = 0.0;           // counts per read
    Saturation saturation;            // level 0: not known
    uint64_t deviceSeed = 0, noiseSeed = 0;  // DEVSEED, NOISSEED; 0: not known
    long exposureNumber = -1;         // EXPNUM: the controller's exposure (with NOISSEED, its noise)
    const avBlock_t *startBlocks = nullptr;
    const avBlock_t *endBlocks = nullptr;
    int blocks = 0;
    // Each block's attribute in full (its whole text, type and units), in
    // the blocks' order; null: the blocks' own values alone.
    const tasks::AttrText *startTexts = nullptr;
    const tasks::AttrText *endTexts = nullptr;
};

// The integration the header's EXPTIME states: as done where known, else
// the one requested.
inline double headerExptime(const FitsImage &img) {
    return img.exptimeSec >= 0 ? img.exptimeSec : static_cast<double>(img.params.intTimeSec);
}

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

// One read's row of a cube's READS table.
struct CubeRead {
    long number = 0;        // read of the exposure, from 1
    long coadd = 0;         // its co-add, from 1
    double readTime = 0.0;  // seconds from its co-add's reset to the start of the read
    double utc = 0.0;       // real clock (seconds since the epoch) when it reached the saving side
};

// A SEP exposure as one file: a primary header that describes the
// exposure, one image extension per array holding the reads as a cube
// (NAXIS3 = reads), and a binary table (READS) of the reads. Each read's
// planes are written as it arrives, with their checksums counted on the
// way, so that nothing is read back (but planes moved down when fewer reads
// came than the exposure planned). The file stays unnamed until finish()
// names it whole; on a failure nothing is left.
class CubeFile {
public:
    CubeFile() = default;
    ~CubeFile();
    CubeFile(const CubeFile &) = delete;
    CubeFile &operator=(const CubeFile &) = delete;
    // Room for `planes` reads shaped as first (its sizes and cards) in an
    // unnamed file of folder; sixteen: 16-bit values (the converter's).
    bool begin(const FitsImage &first, long planes, bool sixteen, const Folder &folder, std::string *why);
    bool isOpen() const { return file_.fd() >= 0; }
    // Writes img's arrays as the next plane, its row as the table's next.
    bool add(const FitsImage &img, const CubeRead &row, std::string *why);
    long planes() const { return static_cast<long>(reads_.size()); }
    // Completes the file with head's primary header (the exposure) and
    // names it as saveImage does; the cube is closed either way.
    bool finish(FitsImage head, const std::string &tpl, long *number, std::string *path, std::string *note,
                std::string *why);
    void discard();

private:
    long long planeBytes() const;
    // Where array a's extension begins when each holds `planes` planes (a
    // = arrays: the table).
    long long extensionAt(int a, long planes) const;
    AtomicFile file_;
    const Folder *folder_ = nullptr;
    FitsImage shape_;           // sizes and array cards, no pixels
    int bytes_ = 2;             // per value
    long room_ = 0;             // planes of room in each extension
    std::size_t primaryBytes_ = 0;
    std::vector<std::vector<uint32_t>> sums_;  // each array's planes' word sums
    std::vector<CubeRead> reads_;
    std::vector<unsigned char> plane_;         // one plane, as written
};

}  // namespace detsim

#endif  // DETSIMFITS_H
