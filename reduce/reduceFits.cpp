// SPDX-License-Identifier: BSD-3-Clause
// reduceFits.cpp - reading SEP exposures and writing rate files and
// linearity calibrations with cfitsio.
#include "reduceFits.h"

#include <fcntl.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace red {

namespace {

// Returns cfitsio's short text for the status and empties the library's message stack as it goes.
// Without the draining, messages from this failure would linger and show up beside a later,
// unrelated one.
std::string fitsText(int status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    char msg[FLEN_ERRMSG] = {};
    while (fits_read_errmsg(msg) != 0) {
    }
    return text;
}

// A file opened for reading, closed on every way out.
struct Reader {
    // Stays null until openFits() succeeds, which is how the destructor knows whether there is a
    // file to close. Closing uses a status of its own, so an earlier error in the caller does not
    // matter.
    fitsfile *f = nullptr;
    ~Reader() {
        int st = 0;
        if (f != nullptr) fits_close_file(f, &st);
    }
};

// stat follows symbolic links, so a link to a regular file passes while a directory, pipe or
// device is refused before cfitsio tries to open it.
bool regularFile(const std::string &path, std::string *why) {
    struct stat64 sb;
    if (::stat64(path.c_str(), &sb) != 0) {
        *why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(sb.st_mode)) {
        *why = "cannot open " + path + ": not a regular file";
        return false;
    }
    return true;
}

bool openFits(const std::string &path, Reader *r, std::string *why) {
    if (!regularFile(path, why)) return false;
    int st = 0;
    // The diskfile variant takes the path literally. With the plain open call, brackets or
    // parentheses in a file name would be parsed as cfitsio's extended syntax for extensions and
    // filters.
    fits_open_diskfile(&r->f, path.c_str(), READONLY, &st);
    if (st != 0) {
        // Keeps the Reader's destructor from closing a handle that was not opened.
        r->f = nullptr;
        *why = path + " is not a FITS file (" + fitsText(st) + ")";
        return false;
    }
    return true;
}

// Reads a keyword with a local status, so an absent card is an ordinary false and does not block
// the caller's later cfitsio calls. On false *v keeps its value, which lets callers preset a
// default.
bool stringKey(fitsfile *f, const char *key, std::string *v) {
    char value[FLEN_VALUE] = {};
    int st = 0;
    fits_read_key(f, TSTRING, key, value, nullptr, &st);
    if (st != 0) return false;
    *v = value;
    return true;
}

// Same contract as stringKey(): *v is untouched on false. readReadFiles() relies on this for its
// default co-add number.
bool doubleKey(fitsfile *f, const char *key, double *v) {
    int st = 0;
    double d = 0;
    fits_read_key(f, TDOUBLE, key, &d, nullptr, &st);
    if (st != 0) return false;
    *v = d;
    return true;
}

// The last column of "[a:b,c:d]"'s first range.
long sectionEnd(const std::string &s) {
    // Requires four numbers and a range starting at column 1: "[1:2048,1:2048]" gives 2048, while
    // "[5:2048,1:2048]" gives 0. arrayShape() takes 0 as no usable section and treats the full
    // width as image columns.
    long a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(s.c_str(), "[%ld:%ld,%ld:%ld]", &a, &b, &c, &d) == 4 && a == 1 && b >= a) return b;
    return 0;
}

// Structural records, written anew.
bool structural(const std::string &rec) {
    // These describe the layout, scaling or checksums of the input HDU. Copied into the rate file
    // they would contradict or duplicate what cfitsio and writeRate() put there for the new HDUs.
    static const char *const keys[] = {"SIMPLE", "BITPIX", "NAXIS", "EXTEND", "END", "CHECKSUM", "DATASUM",
                                       "NEXTEND", "XTENSION", "PCOUNT", "GCOUNT", "BZERO", "BSCALE"};
    // A FITS keyword occupies the first eight columns padded with blanks, so the padding is
    // stripped before the exact comparison below.
    std::string key = rec.substr(0, std::min<std::size_t>(8, rec.size()));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // The prefix match covers NAXIS1, NAXIS2 and so on along with NAXIS itself.
    if (key.compare(0, 5, "NAXIS") == 0) return true;
    // cfitsio's own comment on the standard, which it writes anew.
    if (rec.compare(0, 22, "COMMENT   FITS (Flexib") == 0 || rec.compare(0, 22, "COMMENT   and Astrophy") == 0) return true;
    for (const char *k : keys)
        if (key == k) return true;
    return false;
}

// Collects the raw cards of the current HDU for which skip() is false, in header order. The
// predicate's sense matters: returning true drops a card. Records are numbered from 1, and a read
// error ends the list with the cards gathered so far.
std::vector<std::string> records(fitsfile *f, bool (*skip)(const std::string &)) {
    int n = 0, st = 0;
    fits_get_hdrspace(f, &n, nullptr, &st);
    std::vector<std::string> out;
    for (int i = 1; i <= n && st == 0; ++i) {
        char card[FLEN_CARD] = {};
        fits_read_record(f, i, card, &st);
        if (st == 0 && !skip(card)) out.push_back(card);
    }
    return out;
}

