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

std::string folderOf(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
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
    const expParams_t &p = img.params;
    const bool oneRead = img.readIndex >= 0;
    std::string object = img.object.empty() ? blockValue(img.startBlocks, img.blocks, "object") : img.object;
    std::string observer =
        img.observer.empty() ? blockValue(img.startBlocks, img.blocks, "observer") : img.observer;
    fits_create_img(f, BYTE_IMG, 0, nullptr, &st);
    strKey(f, "ORIGIN", "detsim", "simulated host of the detector methods library", &st);
    fits_write_date(f, &st);
    strKey(f, "INSTRUME", asciiText(img.instrument), "instrument", &st);
    strKey(f, "DETECTOR", asciiText(img.detector), "detector", &st);
    if (!img.imageType.empty()) strKey(f, "IMAGETYP", img.imageType, "type of image", &st);
    strKey(f, "OBJECT", asciiText(object), "object observed", &st);
    strKey(f, "OBSERVER", asciiText(observer), "observer", &st);
    intKey(f, "IMAGENUM", img.imageNumber, "running number of the image file", &st);
    intKey(f, "NEXTEND", img.arrays, "image extensions, one per array", &st);
    char detsize[64];
    std::snprintf(detsize, sizeof detsize, "[1:%ld,1:%ld]", img.dataCols * img.arrays, img.rowsPerArray);
    strKey(f, "DETSIZE", detsize, "image columns of the mosaic, arrays side by side", &st);
    dblKey(f, "EXPID", p.expID, "exposure identifier", &st);
    const double requested = static_cast<double>(p.intTimeSec);
    const double integrated = img.exptimeSec >= 0 ? img.exptimeSec : requested;
    // Without the controller's record, the reads that the exposure asks for.
    const Combination comb = !img.combination.kind.empty() || oneRead
                                 ? img.combination
                                 : combination(p.fSamples, p.frmsPerRdOut, p.coAdds, p.totFrames);
    const long ncombine = std::max(comb.differences, 1L);
    secKey(f, "EXPTIME", integrated,
           oneRead ? "[s] integration of this read, from its reset" : "[s] integration of one difference, as done", &st);
    fits_write_key_dbl(f, "EXPREQ", requested, -7, "[s] integration time requested", &st);
    intKey(f, "NCOMBINE", ncombine, "differences summed: rate*EXPTIME*NCOMBINE", &st);
    if (!comb.kind.empty()) {
        strKey(f, "COMBINE", comb.kind, "CDS, FOWLER, READ or SUM of reads", &st);
        fits_write_comment(f, ("Image: " + comb.text + ".").c_str(), &st);
    }
    intKey(f, "COADDS", p.coAdds, "co-adds", &st);
    if (!oneRead)
        secKey(f, "EXPTOTAL", integrated * static_cast<double>(ncombine), "[s] EXPTIME times NCOMBINE", &st);
    intKey(f, "FSAMPLES", p.fSamples, "Fowler samples", &st);
    intKey(f, "PROCMODE", p.procMode, "process mode", &st);
    strKey(f, "PROCNAME", modeName(p.procMode), "process mode name", &st);
    intKey(f, "FRMSPRO", p.frmsPerRdOut, "frames per read-out", &st);
    intKey(f, "NFRAMES", p.totFrames, "frames of the exposure", &st);
    intKey(f, "DIGAVGS", p.digAvgs, "digital averages", &st);
    intKey(f, "RDOUTTIM", p.rdOutTime, "[ms] read-out time", &st);
    if (oneRead) {
        intKey(f, "READNUM", img.readIndex + 1, "read of the exposure, from 1", &st);
        secKey(f, "READTIME", img.readTimeSec, "[s] start of the read after its co-add's reset", &st);
        if (img.coaddNumber > 0) intKey(f, "COADDNUM", img.coaddNumber, "co-add of the read, from 1", &st);
    }
    if (!img.outcome.state.empty()) {
        const Outcome &o = img.outcome;
        strKey(f, "EXPSTAT", o.state, "complete, stopped, aborted, failed or running", &st);
        intKey(f, "NREADS", o.delivered, "reads delivered, of NFRAMES", &st);
        if (o.state != "running") {
            intKey(f, "CAPSTAT", o.status, "status of the library's capture", &st);
            strKey(f, "CAPREPLY", asciiText(o.reply).substr(0, 68), "reply of the library's capture", &st);
        }
    }
    const bool haveStart = p.expStart > 0;
    const bool haveEnd = p.expEnd > 0 && p.expEnd >= p.expStart;
    const bool skewed = std::fabs(img.clockSkew) >= 0.0005 || (haveEnd && std::fabs(img.clockSkewEnd) >= 0.0005);
    strKey(f, "TIMESYS", "UTC", "time scale of DATE-OBS, DATE-END and MJD", &st);
    if (haveStart) {
        const double start = p.expStart - img.clockSkew;
        strKey(f, "DATE-OBS", isoTime(start), "UTC start of the exposure", &st);
        fits_write_key_fixdbl(f, "MJD-OBS", mjdOf(start), 8, "[d] MJD of DATE-OBS", &st);
    }
    if (haveEnd) {
        const double end = p.expEnd - img.clockSkewEnd;
        strKey(f, "DATE-END", isoTime(end), "UTC end of the exposure", &st);
        fits_write_key_fixdbl(f, "MJD-END", mjdOf(end), 8, "[d] MJD of DATE-END", &st);
    }
    if (haveStart && skewed)
        strKey(f, "SIM-OBS", isoTime(p.expStart), "start on the simulated controller's clock", &st);
    if (haveEnd && skewed) strKey(f, "SIM-END", isoTime(p.expEnd), "end on the simulated controller's clock", &st);
    // The host's clock runs with the simulated controller's: ahead of the
    // real clock by the controller time that was not slept.
    if (haveStart) dblKey(f, "EXPSTART", p.expStart, "[s] host clock at the start (SIM-OBS)", &st);
    if (haveEnd) dblKey(f, "EXPEND", p.expEnd, "[s] host clock at the end (SIM-END)", &st);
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
                blockCard(f, group, b[i], &st, startText);
            else if (name == "expEndTime" && (g == 0 || !haveEnd))
                continue;
            else
                blockCard(f, group, b[i], &st, name == "expEndTime" ? endText : nullptr);
        }
    }
    fits_write_chksum(f, &st);

    const long n = img.width * img.rowsPerArray;
    char datasec[64], biassec[64];
    std::snprintf(datasec, sizeof datasec, "[1:%ld,1:%ld]", img.dataCols, img.rowsPerArray);
    std::snprintf(biassec, sizeof biassec, "[%ld:%ld,1:%ld]", img.dataCols + 1, img.width, img.rowsPerArray);
    for (int a = 0; a < img.arrays && st == 0; ++a) {
        const int32_t *px = img.pixels + a * n;
        // Values that fit 16 bits unsigned are stored as 16-bit (BZERO 32768).
        bool fits16 = true;
        for (long i = 0; i < n && fits16; ++i) fits16 = px[i] >= 0 && px[i] <= 65535;
        long axes[2] = {img.width, img.rowsPerArray};
        fits_create_img(f, fits16 ? USHORT_IMG : LONG_IMG, 2, axes, &st);
        char ext[16];
        std::snprintf(ext, sizeof ext, "ARRAY%d", a + 1);
        strKey(f, "EXTNAME", ext, "detector array", &st);
        logKey(f, "INHERIT", true, "the primary header's cards hold here too", &st);
        intKey(f, "ARRAYNUM", a + 1, "array of the mosaic", &st);
        strKey(f, "BUNIT", "adu", "counts of the controller's converter", &st);
        strKey(f, "DATASEC", datasec, "image columns", &st);
        if (img.dataCols < img.width) strKey(f, "BIASSEC", biassec, "reference columns", &st);
        char detsec[64];
        std::snprintf(detsec, sizeof detsec, "[%ld:%ld,1:%ld]", a * img.dataCols + 1, (a + 1) * img.dataCols,
                      img.rowsPerArray);
        strKey(f, "DETSEC", detsec, "place of DATASEC in DETSIZE", &st);
        fits_write_key_dbl(f, "GAIN", img.gain, -7, "[electron/adu] conversion gain", &st);
        fits_write_key_dbl(f, "RDNOISE", img.readNoise * img.gain, -7, "[electron] read noise of one read", &st);
        if (img.saturation.level > 0)
            fits_write_key_dbl(f, "SATURATE", img.saturation.level, -10, img.saturation.comment.c_str(), &st);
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

bool saveImage(FitsImage img, const Folder &dir, const std::string &tpl, long *number, std::string *path,
               std::string *note, std::string *why) {
    note->clear();
    if (!hasImage(img, why)) return false;
    // The number goes into the header: the name is chosen first, and the
    // image is built again only if that name is taken meanwhile.
    long n = *number;
    std::string nameWhy;
    void *mem = nullptr;
    std::size_t size = 0;
    AtomicFile file;
    bool built = false;
    auto build = [&](long k) {
        img.imageNumber = k;
        return built = buildFits(img, &mem, &size, why);
    };
    for (int attempt = 0; attempt < 1000; ++attempt, ++n) {
        std::string name;
        if (!nextFileName(dir, tpl, &n, &name, &nameWhy)) break;
        img.path = dir.shown(name);
        if (file.fd() < 0 && !build(n)) break;
        int err = 0;
        if (placeImage(mem, size, dir, name, &file, why, &err)) {
            *number = n + 1;
            *path = img.path;
            return true;
        }
        if (err != EEXIST) {
            // The file is gone with its reason; a name refused by the file
            // system still leaves the image to a fallback name.
            if (file.fd() >= 0 || err == 0) return false;
            nameWhy = *why;
            break;
        }
        // Another writer took the name: the next number, with the header
        // rebuilt to carry it.
        file.discard();
    }
    // The template gives no usable name: keep the image under a fallback one.
    if (file.fd() < 0 && !built && !build(n)) return false;
    std::string fallbackWhy = "no free fallback name";
    for (long k = n; k < n + 100000; ++k) {
        std::string name;
        if (!nextFileName(dir, "detsim_fallback_%05d%s", &k, &name, &fallbackWhy)) break;
        int err = 0;
        if (placeImage(mem, size, dir, name, &file, &fallbackWhy, &err)) {
            *path = dir.shown(name);
            *note = "image kept as " + *path + ": " + nameWhy;
            return true;
        }
        if (err != EEXIST) break;
    }
    *why = nameWhy + "; " + fallbackWhy;
    return false;
}

}  // namespace detsim
