// detsimFits.cpp - image file names and FITS output.
#include "detsimFits.h"

#include <fitsio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace detsim {

bool expandName(const std::string &tpl, long number, const std::string &suffix, std::string *out,
                std::string *why) {
    std::string r;
    bool haveNumber = false, haveText = false;
    for (std::size_t i = 0; i < tpl.size(); ++i) {
        char c = tpl[i];
        if (c != '%') {
            r += c;
            continue;
        }
        std::size_t j = i + 1;
        bool zero = false;
        if (j < tpl.size() && tpl[j] == '0') {
            zero = true;
            ++j;
        }
        int width = 0;
        while (j < tpl.size() && tpl[j] >= '0' && tpl[j] <= '9' && width < 100) width = width * 10 + (tpl[j++] - '0');
        char conv = j < tpl.size() ? tpl[j] : '\0';
        if (conv == '%' && j == i + 1) {
            r += '%';
        } else if (conv == 'd' && !haveNumber && width <= 20) {
            char b[32];
            std::snprintf(b, sizeof b, zero ? "%0*ld" : "%*ld", width, number);
            r += b;
            haveNumber = true;
        } else if (conv == 's' && !haveText && width == 0 && !zero) {
            r += suffix;
            haveText = true;
        } else {
            *why = "image-name template \"" + tpl + "\" has a conversion other than one %d and one %s";
            return false;
        }
        i = j;
    }
    if (!haveNumber) {
        *why = "image-name template \"" + tpl + "\" has no number conversion (%d)";
        return false;
    }
    if (r.empty() || r.find('/') != std::string::npos) {
        *why = "image-name template \"" + tpl + "\" gives no plain file name";
        return false;
    }
    *out = r;
    return true;
}

bool nextFileName(const std::string &folder, const std::string &tpl, long *number,
                  std::string *path, std::string *why) {
    for (long n = *number; n < *number + 100000; ++n) {
        std::string name;
        if (!expandName(tpl, n, ".fits", &name, why)) return false;
        std::string p = folder.empty() ? name : folder + "/" + name;
        struct stat sb;
        if (stat(p.c_str(), &sb) != 0) {
            *number = n;
            *path = p;
            return true;
        }
    }
    *why = "no free file name for template \"" + tpl + "\" in " + folder;
    return false;
}

std::string isoTime(double t) {
    double whole = std::floor(t);
    std::time_t s = static_cast<std::time_t>(whole);
    int ms = static_cast<int>((t - whole) * 1000.0);
    if (ms > 999) ms = 999;
    std::tm tmv;
    gmtime_r(&s, &tmv);
    char b[40] = {};
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tmv);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03d", b, ms % 1000);
    return out;
}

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

// HIERARCH keyword text: letters, digits and _-.[] pass, others become _.
std::string keyName(const std::string &n) {
    std::string r;
    for (char c : n) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.' || c == '[' || c == ']';
        r += ok ? c : '_';
    }
    return r;
}