// A skip predicate for records(), so its result is inverted with respect to its name: false for
// the listed keywords, which are kept, and true for the rest.
bool arrayCard(const std::string &rec) {
    static const char *const keep[] = {"DATASEC", "BIASSEC", "DETSEC", "ARRAYNUM", "GAIN", "RDNOISE", "SATURATE"};
    std::string key = rec.substr(0, std::min<std::size_t>(8, rec.size()));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    for (const char *k : keep)
        if (key == k) return false;
    return true;  // skipped
}

// An array's shape and cards from the current image HDU.
bool arrayShape(fitsfile *f, Exposure *e, long *width, long *rows, long *planes, int *bitpix, std::string *why) {
    // Works on the HDU the caller has moved to, and changes *e: it may set the image columns,
    // gain, read noise and saturation, and it appends one entry to arrayCards. Callers that want
    // just the checks pass a scratch Exposure.
    int st = 0, naxis = 0;
    LONGLONG axes[3] = {1, 1, 1};
    // The equivalent type takes BZERO and BSCALE into account, so 16-bit data stored with an
    // offset of 32768 is reported as USHORT_IMG and not as signed SHORT_IMG. The choice between
    // 16-bit and 32-bit storage depends on it.
    fits_get_img_equivtype(f, bitpix, &st);
    fits_get_img_dim(f, &naxis, &st);
    if (st == 0 && (naxis == 2 || naxis == 3)) fits_get_img_sizell(f, naxis, axes, &st);
    if (st != 0 || naxis < 2 || naxis > 3) {
        *why = "an image extension that is no array of reads";
        return false;
    }
    *width = static_cast<long>(axes[0]);
    *rows = static_cast<long>(axes[1]);
    *planes = naxis == 3 ? static_cast<long>(axes[2]) : 1;
    std::string v;
    long dataCols = stringKey(f, "DATASEC", &v) ? sectionEnd(v) : 0;
    // A missing, unreadable or too wide DATASEC means the array has no reference columns: dataCols
    // equals the width, and writeRate() then records REFCORR as false.
    if (dataCols <= 0 || dataCols > *width) dataCols = *width;
    // While ramp.arrays is 0 the first array defines the image columns; later arrays must agree
    // with it. The caller therefore has to keep ramp.arrays up to date between calls.
    if (e->ramp.arrays == 0) e->ramp.dataCols = dataCols;
    if (dataCols != e->ramp.dataCols) {
        *why = "sizes disagree: the arrays' image columns differ";
        return false;
    }
    double gain = 0, noise = 0, sat = 0;
    if (doubleKey(f, "GAIN", &gain) && gain > 0) e->gain = gain;
    // RDNOISE is in electrons and readNoise in counts, so GAIN has to be read first. With GAIN 2
    // and RDNOISE 9.2 the result is 4.6 counts.
    if (doubleKey(f, "RDNOISE", &noise) && noise > 0) e->readNoise = noise / e->gain;
    // The lowest positive level wins, because one saturation floor is applied to the whole
    // exposure: levels of 60000 and 58000 give 58000.
    if (doubleKey(f, "SATURATE", &sat) && sat > 0)
        e->saturation = e->saturation > 0 ? std::min(e->saturation, sat) : sat;
    e->arrayCards.push_back(records(f, arrayCard));
    return true;
}

// Appends `values` pixels, starting at the 1-based pixel `first` of the current HDU, to the buffer
// of array number ramp.arrays. Appending is what lets readReadFiles() build a cube plane by plane,
// while readCube() fetches an array in one call.
bool readPixels(fitsfile *f, Exposure *e, int bitpix, long values, long first, std::string *why) {
    int st = 0, anynul = 0;
    const std::size_t a = static_cast<std::size_t>(e->ramp.arrays);
    // Bytes are widened to 16 bits, so two storage types are enough. The same test decides the
    // byte count handed to pointRamp(); the two must stay in step or the ramp would point into the
    // wrong, empty set of buffers.
    if (bitpix == USHORT_IMG || bitpix == BYTE_IMG) {
        if (e->data16.size() <= a) e->data16.resize(a + 1);
        std::vector<uint16_t> &d = e->data16[a];
        const std::size_t at = d.size();
        d.resize(at + static_cast<std::size_t>(values));
        fits_read_img(f, TUSHORT, first, values, nullptr, d.data() + at, &anynul, &st);
    } else {
        if (e->data32.size() <= a) e->data32.resize(a + 1);
        std::vector<int32_t> &d = e->data32[a];
        // Taken before the resize, as the offset where the new values start. No pointer is kept
        // across calls, since growing the vector may move its storage.
        const std::size_t at = d.size();
        d.resize(at + static_cast<std::size_t>(values));
        fits_read_img(f, TINT, first, values, nullptr, d.data() + at, &anynul, &st);
    }
    if (st != 0) {
        *why = "reading the reads: " + fitsText(st);
        return false;
    }
    return true;
}

