// SPDX-License-Identifier: BSD-3-Clause
// simFitsRead.cpp - FITS read-back of detsim's images.
#include "simFitsRead.h"

#include <fitsio.h>

#include "detsimFits.h"

namespace detsim {

bool readFitsArray(const std::string &path, int array, std::vector<int32_t> *pixels, long *width,
                   long *rows, std::string *why) {
    fitsfile *f = nullptr;
    int st = 0;
    fits_open_diskfile(&f, path.c_str(), READONLY, &st);
    int type = 0;
    fits_movabs_hdu(f, array + 1, &type, &st);
    int naxis = 0;
    long axes[2] = {0, 0};
    fits_get_img_dim(f, &naxis, &st);
    fits_get_img_size(f, 2, axes, &st);
    if (st == 0 && naxis != 2) st = BAD_NAXIS;
    if (st == 0) {
        pixels->assign(static_cast<std::size_t>(axes[0] * axes[1]), 0);
        long first[2] = {1, 1};
        int anynul = 0;
        fits_read_pix(f, TINT, first, axes[0] * axes[1], nullptr, pixels->data(), &anynul, &st);
    }
    int closeSt = 0;
    if (f != nullptr) fits_close_file(f, &closeSt);
    if (st != 0) {
        *why = "reading " + path + ": " + cfitsioError(st);
        return false;
    }
    *width = axes[0];
    *rows = axes[1];
    return true;
}

}  // namespace detsim
