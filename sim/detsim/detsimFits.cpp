// SPDX-License-Identifier: BSD-3-Clause
// detsimFits.cpp - the FITS writer: the image file built with cfitsio and
// saved under the next free name of the template.
#include "detsimFits.h"

#include <fcntl.h>
#include <fitsio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>

#include "detsimSave.h"
#include "simController.h"

namespace detsim {

std::string cfitsioError(int status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    char msg[FLEN_ERRMSG] = {};
    std::string detail;
    while (fits_read_errmsg(msg) != 0) {
        if (!detail.empty()) detail += "; ";
        detail += msg;
    }
    return std::string(text) + (detail.empty() ? "" : " (" + detail + ")");
}

namespace {

// A bounded copy of a fixed-size record text that may lack its terminator.
std::string field(const char *p, std::size_t cap) {
    std::size_t n = 0;
    while (n < cap && p[n] != '\0') ++n;
    return std::string(p, n);
}

// HIERARCH keyword words: letters, digits, _ and -; an index "[n]" becomes
// "_n", anything else _.
std::string keyName(const std::string &n) {
    std::string r;
    for (char c : n) {
        if (c == ']') continue;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
        r += ok ? c : '_';
    }
    return r;
}

// The attribute's type letter and units as the host defines them (letter 0
// when there is no such attribute).
struct AttrInfo {
    char type = 0;
    std::string units;
};

AttrInfo attrInfo(const std::string &name) {
    AttrInfo a;
    if (cmdCfgMemP == nullptr) return a;
    int i = sim::attrIndex(name);
    if (i < 0) return a;
    const cvEntryE &e = cmdCfgMemP->entries[i];
    a.type = e.panType;
    a.units = field(e.units, sizeof e.units);
    return a;
}

bool integerLetter(char t) { return t != 0 && std::strchr("CcSsIiLl", t) != nullptr; }

// One attribute/value block as a HIERARCH card: integers as integers, other
// numbers as they were read, texts quoted; the comment carries the units.
// override, when set, replaces the block's value text.
void blockCard(fitsfile *f, const char *group, const avBlock_t &b, int *st, const char *override = nullptr) {
    std::string name = field(b.avName, sizeof b.avName);
    if (name.empty()) return;
    std::string value = override != nullptr ? override : field(b.avValue, sizeof b.avValue);
    AttrInfo info = attrInfo(name);
    std::string comment = field(b.avComment, sizeof b.avComment);
    if (!info.units.empty()) comment = "[" + info.units + "] " + comment;
    std::string key = std::string("HIERARCH ") + group + " " + keyName(name);
    char *end = nullptr;
    double d = std::strtod(value.c_str(), &end);
    bool number = !value.empty() && end != nullptr && *end == '\0' && std::isfinite(d);
    bool integral = number && d == std::trunc(d) && std::fabs(d) < 9.0e15 &&
                    (integerLetter(info.type) || (info.type == 0 && value.find_first_of(".eE") == std::string::npos));
    if (integral) {
        LONGLONG v = static_cast<LONGLONG>(d);
        fits_write_key(f, TLONGLONG, key.c_str(), &v, comment.c_str(), st);
        return;
    }
    if (number) {
        // The digits of the value text (ten), or of a host time stamp.
        fits_write_key_dbl(f, key.c_str(), d, override != nullptr ? -16 : -10, comment.c_str(), st);
        return;
    }
    // "HIERARCH " key " = '" value "'" must fit the 80-column card.
    long room = 80 - static_cast<long>(key.size()) - 5;
    std::string v;
    for (char c : value) v += (c == '\'') ? '"' : c;
    if (room < 1) return;
    if (static_cast<long>(v.size()) > room) v.resize(static_cast<std::size_t>(room));
    fits_write_key(f, TSTRING, key.c_str(), const_cast<char *>(v.c_str()), comment.c_str(), st);
}

// The value text of a block by attribute name; empty when absent.
std::string blockValue(const avBlock_t *b, int n, const char *name) {
    for (int i = 0; b != nullptr && i < n; ++i)
        if (field(b[i].avName, sizeof b[i].avName) == name) return field(b[i].avValue, sizeof b[i].avValue);
    return std::string();
}

void intKey(fitsfile *f, const char *k, long v, const char *c, int *st) {
    fits_write_key(f, TLONG, k, &v, c, st);
}
void dblKey(fitsfile *f, const char *k, double v, const char *c, int *st) {
    fits_write_key(f, TDOUBLE, k, &v, c, st);
}
// A time in seconds to the millisecond.
void secKey(fitsfile *f, const char *k, double v, const char *c, int *st) {
    fits_write_key_fixdbl(f, k, v, 3, c, st);
}
void strKey(fitsfile *f, const char *k, const std::string &v, const char *c, int *st) {
    fits_write_key(f, TSTRING, k, const_cast<char *>(v.c_str()), c, st);
}
void logKey(fitsfile *f, const char *k, bool v, const char *c, int *st) {
    int b = v ? 1 : 0;
    fits_write_key(f, TLOGICAL, k, &b, c, st);
}

const char *modeName(long m) {
    switch (m) {
    case 0: return "STARE";
    case 1: return "SEP";
    default: return "OTHER";
    }
}

std::string sysError(int err) { return std::strerror(err); }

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
std::vector<Card> arrayCards(const FitsImage &img, int a) {
    char ext[16], datasec[64], biassec[64], detsec[64];
    std::snprintf(ext, sizeof ext, "ARRAY%d", a + 1);
    std::snprintf(datasec, sizeof datasec, "[1:%ld,1:%ld]", img.dataCols, img.rowsPerArray);
    std::snprintf(biassec, sizeof biassec, "[%ld:%ld,1:%ld]", img.dataCols + 1, img.width, img.rowsPerArray);
    std::snprintf(detsec, sizeof detsec, "[%ld:%ld,1:%ld]", a * img.dataCols + 1, (a + 1) * img.dataCols,
                  img.rowsPerArray);
    std::vector<Card> c = {
        {"EXTNAME", 'S', ext, 0, 0, "detector array"},
        {"INHERIT", 'L', "", 1, 0, "the primary header's cards hold here too"},
        {"ARRAYNUM", 'I', "", static_cast<double>(a + 1), 0, "array of the mosaic"},
        {"BUNIT", 'S', "adu", 0, 0, "counts of the controller's converter"},
        {"DATASEC", 'S', datasec, 0, 0, "image columns"},
    };
    if (img.dataCols < img.width) c.push_back({"BIASSEC", 'S', biassec, 0, 0, "reference columns"});
    c.push_back({"DETSEC", 'S', detsec, 0, 0, "place of DATASEC in DETSIZE"});
    c.push_back({"GAIN", 'D', "", img.gain, -7, "[electron/adu] conversion gain"});
    c.push_back({"RDNOISE", 'D', "", img.readNoise * img.gain, -7, "[electron] read noise of one read"});
    if (img.saturation.level > 0) c.push_back({"SATURATE", 'D', "", img.saturation.level, -10, img.saturation.comment});
    return c;
}

void writeCards(fitsfile *f, const std::vector<Card> &cards, int *st) {
    for (const Card &c : cards) {
        switch (c.type) {
        case 'S': strKey(f, c.key.c_str(), c.text, c.comment.c_str(), st); break;
        case 'L': logKey(f, c.key.c_str(), c.value != 0, c.comment.c_str(), st); break;
        case 'I': intKey(f, c.key.c_str(), static_cast<long>(c.value), c.comment.c_str(), st); break;
        default: fits_write_key_dbl(f, c.key.c_str(), c.value, c.digits, c.comment.c_str(), st); break;
        }
    }
}

// The primary header's cards: the exposure, its combination and outcome,
// its clocks and the attribute/value blocks (no data).
void primaryCards(fitsfile *f, const FitsImage &img, int *st) {
    const expParams_t &p = img.params;
    const bool oneRead = img.readIndex >= 0;
    std::string object = img.object.empty() ? blockValue(img.startBlocks, img.blocks, "object") : img.object;
    std::string observer =
        img.observer.empty() ? blockValue(img.startBlocks, img.blocks, "observer") : img.observer;
    fits_create_img(f, BYTE_IMG, 0, nullptr, st);
    strKey(f, "ORIGIN", "detsim", "simulated host of the detector methods library", st);
    fits_write_date(f, st);
    strKey(f, "INSTRUME", asciiText(img.instrument), "instrument", st);
    strKey(f, "DETECTOR", asciiText(img.detector), "detector", st);
    if (!img.imageType.empty()) strKey(f, "IMAGETYP", img.imageType, "type of image", st);
    strKey(f, "OBJECT", asciiText(object), "object observed", st);
    strKey(f, "OBSERVER", asciiText(observer), "observer", st);
    intKey(f, "IMAGENUM", img.imageNumber, "running number of the image file", st);
    if (img.cube)
        intKey(f, "NEXTEND", img.arrays + 1, "extensions: one cube per array, then the READS table", st);
    else
        intKey(f, "NEXTEND", img.arrays, "image extensions, one per array", st);
    char detsize[64];
    std::snprintf(detsize, sizeof detsize, "[1:%ld,1:%ld]", img.dataCols * img.arrays, img.rowsPerArray);
    strKey(f, "DETSIZE", detsize, "image columns of the mosaic, arrays side by side", st);
    dblKey(f, "EXPID", p.expID, "exposure identifier", st);
    const double requested = static_cast<double>(p.intTimeSec);
    const double integrated = img.exptimeSec >= 0 ? img.exptimeSec : requested;
    // Without the controller's record, the reads that the exposure asks for.
    const Combination comb = !img.combination.kind.empty() || oneRead
                                 ? img.combination
                                 : combination(p.fSamples, p.frmsPerRdOut, p.coAdds, p.totFrames);
    const long ncombine = std::max(comb.differences, 1L);
    secKey(f, "EXPTIME", integrated,
           oneRead    ? "[s] integration of this read, from its reset"
           : img.cube ? "[s] a co-add's reset to its last read"
                      : "[s] integration of one difference, as done",
           st);
    fits_write_key_dbl(f, "EXPREQ", requested, -7, "[s] integration time requested", st);
    intKey(f, "NCOMBINE", ncombine, "differences summed: rate*EXPTIME*NCOMBINE", st);
    if (!comb.kind.empty()) {
        strKey(f, "COMBINE", comb.kind, "CDS, FOWLER, READ or SUM of reads", st);
        fits_write_comment(f, ("Image: " + comb.text + ".").c_str(), st);
        if (img.cube)
            fits_write_comment(f, "Each array is a cube of the reads in order (NAXIS3); the READS table gives "
                                  "each read's number, co-add, time from its co-add's reset and UTC.", st);
    }
    intKey(f, "COADDS", p.coAdds, "co-adds", st);
    if (!oneRead && !img.cube)
        secKey(f, "EXPTOTAL", integrated * static_cast<double>(ncombine), "[s] EXPTIME times NCOMBINE", st);
    intKey(f, "FSAMPLES", p.fSamples, "Fowler samples", st);
    intKey(f, "PROCMODE", p.procMode, "process mode", st);
    strKey(f, "PROCNAME", modeName(p.procMode), "process mode name", st);
    intKey(f, "FRMSPRO", p.frmsPerRdOut, "frames per read-out", st);
    intKey(f, "NFRAMES", p.totFrames, "frames of the exposure", st);
    intKey(f, "DIGAVGS", p.digAvgs, "digital averages", st);
    intKey(f, "RDOUTTIM", p.rdOutTime, "[ms] read-out time", st);
    if (img.deviceSeed != 0) intKey(f, "DEVSEED", static_cast<long>(img.deviceSeed), "seed of the simulated detector", st);
    if (img.noiseSeed != 0) intKey(f, "NOISSEED", static_cast<long>(img.noiseSeed), "seed of the noise, with EXPNUM", st);
    if (img.exposureNumber >= 0) intKey(f, "EXPNUM", img.exposureNumber, "exposure of the run, for its noise", st);
    if (oneRead) {
        intKey(f, "READNUM", img.readIndex + 1, "read of the exposure, from 1", st);
        secKey(f, "READTIME", img.readTimeSec, "[s] start of the read after its co-add's reset", st);
        if (img.coaddNumber > 0) intKey(f, "COADDNUM", img.coaddNumber, "co-add of the read, from 1", st);
    }
    if (!img.outcome.state.empty()) {
        const Outcome &o = img.outcome;
        strKey(f, "EXPSTAT", o.state, "complete, stopped, aborted, failed or running", st);
        intKey(f, "NREADS", o.delivered, "reads delivered, of NFRAMES", st);
        if (o.state != "running") {
            intKey(f, "CAPSTAT", o.status, "status of the library's capture", st);
            strKey(f, "CAPREPLY", asciiText(o.reply).substr(0, 68), "reply of the library's capture", st);
        }
    }
    const bool haveStart = p.expStart > 0;
    const bool haveEnd = p.expEnd > 0 && p.expEnd >= p.expStart;
    const bool skewed = std::fabs(img.clockSkew) >= 0.0005 || (haveEnd && std::fabs(img.clockSkewEnd) >= 0.0005);
    strKey(f, "TIMESYS", "UTC", "time scale of DATE-OBS, DATE-END and MJD", st);
    if (haveStart) {
        const double start = p.expStart - img.clockSkew;
        strKey(f, "DATE-OBS", isoTime(start), "UTC start of the exposure", st);
        fits_write_key_fixdbl(f, "MJD-OBS", mjdOf(start), 8, "[d] MJD of DATE-OBS", st);
    }
    if (haveEnd) {
        const double end = p.expEnd - img.clockSkewEnd;
        strKey(f, "DATE-END", isoTime(end), "UTC end of the exposure", st);
        fits_write_key_fixdbl(f, "MJD-END", mjdOf(end), 8, "[d] MJD of DATE-END", st);
    }
    if (haveStart && skewed)
        strKey(f, "SIM-OBS", isoTime(p.expStart), "start on the simulated controller's clock", st);
    if (haveEnd && skewed) strKey(f, "SIM-END", isoTime(p.expEnd), "end on the simulated controller's clock", st);
    // The host's clock runs with the simulated controller's: ahead of the
    // real clock by the controller time that was not slept.
    if (haveStart) dblKey(f, "EXPSTART", p.expStart, "[s] host clock at the start (SIM-OBS)", st);
    if (haveEnd) dblKey(f, "EXPEND", p.expEnd, "[s] host clock at the end (SIM-END)", st);
    // The time stamps that the library publishes at the end of the capture
    // are this exposure's own, whenever the block was taken: its start in
    // both groups, its end where it is known, after the start.
    char startText[32], endText[32];
    std::snprintf(startText, sizeof startText, "%.6f", p.expStart);
    std::snprintf(endText, sizeof endText, "%.6f", p.expEnd);
    for (int g = 0; g < 2; ++g) {
        const avBlock_t *b = g == 0 ? img.startBlocks : img.endBlocks;
        const char *group = g == 0 ? "START" : "END";
        for (int i = 0; i < img.blocks && b != nullptr; ++i) {
            std::string name = field(b[i].avName, sizeof b[i].avName);
            if (name == "expStrtTime" && haveStart)
                blockCard(f, group, b[i], st, startText);
            else if (name == "expEndTime" && (g == 0 || !haveEnd))
                continue;
            else
                blockCard(f, group, b[i], st, name == "expEndTime" ? endText : nullptr);
        }
    }
}

// The memory that each saving thread builds its files in, kept from one
// file to the next (fresh pages cost more than clearing used ones).
struct BuildMemory {
    void *p = nullptr;
    std::size_t n = 0;
    ~BuildMemory() { std::free(p); }
};
thread_local BuildMemory g_build;

// The FITS file in memory: the primary header, then one extension per
// array. *mem is the thread's build memory, valid until its next build.
bool buildFits(const FitsImage &img, void **mem, std::size_t *size, std::string *why) {
    // Room for the whole file at once (the headers and 32-bit pixels at
    // most), so that it is never copied while it grows. cfitsio takes the
    // whole initial buffer for file content: zeroed, so that no earlier
    // image's bytes read as HDUs.
    const std::size_t pixels = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.rowsPerArray) *
                               static_cast<std::size_t>(img.arrays);
    const std::size_t want = (pixels * 4 / 2880 + 32 + 8 * static_cast<std::size_t>(img.arrays)) * 2880;
    if (g_build.n < want) {
        std::free(g_build.p);
        g_build.p = std::calloc(1, want);
        g_build.n = g_build.p != nullptr ? want : 0;
    } else {
        std::memset(g_build.p, 0, want);
    }
    if (g_build.p == nullptr) {
        *why = "no memory for the image";
        return false;
    }
    *mem = g_build.p;
    *size = want;
    fitsfile *f = nullptr;
    int st = 0;
    fits_create_memfile(&f, mem, size, 2880 * 1024, std::realloc, &st);
    if (st != 0) {
        *why = "cannot build the image: " + cfitsioError(st);
        return false;
    }
    primaryCards(f, img, &st);
    fits_write_chksum(f, &st);