// Sets the ramp's pointers into the Exposure's own vectors. It must run after the last
// readPixels() call, with ramp.arrays final, because a later resize could leave them dangling. For
// the same reason a copied Exposure still points into the original's data.
void pointRamp(Exposure *e, int bytes) {
    e->ramp.bytes = bytes;
    e->ramp.data.clear();
    for (int a = 0; a < e->ramp.arrays; ++a)
        e->ramp.data.push_back(bytes == 2 ? static_cast<const void *>(e->data16[static_cast<std::size_t>(a)].data())
                                          : static_cast<const void *>(e->data32[static_cast<std::size_t>(a)].data()));
}

}  // namespace

// Goes through the extensions twice. The first pass gathers shapes, cards and the place of the
// READS table and checks that they agree; the second reads pixels, so a malformed or oversized
// cube is refused before large buffers are allocated. On false *e may be partly filled.
bool readCube(const std::string &path, Exposure *e, std::string *why) {
    *e = Exposure();
    e->source = path;
    Reader r;
    if (!openFits(path, &r, why)) return false;
    fitsfile *f = r.f;
    int st = 0, hdus = 0;
    fits_get_num_hdus(f, &hdus, &st);
    e->primary = records(f, structural);
    double ms = 0;
    // RDOUTTIM is in milliseconds: 750 becomes 0.75 s. Without it readSeconds stays 0, meaning not
    // known.
    if (doubleKey(f, "RDOUTTIM", &ms) && ms > 0) e->ramp.readSeconds = ms / 1000.0;
    int bitpix0 = 0, readsTable = 0;
    // HDU 1 is the primary, whose cards were taken above, so the extensions start at 2.
    for (int h = 2; h <= hdus; ++h) {
        int type = 0;
        st = 0;
        fits_movabs_hdu(f, h, &type, &st);
        if (st != 0) {
            *why = path + ": " + fitsText(st);
            return false;
        }
        std::string name;
        stringKey(f, "EXTNAME", &name);
        if (type == BINARY_TBL && name == "READS") {
            // Only remembered here, because the table may stand before or after the images and its
            // row count is compared with the number of reads once that is known.
            readsTable = h;
            continue;
        }
        if (type != IMAGE_HDU) continue;
        int naxis = 0;
        fits_get_img_dim(f, &naxis, &st);
        if (naxis != 3) continue;
        long width = 0, rows = 0, planes = 0;
        int bitpix = 0;
        if (!arrayShape(f, e, &width, &rows, &planes, &bitpix, why)) {
            *why = path + ": " + *why;
            return false;
        }
        // The first array sets the shape and value type that the following ones are compared with.
        if (e->ramp.arrays == 0) {
            e->ramp.width = width;
            e->ramp.rows = rows;
            e->ramp.reads = planes;
            bitpix0 = bitpix;
        } else if (width != e->ramp.width || rows != e->ramp.rows || planes != e->ramp.reads) {
            *why = path + ": sizes disagree: " + (name.empty() ? "an array" : name) + " is " + std::to_string(width) +
                   " x " + std::to_string(rows) + " x " + std::to_string(planes) + ", the first " +
                   std::to_string(e->ramp.width) + " x " + std::to_string(e->ramp.rows) + " x " +
                   std::to_string(e->ramp.reads);
            return false;
        } else if ((bitpix == USHORT_IMG) != (bitpix0 == USHORT_IMG)) {
            *why = path + ": sizes disagree: the arrays' values differ in type";
            return false;
        }
        e->ramp.arrays++;
    }
    if (e->ramp.arrays == 0) {
        *why = path + " is no SEP cube: it holds no image extension of reads (NAXIS3)";
        return false;
    }
    if (readsTable == 0) {
        *why = path + " has no READS table";
        return false;
    }
    // Clears the status left by the scan. cfitsio calls do nothing once the status is positive, so
    // the calls below can be chained and tested once.
    st = 0;
    fits_movabs_hdu(f, readsTable, nullptr, &st);
    long n = 0;
    fits_get_num_rows(f, &n, &st);
    int colTime = 0, colCoadd = 0;
    fits_get_colnum(f, CASEINSEN, const_cast<char *>("READTIME"), &colTime, &st);
    fits_get_colnum(f, CASEINSEN, const_cast<char *>("COADDNUM"), &colCoadd, &st);
    if (st != 0) {
        *why = path + ": the READS table lacks READTIME or COADDNUM";
        return false;
    }
    if (n != e->ramp.reads) {
        *why = path + ": sizes disagree: the arrays hold " + std::to_string(e->ramp.reads) +
               " reads, the READS table " + std::to_string(n);
        return false;
    }
    if (n < 2) {
        *why = path + ": fewer than two reads (" + std::to_string(n) + ")";
        return false;
    }
    // The reads are held in memory whole (and the rate, its error and flags
    // beside them): a cube beyond what a 32-bit process holds is refused.
    const double bytes = static_cast<double>(e->ramp.width) * static_cast<double>(e->ramp.rows) *
                         static_cast<double>(e->ramp.reads) * static_cast<double>(e->ramp.arrays) *
                         (bitpix0 == USHORT_IMG || bitpix0 == BYTE_IMG ? 2.0 : 4.0);
    // The product is formed in double so that it cannot overflow a long. Two 2112 x 2048 arrays
    // take 17.3 MB per read at 16 bits: 20 reads are 346 MB and pass, 86 reads still fit, and 87
    // reads, at 1505 MB, are refused.
    if (bytes > 1.5e9) {
        char b[160];
        std::snprintf(b, sizeof b, ": the cube's %.0f MB of reads are more than the reduction holds (1500 MB)", bytes / 1e6);
        *why = path + b;
        return false;
    }
    e->ramp.times.assign(static_cast<std::size_t>(n), 0.0);
    e->ramp.coadds.assign(static_cast<std::size_t>(n), 0);
    int anynul = 0;
    // Rows and elements are numbered from 1. The vectors were sized to n above, and cfitsio
    // converts the columns to double and long whatever their stored type.
    fits_read_col(f, TDOUBLE, colTime, 1, 1, n, nullptr, e->ramp.times.data(), &anynul, &st);
    fits_read_col(f, TLONG, colCoadd, 1, 1, n, nullptr, e->ramp.coadds.data(), &anynul, &st);
    if (st != 0) {
        *why = path + ": reading the READS table: " + fitsText(st);
        return false;
    }
    // The reads' values, array after array.
    const int arrays = e->ramp.arrays;
    // The counter starts again because readPixels() uses it as the index of the buffer to fill.
    // The loop below selects extensions by the same test as the first pass, image with three axes,
    // so data and arrayCards end up in the same order.
    e->ramp.arrays = 0;
    for (int h = 2; h <= hdus && e->ramp.arrays < arrays; ++h) {
        int type = 0, naxis = 0;
        fits_movabs_hdu(f, h, &type, &st);
        if (type != IMAGE_HDU) continue;
        fits_get_img_dim(f, &naxis, &st);
        if (naxis != 3) continue;
        const long values = e->ramp.width * e->ramp.rows * e->ramp.reads;
        if (!readPixels(f, e, bitpix0, values, 1, why)) {
            *why = path + ": " + *why;
            return false;
        }
        e->ramp.arrays++;
    }
    pointRamp(e, bitpix0 == USHORT_IMG || bitpix0 == BYTE_IMG ? 2 : 4);
    const std::string bad = checkRamp(e->ramp);
    if (!bad.empty()) {
        *why = path + ": " + bad;
        return false;
    }
    return true;
}

