// SPDX-License-Identifier: BSD-3-Clause
// simFitsRead.cpp - FITS read-back of detsim's images.
#include "simFitsRead.h"

#include <fitsio.h>

namespace detsim {

namespace {
// cfitsio's text for a status, with the first of its queued messages.
std::string fitsError(int status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    char msg[FLEN_ERRMSG] = {};
    std::string r = text;
    if (fits_read_errmsg(msg) != 0) r += std::string(" (") + msg + ")";
    // Empties cfitsio's message stack, so that messages left from this failure do not turn up in
    // the text of a later one.
    fits_clear_errmsg();
    return r;
}
}  // namespace

// *width, *rows and *planes are set only on success, while *pixels may already be resized when the
// pixel read itself fails.
bool readFitsArray(const std::string &path, int array, std::vector<int32_t> *pixels, long *width,
                   long *rows, std::string *why, long plane, long *planes) {
    fitsfile *f = nullptr;
    int st = 0;
    fits_open_diskfile(&f, path.c_str(), READONLY, &st);
    int type = 0;
    // The primary HDU is number 1, so array 1 is HDU 2.
    fits_movabs_hdu(f, array + 1, &type, &st);
    int naxis = 0;
    // The third axis starts at 1, so a two-axis image accepts plane 1 only and reports one plane.
    long axes[3] = {0, 0, 1};
    fits_get_img_dim(f, &naxis, &st);
    // cfitsio calls do nothing once st is positive, so the first error survives to the end; the
    // checks made here test st == 0 for the same reason.
    if (st == 0 && naxis != 2 && naxis != 3) st = BAD_NAXIS;
    fits_get_img_size(f, naxis, axes, &st);
    if (st == 0 && (plane < 1 || plane > axes[2])) st = BAD_PIX_NUM;
    if (st == 0) {
        pixels->assign(static_cast<std::size_t>(axes[0] * axes[1]), 0);
        long first[3] = {1, 1, plane};
        int anynul = 0;
        fits_read_pix(f, TINT, first, axes[0] * axes[1], nullptr, pixels->data(), &anynul, &st);
    }
    // Closing has its own status, which leaves st as the outcome of the read.
    int closeSt = 0;
    if (f != nullptr) fits_close_file(f, &closeSt);
    if (st != 0) {
        *why = "reading " + path + ": " + fitsError(st);
        return false;
    }
    *width = axes[0];
    *rows = axes[1];
    if (planes != nullptr) *planes = axes[2];
    return true;
}

}  // namespace detsim