    const long n = img.width * img.rowsPerArray;
    for (int a = 0; a < img.arrays && st == 0; ++a) {
        const int32_t *px = img.pixels + a * n;
        // Values that fit 16 bits unsigned are stored as 16-bit (BZERO 32768).
        bool fits16 = true;
        for (long i = 0; i < n && fits16; ++i) fits16 = px[i] >= 0 && px[i] <= 65535;
        long axes[2] = {img.width, img.rowsPerArray};
        fits_create_img(f, fits16 ? USHORT_IMG : LONG_IMG, 2, axes, &st);
        writeCards(f, arrayCards(img, a), &st);
        long first[2] = {1, 1};
        fits_write_pix(f, TINT, first, n, const_cast<int32_t *>(px), &st);
        fits_write_chksum(f, &st);
    }
    LONGLONG head = 0, data = 0, end = 0;
    fits_flush_file(f, &st);
    fits_get_hduaddrll(f, &head, &data, &end, &st);
    int closeSt = 0;
    fits_close_file(f, &closeSt);
    // cfitsio may have moved the memory while the file grew.
    g_build.p = *mem;
    g_build.n = std::max(g_build.n, *size);
    if (st == 0) st = closeSt;
    if (st != 0) {
        *why = "building " + img.path + ": " + cfitsioError(st);
        return false;
    }
    *size = static_cast<std::size_t>(end);
    return true;
}

// The image's bytes into an unnamed file of the folder, flushed and named
// there; never over an existing name. EEXIST in *err when the name is taken.
bool placeImage(const void *bytes, std::size_t size, const Folder &folder, const std::string &name, AtomicFile *file,
                std::string *why, int *err) {
    *err = 0;
    if (file->fd() < 0 && (!file->create(folder, folder.shown(name), why) || !file->write(bytes, size, why)))
        return false;
    return file->commit(name, false, why, err);
}

}  // namespace