// Opens the files twice: first for their keywords, to establish the read order, then in that order
// for the pixels. Since readPixels() appends, the sorted order is what makes plane k of the data
// belong to times[k] and coadds[k].
bool readReadFiles(const std::vector<std::string> &paths, Exposure *e, std::string *why) {
    *e = Exposure();
    if (paths.size() < 2) {
        *why = "fewer than two reads (" + std::to_string(paths.size()) + " file)";
        return false;
    }
    struct One {
        long number, coadd;
        double time;
        std::size_t path;
    };
    std::vector<One> order;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        Reader r;
        if (!openFits(paths[i], &r, why)) return false;
        // COADDNUM is optional: when the card is absent doubleKey() leaves the 1 in place, and the
        // file counts as part of the first co-add.
        double num = 0, t = 0, co = 1;
        if (!doubleKey(r.f, "READNUM", &num) || !doubleKey(r.f, "READTIME", &t)) {
            *why = paths[i] + " is no read of a SEP exposure (no READNUM and READTIME)";
            return false;
        }
        doubleKey(r.f, "COADDNUM", &co);
        order.push_back({static_cast<long>(num), static_cast<long>(co), t, i});
    }
    // Sorts small records that carry the index of their path, so the caller's list stays as it
    // was. Files given as reads 3, 1, 2 are visited as 1, 2, 3.
    std::sort(order.begin(), order.end(), [](const One &a, const One &b) { return a.number < b.number; });
    e->source = paths[order.front().path];
    int bitpix0 = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::string &path = paths[order[k].path];
        Reader r;
        if (!openFits(path, &r, why)) return false;
        int st = 0, hdus = 0;
        fits_get_num_hdus(r.f, &hdus, &st);
        // Header cards and the read-out time come from the earliest read alone; the later files
        // contribute their pixels, time and co-add number.
        if (k == 0) {
            e->primary = records(r.f, structural);
            double ms = 0;
            if (doubleKey(r.f, "RDOUTTIM", &ms) && ms > 0) e->ramp.readSeconds = ms / 1000.0;
        }
        int arrays = 0;
        // Scratch target for the files after the first. arrayShape() also appends cards and sets
        // the gain, and doing that again on *e would add an arrayCards entry per file, which would
        // upset the array count checked below.
        Exposure shape;
        for (int h = 2; h <= hdus; ++h) {
            int type = 0, naxis = 0;
            fits_movabs_hdu(r.f, h, &type, &st);
            if (st != 0 || type != IMAGE_HDU) continue;
            fits_get_img_dim(r.f, &naxis, &st);
            if (naxis != 2) continue;
            long width = 0, rows = 0, planes = 0;
            int bitpix = 0;
            Exposure *cards = k == 0 ? e : &shape;
            // Lets arrayShape() see 0 at the first array, where it sets the image columns, and a
            // positive number afterwards, where it compares.
            if (k == 0) cards->ramp.arrays = arrays;
            // A nonzero array count together with the first file's dataCols makes arrayShape()
            // compare against them instead of adopting this file's value.
            if (k != 0) shape.ramp.dataCols = e->ramp.dataCols, shape.ramp.arrays = 1;
            if (!arrayShape(r.f, cards, &width, &rows, &planes, &bitpix, why)) {
                *why = path + ": " + *why;
                return false;
            }
            if (k == 0 && arrays == 0) {
                e->ramp.width = width;
                e->ramp.rows = rows;
                bitpix0 = bitpix;
            }
            if (width != e->ramp.width || rows != e->ramp.rows ||
                (bitpix == USHORT_IMG) != (bitpix0 == USHORT_IMG)) {
                *why = path + ": sizes disagree with " + e->source;
                return false;
            }
            const bool sixteen = bitpix0 == USHORT_IMG || bitpix0 == BYTE_IMG;
            // Selects the buffer that readPixels() extends: array 0 of each file goes to buffer 0,
            // array 1 to buffer 1.
            e->ramp.arrays = arrays;
            // The type passed is derived from the first file, not this one, so the planes of an
            // array all land in the same buffer. LONG_IMG merely stands for the 32-bit branch.
            if (!readPixels(r.f, e, sixteen ? USHORT_IMG : LONG_IMG, width * rows, 1, why)) {
                *why = path + ": " + *why;
                return false;
            }
            ++arrays;
        }
        // arrayCards holds one entry per array of the first file, which makes its size the count
        // the later files must match. A missing array would leave its buffer a plane short.
        if (arrays == 0 || (k > 0 && arrays != static_cast<int>(e->arrayCards.size()))) {
            *why = path + (arrays == 0 ? " holds no array" : ": sizes disagree: another number of arrays");
            return false;
        }
        e->ramp.arrays = arrays;
        e->ramp.times.push_back(order[k].time);
        e->ramp.coadds.push_back(order[k].coadd);
    }
    // The number of reads is the number of files, one plane from each. The pointers are set next,
    // now that the buffers have stopped growing.
    e->ramp.reads = static_cast<long>(order.size());
    pointRamp(e, bitpix0 == USHORT_IMG || bitpix0 == BYTE_IMG ? 2 : 4);
    const std::string bad = checkRamp(e->ramp);
    if (!bad.empty()) {
        *why = bad;
        return false;
    }
    return true;
}