// One attribute/value block as a HIERARCH card; numbers stay numbers.
void blockCard(fitsfile *f, const char *group, const avBlock_t &b, int *st) {
    std::string name = field(b.avName, sizeof b.avName);
    if (name.empty()) return;
    std::string value = field(b.avValue, sizeof b.avValue);
    std::string comment = field(b.avComment, sizeof b.avComment);
    std::string key = std::string("HIERARCH ") + group + " " + keyName(name);
    char *end = nullptr;
    double d = std::strtod(value.c_str(), &end);
    if (!value.empty() && end != nullptr && *end == '\0' && std::isfinite(d)) {
        fits_write_key(f, TDOUBLE, key.c_str(), &d, comment.c_str(), st);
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

void intKey(fitsfile *f, const char *k, long v, const char *c, int *st) {
    fits_write_key(f, TLONG, k, &v, c, st);
}
void dblKey(fitsfile *f, const char *k, double v, const char *c, int *st) {
    fits_write_key(f, TDOUBLE, k, &v, c, st);
}
void strKey(fitsfile *f, const char *k, const std::string &v, const char *c, int *st) {
    fits_write_key(f, TSTRING, k, const_cast<char *>(v.c_str()), c, st);
}

const char *modeName(long m) {
    switch (m) {
    case 0: return "STARE";
    case 1: return "SEP";
    default: return "OTHER";
    }
}

}  // namespace

bool writeFits(const FitsImage &img, std::string *why) {
    if (img.pixels == nullptr || img.width <= 0 || img.rowsPerArray <= 0 || img.arrays <= 0 ||
        img.dataCols <= 0 || img.dataCols > img.width) {
        *why = "no image to write";
        return false;
    }
    fitsfile *f = nullptr;
    int st = 0;
    fits_create_diskfile(&f, img.path.c_str(), &st);
    if (st != 0) {
        *why = "cannot create " + img.path + ": " + cfitsioError(st);
        return false;
    }
    const expParams_t &p = img.params;
    fits_create_img(f, BYTE_IMG, 0, nullptr, &st);
    strKey(f, "ORIGIN", "detsim", "simulated host of the detector methods library", &st);
    strKey(f, "INSTRUME", img.instrument, "detector", &st);
    intKey(f, "IMAGENUM", img.imageNumber, "running number of the image file", &st);
    intKey(f, "NEXTEND", img.arrays, "image extensions, one per array", &st);
    dblKey(f, "EXPID", p.expID, "exposure identifier", &st);
    dblKey(f, "EXPTIME", p.intTimeSec, "[s] requested integration time", &st);
    intKey(f, "COADDS", p.coAdds, "co-adds", &st);
    intKey(f, "FSAMPLES", p.fSamples, "Fowler samples", &st);
    intKey(f, "PROCMODE", p.procMode, "process mode", &st);
    strKey(f, "PROCNAME", modeName(p.procMode), "process mode name", &st);
    intKey(f, "FRMSPRO", p.frmsPerRdOut, "frames per read-out", &st);
    intKey(f, "NFRAMES", p.totFrames, "frames of the exposure", &st);
    intKey(f, "DIGAVGS", p.digAvgs, "digital averages", &st);
    intKey(f, "RDOUTTIM", p.rdOutTime, "[ms] read-out time", &st);
    if (p.expStart > 0) {
        strKey(f, "DATE-OBS", isoTime(p.expStart), "UTC start of the exposure", &st);
        dblKey(f, "EXPSTART", p.expStart, "[s] host time at the start", &st);
    }
    if (p.expEnd > 0) {
        strKey(f, "DATE-END", isoTime(p.expEnd), "UTC end of the exposure", &st);
        dblKey(f, "EXPEND", p.expEnd, "[s] host time at the end", &st);
    }
    for (int i = 0; i < img.blocks && img.startBlocks != nullptr; ++i)
        blockCard(f, "START", img.startBlocks[i], &st);
    for (int i = 0; i < img.blocks && img.endBlocks != nullptr; ++i)
        blockCard(f, "END", img.endBlocks[i], &st);

    const long n = img.width * img.rowsPerArray;
    char datasec[64], biassec[64];
    std::snprintf(datasec, sizeof datasec, "[1:%ld,1:%ld]", img.dataCols, img.rowsPerArray);
    std::snprintf(biassec, sizeof biassec, "[%ld:%ld,1:%ld]", img.dataCols + 1, img.width, img.rowsPerArray);
    for (int a = 0; a < img.arrays && st == 0; ++a) {
        long axes[2] = {img.width, img.rowsPerArray};
        fits_create_img(f, LONG_IMG, 2, axes, &st);
        char ext[16];
        std::snprintf(ext, sizeof ext, "ARRAY%d", a + 1);
        strKey(f, "EXTNAME", ext, "detector array", &st);
        intKey(f, "ARRAYNUM", a + 1, "array of the mosaic", &st);
        strKey(f, "DATASEC", datasec, "image columns", &st);
        if (img.dataCols < img.width) strKey(f, "BIASSEC", biassec, "reference columns", &st);
        long first[2] = {1, 1};
        fits_write_pix(f, TINT, first, n, const_cast<int32_t *>(img.pixels + a * n), &st);
    }
    int closeSt = 0;
    fits_close_file(f, &closeSt);
    if (st == 0) st = closeSt;
    if (st != 0) {
        *why = "writing " + img.path + ": " + cfitsioError(st);
        return false;
    }
    return true;
}

}  // namespace detsim