namespace {
bool hasImage(const FitsImage &img, std::string *why) {
    if (img.pixels == nullptr || img.width <= 0 || img.rowsPerArray <= 0 || img.arrays <= 0 || img.dataCols <= 0 ||
        img.dataCols > img.width) {
        *why = "no image to write";
        return false;
    }
    return true;
}
}  // namespace

bool writeFits(const FitsImage &img, std::string *why) {
    if (!hasImage(img, why)) return false;
    Folder folder;
    const std::string dir = folderOf(img.path);
    if (!folder.open(dir, false, why)) {
        *why = "cannot create a temporary file in " + dir + ": " + sysError(errno);
        return false;
    }
    void *mem = nullptr;
    std::size_t size = 0;
    AtomicFile file;
    int err = 0;
    return buildFits(img, &mem, &size, why) && placeImage(mem, size, folder, baseName(img.path), &file, why, &err);
}

bool saveImage(FitsImage img, const std::string &folder, const std::string &tpl, long *number,
               std::string *path, std::string *note, std::string *why) {
    Folder dir;
    if (!hasImage(img, why) || !dir.open(folder, true, why)) return false;
    return saveImage(img, dir, tpl, number, path, note, why);
}

namespace {
// Names the file under the template's next free name, from *number on, or
// else a fallback name. put(k, shown) makes the file hold the image that
// carries number k (its header holds it), made again where it is gone.
bool nameFile(AtomicFile *file, const Folder &dir, const std::string &tpl, long *number,
              const std::function<bool(long, const std::string &)> &put, std::string *path, std::string *note,
              std::string *why) {
    note->clear();
    long n = *number, held = -1;
    std::string nameWhy;
    for (int attempt = 0; attempt < 1000; ++attempt, ++n) {
        std::string name;
        if (!nextFileName(dir, tpl, &n, &name, &nameWhy)) break;
        if (!put(n, dir.shown(name))) return false;
        held = n;
        int err = 0;
        if (file->commit(name, false, why, &err)) {
            *number = n + 1;
            *path = dir.shown(name);
            return true;
        }
        // Another writer took the name: the next number. A name that the
        // file system refuses leaves the image to a fallback name.
        // A failed flush has lost the file.
        if (err == 0) return false;
        if (err != EEXIST) {
            nameWhy = *why;
            break;
        }
    }
    std::string fallbackWhy = "no free fallback name";
    for (long k = n; k < n + 100000; ++k) {
        std::string name;
        if (!nextFileName(dir, "detsim_fallback_%05d%s", &k, &name, &fallbackWhy)) break;
        if (!put(held >= 0 ? held : n, dir.shown(name))) return false;
        int err = 0;
        if (file->commit(name, false, &fallbackWhy, &err)) {
            *path = dir.shown(name);
            *note = "image kept as " + *path + ": " + nameWhy;
            return true;
        }
        if (err != EEXIST) break;
    }
    *why = nameWhy + "; " + fallbackWhy;
    return false;
}
}  // namespace