namespace {

// A file under a hidden name beside path, linked to path when whole.
struct Staged {
    // Set once the file exists under this name and cleared after a successful commit(). While it
    // is non-empty the destructor unlinks the file, so an early return leaves nothing behind.
    std::string tmp;
    fitsfile *f = nullptr;
    ~Staged() {
        int st = 0;
        if (f != nullptr) fits_close_file(f, &st);
        if (!tmp.empty()) ::unlink(tmp.c_str());
    }
    bool create(const std::string &path, std::string *why) {
        // lstat does not follow links, so even a dangling symbolic link at path counts as
        // existing. This check spares the work of writing; link() in commit() is what finally
        // enforces that nothing is replaced.
        struct stat64 sb;
        if (::lstat64(path.c_str(), &sb) == 0) {
            *why = path + " exists: it is not replaced";
            return false;
        }
        const std::size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        // The temporary name is in the target's own directory because a hard link cannot cross
        // file systems. "out/a.fits" is staged as "out/.a.fits." plus six characters that
        // mkstemp() fills in, and a bare "a.fits" is staged in ".".
        std::string t = dir + "/." + base + ".XXXXXX";
        // mkstemp() overwrites the X's in place, so it needs a writable, terminated buffer.
        std::vector<char> name(t.begin(), t.end());
        name.push_back('\0');
        const int fd = ::mkstemp(name.data());
        if (fd < 0) {
            *why = "cannot write in " + dir + ": " + std::strerror(errno);
            return false;
        }
        ::close(fd);
        // The name reserved, then made anew by cfitsio (which creates only
        // files that do not exist).
        ::unlink(name.data());
        int st = 0;
        fits_create_diskfile(&f, name.data(), &st);
        if (st == 0) tmp = name.data();
        if (st != 0) {
            f = nullptr;
            *why = "cannot create " + path + ": " + fitsText(st);
            return false;
        }
        return true;
    }
    // Closes the file, then gives it its final name. st is the caller's accumulated cfitsio
    // status, and an error there or in closing, when buffered data is flushed, stops the file from
    // appearing. The handle is gone afterwards, even on failure.
    bool commit(const std::string &path, int st, std::string *why) {
        int closeSt = 0;
        fits_close_file(f, &closeSt);
        f = nullptr;
        if (st == 0) st = closeSt;
        if (st != 0) {
            *why = "writing " + path + ": " + fitsText(st);
            return false;
        }
        // Flushes the contents to disk before the final name is made, so that a crash shortly
        // afterwards is less likely to leave a named file with missing data.
        const int fd = ::open(tmp.c_str(), O_RDONLY);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        // link() fails with EEXIST when path has appeared since create(), whereas rename() would
        // silently overwrite it.
        if (::link(tmp.c_str(), path.c_str()) != 0) {
            *why = "cannot name " + path + ": " + std::strerror(errno);
            return false;
        }
        ::unlink(tmp.c_str());
        tmp.clear();
        return true;
    }
};

void key(fitsfile *f, const char *k, const std::string &v, const char *c, int *st) {
    fits_write_key(f, TSTRING, k, const_cast<char *>(v.c_str()), c, st);
}
// A positive `digits` is the number of decimals; a negative one selects general format with that
// many significant digits, so -6 writes 4.6 without trailing zeros.
void key(fitsfile *f, const char *k, double v, int digits, const char *c, int *st) {
    fits_write_key_dbl(f, k, v, digits, c, st);
}
void key(fitsfile *f, const char *k, long v, const char *c, int *st) { fits_write_key(f, TLONG, k, &v, c, st); }
void flag(fitsfile *f, const char *k, bool v, const char *c, int *st) {
    // cfitsio expects an int behind the pointer for TLOGICAL; passing the address of a bool would
    // make it read beyond the object.
    int b = v ? 1 : 0;
    fits_write_key(f, TLOGICAL, k, &b, c, st);
}

// The DQ bits, as the header comment and the documentation give them.
const char *const kDqTable[] = {
    "DQ bits, with the JWST values:",
    "  1          DO_NOT_USE       no rate",
    "  2          SATURATED        a read saturated (it and later reads unused)",
    "  4          JUMP_DET         a jump (cosmic ray) split the ramp",
    "  16777216   (2^24)           fewer than two good reads in every co-add",
    "  2147483648 REFERENCE_PIXEL  a reference column",
};

}  // namespace

