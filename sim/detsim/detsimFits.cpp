// SPDX-License-Identifier: BSD-3-Clause
// detsimFits.cpp - the FITS image file: built in memory with cfitsio and
// saved under the next free name of the template.
#include "detsimFits.h"

#include <fitsio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "detsimFitsParts.h"
#include "detsimSave.h"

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

std::string sysError(int err) { return std::strerror(err); }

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

bool hasImage(const FitsImage &img, std::string *why) {
    if (img.pixels == nullptr || img.width <= 0 || img.rowsPerArray <= 0 || img.arrays <= 0 || img.dataCols <= 0 ||
        img.dataCols > img.width) {
        *why = "no image to write";
        return false;
    }
    return true;
}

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

}  // namespace detsim