bool saveImage(FitsImage img, const Folder &dir, const std::string &tpl, long *number, std::string *path,
               std::string *note, std::string *why) {
    note->clear();
    if (!hasImage(img, why)) return false;
    // The number goes into the header: the name is chosen first, and the
    // image is built again only if that name is taken meanwhile.
    void *mem = nullptr;
    std::size_t size = 0;
    AtomicFile file;
    long built = -1;
    auto put = [&](long k, const std::string &shown) {
        if (file.fd() >= 0 && built == k) return true;
        img.imageNumber = k;
        img.path = shown;
        if (built != k && !buildFits(img, &mem, &size, why)) return false;
        built = k;
        return file.create(dir, shown, why) && file.write(mem, size, why);
    };
    return nameFile(&file, dir, tpl, number, put, path, note, why);
}

// ---- SEP cubes ---------------------------------------------------------------

namespace {

constexpr std::size_t kBlock = 2880;

std::size_t padded(std::size_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// FITS checksums: the 1's-complement sum of the big-endian 32-bit words.
uint32_t fold(uint64_t s) {
    while ((s >> 32) != 0) s = (s & 0xffffffffu) + (s >> 32);
    return static_cast<uint32_t>(s);
}
uint32_t onesAdd(uint32_t a, uint32_t b) { return fold(static_cast<uint64_t>(a) + b); }
// The sum of bytes that begin `shift` bytes into a word: the word-aligned
// sum turned right by that many bytes (2^8 is a unit mod 2^32 - 1).
uint32_t shifted(uint32_t sum, std::size_t shift) {
    const unsigned r = static_cast<unsigned>(shift % 4) * 8;
    return r == 0 ? sum : (sum >> r) | (sum << (32 - r));
}
uint32_t wordSum(const unsigned char *p, std::size_t n) {
    uint64_t s = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        s += static_cast<uint32_t>(p[i]) << 24 | static_cast<uint32_t>(p[i + 1]) << 16 |
             static_cast<uint32_t>(p[i + 2]) << 8 | p[i + 3];
    uint32_t last = 0;
    for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<uint32_t>(p[i + k]) << (24 - 8 * k);
    return fold(s + last);
}

// The CHECKSUM card of a header whose DATASUM already holds datasum.
void sealHeader(std::string *h, uint32_t datasum) {
    for (std::size_t at = 0; at + 80 <= h->size(); at += 80) {
        if (h->compare(at, 11, "CHECKSUM= '") != 0) continue;
        h->replace(at + 11, 16, 16, '0');
        const uint32_t sum =
            onesAdd(wordSum(reinterpret_cast<const unsigned char *>(h->data()), h->size()), datasum);
        char ascii[17] = {};
        ffesum(sum, 1, ascii);
        h->replace(at + 11, 16, ascii, 16);
        return;
    }
}

// The value of a card: FITS's fixed format, texts quoted.
std::string cardText(const Card &c) {
    char v[72];
    switch (c.type) {
    case 'S': {
        std::string q;
        for (char ch : c.text) q += ch == '\'' ? std::string("''") : std::string(1, ch);
        if (q.size() < 8) q.resize(8, ' ');
        // Padded to column 30 as cfitsio and astropy write texts (astropy
        // writes the CHECKSUM card again that way to verify it).
        std::snprintf(v, sizeof v, "%-20s", ("'" + q + "'").c_str());
        break;
    }
    case 'L': std::snprintf(v, sizeof v, "%20s", c.value != 0 ? "T" : "F"); break;
    case 'I': std::snprintf(v, sizeof v, "%20lld", static_cast<long long>(c.value)); break;
    default: {
        char d[40];
        std::snprintf(d, sizeof d, "%.*G", c.digits < 0 ? -c.digits : c.digits, c.value);
        std::string t = d;
        if (t.find('.') == std::string::npos) {
            std::size_t e = t.find('E');
            t.insert(e == std::string::npos ? t.size() : e, ".");
        }
        std::snprintf(v, sizeof v, "%20s", t.c_str());
        break;
    }
    }
    std::string card = c.key;
    card.resize(8, ' ');
    card += "= ";
    card += v;
    if (!c.comment.empty()) card += " / " + c.comment;
    card.resize(80, ' ');
    return card;
}

// A header of cards, END and the blank fill.
std::string headerOf(const std::vector<Card> &cards) {
    std::string h;
    for (const Card &c : cards) h += cardText(c);
    h += std::string("END").append(77, ' ');
    h.resize(padded(h.size()), ' ');
    return h;
}

// The header that cfitsio builds in memory for fill (on a file with a
// primary HDU), and the HDU's bytes: header, or header and data.
bool memoryHdu(const std::function<void(fitsfile *, int *)> &fill, int hdu, std::string *bytes, std::string *why) {
    std::size_t size = 8 * kBlock;
    void *mem = std::malloc(size);
    if (mem == nullptr) {
        *why = "no memory for a header";
        return false;
    }
    fitsfile *f = nullptr;
    int st = 0;
    fits_create_memfile(&f, &mem, &size, 8 * kBlock, std::realloc, &st);
    if (st == 0) fill(f, &st);
    fits_write_chksum(f, &st);
    LONGLONG head = 0, data = 0, end = 0;
    fits_flush_file(f, &st);
    if (st == 0) fits_movabs_hdu(f, hdu, nullptr, &st);
    fits_get_hduaddrll(f, &head, &data, &end, &st);
    int closeSt = 0;
    if (f != nullptr) fits_close_file(f, &closeSt);
    if (st == 0) st = closeSt;
    if (st == 0 && static_cast<std::size_t>(end) <= size)
        bytes->assign(static_cast<const char *>(mem) + head, static_cast<std::size_t>(end - head));
    std::free(mem);
    if (st != 0) {
        *why = "building a header: " + cfitsioError(st);
        return false;
    }
    return true;
}

// The primary header of a cube, blank cards before END filling `room`
// bytes (0: its own size).
bool cubePrimary(const FitsImage &img, std::size_t room, std::string *h, std::string *why) {
    if (!memoryHdu([&](fitsfile *f, int *st) { primaryCards(f, img, st); }, 1, h, why)) return false;
    if (room == 0) return true;
    std::size_t endAt = 0;
    while (endAt + 80 <= h->size() && h->compare(endAt, 8, "END     ") != 0) endAt += 80;
    if (endAt + 80 > room) {
        *why = "the primary header outgrew its room";
        return false;
    }
    std::string out = h->substr(0, endAt);
    out.resize(room - 80, ' ');
    out += std::string("END").append(77, ' ');
    *h = std::move(out);
    sealHeader(h, 0);
    return true;
}

}  // namespace

CubeFile::~CubeFile() = default;

void CubeFile::discard() {
    file_.discard();
    reads_.clear();
    sums_.clear();
}

long long CubeFile::planeBytes() const {
    return static_cast<long long>(shape_.width) * shape_.rowsPerArray * bytes_;
}

long long CubeFile::extensionAt(int a, long planes) const {
    const long long data = planeBytes() * planes, block = static_cast<long long>(kBlock);
    return static_cast<long long>(primaryBytes_) + a * (block + (data + block - 1) / block * block);
}

bool CubeFile::begin(const FitsImage &first, long planes, bool sixteen, const Folder &folder, std::string *why) {
    discard();
    if (!hasImage(first, why)) return false;
    shape_ = first;
    shape_.pixels = nullptr;
    bytes_ = sixteen ? 2 : 4;
    room_ = std::max(planes, 1L);
    // The primary header is written last, when the exposure has ended: room
    // for its cards as they stand now and two blocks more.
    FitsImage head = first;
    head.cube = true;
    head.readIndex = -1;
    std::string h;
    if (!cubePrimary(head, 0, &h, why)) return false;
    primaryBytes_ = h.size() + 2 * kBlock;
    sums_.assign(static_cast<std::size_t>(first.arrays), {});
    folder_ = &folder;
    return file_.create(folder, "the SEP cube in " + folder.path(), why);
}

bool CubeFile::add(const FitsImage &img, const CubeRead &row, std::string *why) {
    if (file_.fd() < 0) {
        *why = "the cube is gone";
        return false;
    }
    if (img.width != shape_.width || img.rowsPerArray != shape_.rowsPerArray || img.arrays != shape_.arrays) {
        *why = "a read of another size than the cube's";
        file_.discard();
        return false;
    }
    const long k = static_cast<long>(reads_.size());
    if (k >= room_) {
        *why = "more reads than the exposure's " + std::to_string(room_);
        file_.discard();
        return false;
    }
    const std::size_t n = static_cast<std::size_t>(img.width * img.rowsPerArray);
    const std::size_t bytes = static_cast<std::size_t>(planeBytes());
    plane_.resize(bytes);
    unsigned char *out = plane_.data();
    for (int a = 0; a < img.arrays; ++a) {
        const int32_t *px = img.pixels + static_cast<std::size_t>(a) * n;
        // Big-endian: 16-bit with BZERO 32768 (the converter's range), or
        // 32-bit signed.
        if (bytes_ == 2) {
            for (std::size_t i = 0; i < n; ++i) {
                const uint16_t u = static_cast<uint16_t>(std::min(65535, std::max(0, px[i])) ^ 0x8000);
                out[2 * i] = static_cast<unsigned char>(u >> 8);
                out[2 * i + 1] = static_cast<unsigned char>(u);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const uint32_t u = static_cast<uint32_t>(px[i]);
                out[4 * i] = static_cast<unsigned char>(u >> 24);
                out[4 * i + 1] = static_cast<unsigned char>(u >> 16);
                out[4 * i + 2] = static_cast<unsigned char>(u >> 8);
                out[4 * i + 3] = static_cast<unsigned char>(u);
            }
        }
        sums_[static_cast<std::size_t>(a)].push_back(wordSum(out, bytes));
        const long long at = extensionAt(a, room_) + static_cast<long long>(kBlock) + planeBytes() * k;
        if (!file_.writeAt(out, bytes, at, why)) return false;
    }
    reads_.push_back(row);
    return true;
}

bool CubeFile::finish(FitsImage head, const std::string &tpl, long *number, std::string *path, std::string *note,
                      std::string *why) {
    const long n = static_cast<long>(reads_.size());
    if (file_.fd() < 0 || n == 0) {
        *why = file_.fd() < 0 ? "the cube is gone" : "no read to keep";
        discard();
        return false;
    }
    const long long bytes = planeBytes(), data = bytes * n;
    // Fewer reads than room was made for: each array's planes move down to
    // follow the header before them, and the fill after them is zeroed.
    std::vector<unsigned char> chunk;
    for (int a = 0; a < shape_.arrays; ++a) {
        const long long from = extensionAt(a, room_) + static_cast<long long>(kBlock);
        const long long to = extensionAt(a, n) + static_cast<long long>(kBlock);
        for (long long done = 0; from != to && done < data;) {
            const std::size_t step = static_cast<std::size_t>(std::min(data - done, 8LL << 20));
            chunk.resize(step);
            const ssize_t r = pread64(file_.fd(), chunk.data(), step, static_cast<off64_t>(from + done));
            if (r != static_cast<ssize_t>(step)) {
                *why = "reading the cube back: " + std::string(r < 0 ? std::strerror(errno) : "short read");
                discard();
                return false;
            }
            if (!file_.writeAt(chunk.data(), step, to + done, why)) return false;
            done += static_cast<long long>(step);
        }
        const long long block = static_cast<long long>(kBlock);
        const std::string fill(static_cast<std::size_t>((block - data % block) % block), '\0');
        if (!fill.empty() && !file_.writeAt(fill.data(), fill.size(), to + data, why))
            return false;
    }
    // Each array's header: NAXIS3 = the reads, its checksums from the
    // planes' sums as they were written.
    for (int a = 0; a < shape_.arrays; ++a) {
        uint32_t datasum = 0;
        for (long k = 0; k < n; ++k)
            datasum = onesAdd(datasum, shifted(sums_[static_cast<std::size_t>(a)][static_cast<std::size_t>(k)],
                                               static_cast<std::size_t>(bytes % 4 * k % 4)));
        std::vector<Card> cards = {
            {"XTENSION", 'S', "IMAGE", 0, 0, "image extension"},
            {"BITPIX", 'I', "", static_cast<double>(bytes_ * 8), 0, "bits per pixel"},
            {"NAXIS", 'I', "", 3, 0, "columns, rows, reads"},
            {"NAXIS1", 'I', "", static_cast<double>(shape_.width), 0, "columns"},
            {"NAXIS2", 'I', "", static_cast<double>(shape_.rowsPerArray), 0, "rows"},
            {"NAXIS3", 'I', "", static_cast<double>(n), 0, "reads, in order"},
            {"PCOUNT", 'I', "", 0, 0, "no parameters"},
            {"GCOUNT", 'I', "", 1, 0, "one group"},
        };
        if (bytes_ == 2) {
            cards.push_back({"BZERO", 'I', "", 32768, 0, "offset of the unsigned 16-bit values"});
            cards.push_back({"BSCALE", 'I', "", 1, 0, "no scaling"});
        }
        for (Card &c : arrayCards(shape_, a)) cards.push_back(std::move(c));
        cards.push_back({"CHECKSUM", 'S', "0000000000000000", 0, 0, "HDU checksum"});
        cards.push_back({"DATASUM", 'S', std::to_string(datasum), 0, 0, "data unit checksum"});
        std::string h = headerOf(cards);
        sealHeader(&h, datasum);
        if (h.size() != kBlock) {
            *why = "an array's header outgrew its block";
            discard();
            return false;
        }
        if (!file_.writeAt(h.data(), h.size(), extensionAt(a, n), why)) return false;
    }
    // The reads' table after the last array.
    std::string table;
    const auto reads = reads_;
    auto fillTable = [&reads](fitsfile *f, int *st) {
        const char *names[] = {"READNUM", "COADDNUM", "READTIME", "EXPTIME", "MJD", "DATE"};
        const char *forms[] = {"1J", "1J", "1D", "1D", "1D", "23A"};
        const char *units[] = {"", "", "s", "s", "d", ""};
        fits_create_tbl(f, BINARY_TBL, static_cast<LONGLONG>(reads.size()), 6, const_cast<char **>(names),
                        const_cast<char **>(forms), const_cast<char **>(units), "READS", st);
        const char *comments[] = {"read of the exposure, from 1", "co-add of the read, from 1",
                                  "[s] start of the read after its co-add's reset",
                                  "[s] integration of the read, from its reset",
                                  "[d] MJD (UTC) the read reached the saving side",
                                  "UTC the read reached the saving side"};
        for (int c = 0; c < 6; ++c) {
            char key[16];
            std::snprintf(key, sizeof key, "TTYPE%d", c + 1);
            fits_modify_comment(f, key, comments[c], st);
        }
        for (std::size_t i = 0; i < reads.size() && *st == 0; ++i) {
            const CubeRead &r = reads[i];
            const LONGLONG row = static_cast<LONGLONG>(i + 1);
            long num = r.number, coadd = r.coadd;
            double t = r.readTime, mjd = mjdOf(r.utc);
            std::string date = isoTime(r.utc);
            char *text = const_cast<char *>(date.c_str());
            fits_write_col(f, TLONG, 1, row, 1, 1, &num, st);
            fits_write_col(f, TLONG, 2, row, 1, 1, &coadd, st);
            fits_write_col(f, TDOUBLE, 3, row, 1, 1, &t, st);
            fits_write_col(f, TDOUBLE, 4, row, 1, 1, &t, st);
            fits_write_col(f, TDOUBLE, 5, row, 1, 1, &mjd, st);
            fits_write_col(f, TSTRING, 6, row, 1, 1, &text, st);
        }
    };
    if (!memoryHdu(fillTable, 2, &table, why)) {
        discard();
        return false;
    }
    const long long tableAt = extensionAt(shape_.arrays, n);
    if (!file_.writeAt(table.data(), table.size(), tableAt, why) ||
        !file_.truncate(tableAt + static_cast<long long>(table.size()), why))
        return false;
    // The primary header, with the name's number, fills its room.
    head.cube = true;
    head.readIndex = -1;
    auto put = [&](long k, const std::string &shown) {
        if (file_.fd() < 0) {
            *why = "the cube is gone";
            return false;
        }
        head.imageNumber = k;
        head.path = shown;
        std::string h;
        return cubePrimary(head, primaryBytes_, &h, why) && file_.writeAt(h.data(), h.size(), 0, why);
    };
    const bool ok = nameFile(&file_, *folder_, tpl, number, put, path, note, why);
    discard();
    return ok;
}

}  // namespace detsim