// The cfitsio status runs through the whole function: after the first error the remaining calls do
// nothing, and commit() reports it and withholds the file. r must hold sci, err and dq of width x
// rows pixels for each of the exposure's arrays.
bool writeRate(const std::string &path, const Exposure &e, const Params &p, const Result &r,
               const Provenance &prov, std::string *why) {
    Staged out;
    if (!out.create(path, why)) return false;
    fitsfile *f = out.f;
    int st = 0;
    fits_create_img(f, BYTE_IMG, 0, nullptr, &st);
    for (const std::string &rec : e.primary) fits_write_record(f, rec.c_str(), &st);
    // structural() removed the input's NEXTEND, so the card written here is the one that counts.
    // Two arrays give 6 extensions.
    key(f, "NEXTEND", static_cast<long>(3 * e.ramp.arrays), "SCI, ERR and DQ of each array", &st);
    key(f, "RATEPROG", prov.program, "program that made the rate image", &st);
    // Keeps the part after the last slash, "/data/n1/a.fits" becoming "a.fits", and cuts it to 68
    // characters, the longest string value that fits on one 80-column card.
    key(f, "RATESRC", e.source.substr(e.source.rfind('/') == std::string::npos ? 0 : e.source.rfind('/') + 1).substr(0, 68),
        "the exposure reduced", &st);
    flag(f, "SATCORR", true, "saturated reads and their later reads left out", &st);
    // A per-pixel map overrides the floor and has no single level, so -1 is written as a marker.
    key(f, "SATLEVEL", p.saturationMap.empty() ? p.saturation : -1.0, -10,
        p.saturationMap.empty() ? "[adu] saturation floor of the raw reads (0: none)" : "per-pixel map", &st);
    // True only when the correction was asked for and there are reference columns to do it with,
    // as in a width of 2112 with 2048 image columns. The request alone would misstate what was
    // done.
    const bool ref = p.reference && e.ramp.width > e.ramp.dataCols;
    flag(f, "REFCORR", ref, "reference rows interpolated in time, subtracted", &st);
    if (ref) {
        key(f, "REFCROWS", p.commonRows, "rows smoothed, part common to all outputs", &st);
        key(f, "REFOROWS", p.outputRows, "rows smoothed, each output's own part", &st);
        flag(f, "REFINTRP", p.interpolate, "interpolated to each pixel's moment in its row", &st);
    }
    flag(f, "LINCORR", p.linearity.terms > 0, "linearity corrected", &st);
    if (p.linearity.terms > 0) {
        // A calibration named by the caller takes precedence over the path that readLinearity()
        // stored.
        const std::string cal = prov.calibration.empty() ? p.linearity.source : prov.calibration;
        key(f, "LINCAL", cal.substr(cal.rfind('/') == std::string::npos ? 0 : cal.rfind('/') + 1).substr(0, 68),
            "linearity calibration used", &st);
        key(f, "LINTERMS", static_cast<long>(p.linearity.terms), "polynomial coefficients", &st);
    }
    flag(f, "JUMPCORR", p.threshold > 0, "jumps found by two-point differences", &st);
    if (p.threshold > 0) key(f, "JUMPTHR", p.threshold, -6, "[sigma] jump threshold", &st);
    key(f, "SLOPEFIT", std::string("OPTIMAL"), "GLS of differences, read and shot noise", &st);
    key(f, "NJUMP", r.jumps, "pixels with a jump", &st);
    key(f, "NSATUR", r.saturated, "pixels with a saturated read", &st);
    key(f, "NNORATE", r.unusable, "image pixels without a rate", &st);
    fits_write_history(f, "Rate from the reads: saturation, reference correction, linearity, jumps,", &st);
    fits_write_history(f, "slope by optimal weighting of each segment, segments and co-adds combined.", &st);
    for (const char *line : kDqTable) fits_write_comment(f, line, &st);
    // The checksum covers the HDU as it stands, so it has to follow the last card and pixel
    // written to it; a record added later would invalidate it. The same order is kept for the
    // extensions below.
    fits_write_chksum(f, &st);
    const long pixels = e.ramp.width * e.ramp.rows;
    // FITS lists the fastest-varying axis first, hence width before rows.
    long axes[2] = {e.ramp.width, e.ramp.rows};
    for (int a = 0; a < e.ramp.arrays && st == 0; ++a) {
        const std::size_t ai = static_cast<std::size_t>(a);
        for (int kind = 0; kind < 3 && st == 0; ++kind) {
            // Creating an image makes it the current HDU, to which the calls below apply.
            // ULONG_IMG stores unsigned 32-bit values by means of a BZERO offset, which the
            // reference bit, 2^31, needs because it does not fit a signed value.
            fits_create_img(f, kind == 2 ? ULONG_IMG : FLOAT_IMG, 2, axes, &st);
            key(f, "EXTNAME", std::string(kind == 0 ? "SCI" : kind == 1 ? "ERR" : "DQ"),
                kind == 0 ? "rate" : kind == 1 ? "one-sigma uncertainty of the rate" : "quality bits", &st);
            key(f, "EXTVER", static_cast<long>(a + 1), "array", &st);
            flag(f, "INHERIT", true, "the primary header's cards hold here too", &st);
            if (kind < 2) key(f, "BUNIT", std::string("adu/s"), "counts per second", &st);
            if (ai < e.arrayCards.size())
                for (const std::string &rec : e.arrayCards[ai]) fits_write_record(f, rec.c_str(), &st);
            if (kind == 0 && ai < r.readNoise.size())
                key(f, "RNUSED", r.readNoise[ai], -6, "[adu] read noise of one read, as fitted", &st);
            if (kind == 2)
                for (const char *line : kDqTable) fits_write_comment(f, line, &st);
            // cfitsio takes a non-const pointer for the pixels though it does not modify them
            // here, which is why the const is cast away.
            if (kind == 0) fits_write_img(f, TFLOAT, 1, pixels, const_cast<float *>(r.sci[ai].data()), &st);
            if (kind == 1) fits_write_img(f, TFLOAT, 1, pixels, const_cast<float *>(r.err[ai].data()), &st);
            if (kind == 2) fits_write_img(f, TUINT, 1, pixels, const_cast<uint32_t *>(r.dq[ai].data()), &st);
            fits_write_chksum(f, &st);
        }
    }
    // Also called when st is set: commit() then closes the file and returns false, and the
    // destructor removes the staged copy.
    return out.commit(path, st, why);
}

// Accepts either rows of coefficients or per-pixel cubes, not a mixture, and appends them in file
// order, which becomes the array order. Of shape it uses width, rows and arrays. On false *lin may
// hold what was read before the failure.
bool readLinearity(const std::string &path, const Ramp &shape, Linearity *lin, std::string *why) {
    *lin = Linearity();
    Reader r;
    if (!openFits(path, &r, why)) return false;
    int st = 0, hdus = 0;
    fits_get_num_hdus(r.f, &hdus, &st);
    const long pixels = shape.width * shape.rows;
    for (int h = 2; h <= hdus; ++h) {
        int type = 0, naxis = 0;
        fits_movabs_hdu(r.f, h, &type, &st);
        std::string name;
        if (st != 0 || type != IMAGE_HDU || !stringKey(r.f, "EXTNAME", &name) || name != "COEFFS") continue;
        LONGLONG axes[3] = {0, 0, 0};
        fits_get_img_dim(r.f, &naxis, &st);
        if (naxis >= 1 && naxis <= 3) fits_get_img_sizell(r.f, naxis, axes, &st);
        int anynul = 0;
        // Up to 16 coefficients are accepted. The perPixel test, and its counterpart in the cube
        // branch, sends a file that mixes the two kinds to the error below.
        if (naxis == 1 && axes[0] > 0 && axes[0] <= 16 && lin->perPixel.empty()) {
            std::vector<double> c(static_cast<std::size_t>(axes[0]));
            fits_read_img(r.f, TDOUBLE, 1, axes[0], nullptr, c.data(), &anynul, &st);
            lin->perArray.push_back(c);
            lin->terms = static_cast<int>(axes[0]);
        } else if (naxis == 3 && axes[0] == shape.width && axes[1] == shape.rows && axes[2] > 0 && axes[2] <= 16 &&
                   lin->perArray.empty()) {
            // One plane of coefficients per term: 5 terms for 2112 x 2048 pixels are 21,626,880
            // floats, or about 87 MB per array.
            std::vector<float> c(static_cast<std::size_t>(pixels * axes[2]));
            fits_read_img(r.f, TFLOAT, 1, static_cast<LONGLONG>(c.size()), nullptr, c.data(), &anynul, &st);
            lin->perPixel.push_back(std::move(c));
            lin->terms = static_cast<int>(axes[2]);
        } else {
            *why = path + ": a COEFFS extension of another shape than the exposure's arrays";
            return false;
        }
        if (st != 0) {
            *why = path + ": " + fitsText(st);
            return false;
        }
    }
    const std::size_t n = lin->perArray.size() + lin->perPixel.size();
    // terms holds the length of the last row read, so comparing the rows with it finds a
    // difference anywhere in the file.
    for (const auto &c : lin->perArray)
        if (static_cast<int>(c.size()) != lin->terms) {
            *why = path + ": the arrays' COEFFS differ in length";
            return false;
        }
    if (n == 0 || lin->terms < 1) {
        *why = path + " holds no linearity calibration (COEFFS extensions)";
        return false;
    }
    // One row for all arrays serves each of them.
    if (lin->perArray.size() == 1 && shape.arrays > 1)
        lin->perArray.assign(static_cast<std::size_t>(shape.arrays), lin->perArray.front());
    // One of the two lists is empty at this point, so the larger size is the number of arrays
    // calibrated. n was counted before a single row was spread over the arrays, so the message
    // gives the number found in the file.
    if (static_cast<long>(std::max(lin->perArray.size(), lin->perPixel.size())) != shape.arrays) {
        *why = path + ": calibrates " + std::to_string(n) + " arrays, the exposure has " +
               std::to_string(shape.arrays);
        return false;
    }
    lin->source = path;
    return true;
}

// Uses the same staging and running status as writeRate(). A file holding a single row is valid
// for an exposure of several arrays, since readLinearity() copies that row to each of them.
bool writeLinearity(const std::string &path, const std::vector<std::vector<double>> &coef, double validTo,
                    const std::vector<std::string> &comment, std::string *why) {
    Staged out;
    if (!out.create(path, why)) return false;
    fitsfile *f = out.f;
    int st = 0;
    fits_create_img(f, BYTE_IMG, 0, nullptr, &st);
    key(f, "CALTYPE", std::string("LINEARITY"), "linearity calibration", &st);
    key(f, "LINFORM", std::string("POLY"), "linear = sum of COEFFS[i] * signal^i", &st);
    // validTo is recorded for the file's users; readLinearity() does not read it back, so it does
    // not limit the correction there.
    key(f, "LINMAX", validTo, -10, "[adu] signal above the reset up to which it holds", &st);
    for (const std::string &c : comment) fits_write_comment(f, c.c_str(), &st);
    fits_write_chksum(f, &st);
    for (std::size_t a = 0; a < coef.size() && st == 0; ++a) {
        // A local copy, because fits_create_img() wants the address of a long as its list of axis
        // lengths.
        long n = static_cast<long>(coef[a].size());
        fits_create_img(f, DOUBLE_IMG, 1, &n, &st);
        key(f, "EXTNAME", std::string("COEFFS"), "coefficients, constant first", &st);
        key(f, "EXTVER", static_cast<long>(a + 1), "array", &st);
        fits_write_img(f, TDOUBLE, 1, n, const_cast<double *>(coef[a].data()), &st);
        fits_write_chksum(f, &st);
    }
    return out.commit(path, st, why);
}

std::string rateName(const std::string &input) {
    for (const char *ext : {".fits", ".fit", ".fts", ".FITS", ".FIT", ".FTS"}) {
        const std::size_t n = std::strlen(ext);
        // The strict size test keeps a bare ".fits" from becoming an empty stem. "n1.fits" gives
        // "n1_rate.fits"; other endings, mixed case among them, are kept and extended, so
        // "n1.Fits" gives "n1.Fits_rate.fits".
        if (input.size() > n && input.compare(input.size() - n, n, ext) == 0)
            return input.substr(0, input.size() - n) + "_rate.fits";
    }
    return input + "_rate.fits";
}

}  // namespace red
