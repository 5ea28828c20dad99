// SPDX-License-Identifier: BSD-3-Clause
// detsimLook.cpp - statistics and the PNG quick look of image files.
#include "detsimLook.h"
#include "detsimSave.h"

#include <cairo.h>
#include <fitsio.h>
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace detsim {

namespace {

// The value at rank k of v (0-based), reordering v.
double rank(std::vector<double> &v, std::size_t k) {
    // nth_element puts at index k the value a full sort would put there, with nothing larger
    // before it, in linear time on average. k must be below v.size(). median uses the partition
    // left behind.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// Median of v, reordering v; v is not empty.
double median(std::vector<double> &v) {
    // Four values 4, 1, 3, 2 give mid 2 and upper 3; the largest value before mid is 2, so the
    // median is 2.5. With three values mid is 1, the middle one.
    std::size_t n = v.size(), mid = n / 2;
    double upper = rank(v, mid);
    if (n % 2 == 1) return upper;
    // After nth_element the lower middle is the largest value before mid.
    double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
    return 0.5 * (lower + upper);
}

std::string fitsReason(int st) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(st, text);
    return text;
}

// Marks the columns of a section "[x1:x2,y1:y2]"; false if the text is not
// one.
bool markSection(const char *sec, long width, std::vector<char> *cols) {
    long x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    // The y range must be present for the text to count as a section, but its values are not used,
    // since only columns are marked.
    if (std::sscanf(sec, " [%ld:%ld,%ld:%ld]", &x1, &x2, &y1, &y2) != 4) return false;
    if (x1 > x2) std::swap(x1, x2);
    // Section columns count from 1 with both ends included, cols from 0. For width 4, "[5:2,1:9]"
    // is turned round and clipped to columns 2 to 4, which marks indices 1 to 3. A section wholly
    // outside the width marks nothing and still returns true.
    for (long c = std::max(1L, x1); c <= std::min(width, x2); ++c) (*cols)[static_cast<std::size_t>(c - 1)] = 1;
    return true;
}

// Reads a string card; false when the header lacks it.
bool stringCard(fitsfile *f, const char *key, char *value, int *st) {
    // CFITSIO calls do nothing once the status is set, so after an earlier error value would not
    // have been filled.
    if (*st != 0) return false;
    fits_read_key(f, TSTRING, key, value, nullptr, st);
    // A missing card is an ordinary case. The status has to be cleared, or the CFITSIO calls that
    // follow would return at once without doing their work.
    if (*st == KEY_NO_EXIST) {
        *st = 0;
        return false;
    }
    // Any other error stays in *st, for the caller to tell apart from a missing card.
    return *st == 0;
}

// What an HDU holds for the look.
enum class Read { image, skipped, refused };

// The pixels of one plane of the current HDU, 0 when it holds no image of
// two or three dimensions or one past the per-plane limit (which the read
// refuses).
double planePixels(fitsfile *f) {
    int naxis = 0, st = 0;
    LONGLONG axes[3] = {0, 0, 0};
    fits_get_img_dim(f, &naxis, &st);
    if (st != 0 || (naxis != 2 && naxis != 3)) return 0;
    fits_get_img_sizell(f, naxis, axes, &st);
    const double n = static_cast<double>(axes[0]) * static_cast<double>(axes[1]);
    return st == 0 && axes[0] > 0 && axes[1] > 0 && n <= static_cast<double>(kLookMaxPixels) ? n : 0;
}

// Reads the plane of an image HDU (0: the last), once its sizes are known
// to fit the file and the limit, taking every step-th column and row of it
// from the first; HDUs of other dimensions are skipped.
Read readArray(fitsfile *f, int hdu, long plane, long long fileBytes, LookArray *a, int *st, std::string *why,
               long step = 1) {
    int naxis = 0, bitpix = 0;
    LONGLONG axes[3] = {0, 0, 0};
    fits_get_img_dim(f, &naxis, st);
    if (*st != 0 || (naxis != 2 && naxis != 3)) return Read::skipped;
    fits_get_img_type(f, &bitpix, st);
    fits_get_img_sizell(f, naxis, axes, st);
    if (*st != 0) return Read::refused;
    const std::string at = "HDU " + std::to_string(hdu) + ": ";
    if (naxis == 2) axes[2] = 1;
    if (axes[0] <= 0 || axes[1] <= 0 || axes[2] <= 0) return Read::skipped;
    // In doubles first: the product of three axes may pass 64 bits.
    const double planePixels = static_cast<double>(axes[0]) * static_cast<double>(axes[1]);
    const double dataBytes = planePixels * static_cast<double>(axes[2]) * std::abs(bitpix) / 8;
    LONGLONG head = 0, data = 0, end = 0;
    fits_get_hduaddrll(f, &head, &data, &end, st);
    if (*st != 0) return Read::refused;
    char size[96];
    std::snprintf(size, sizeof size, "%lld x %lld%s", static_cast<long long>(axes[0]),
                  static_cast<long long>(axes[1]),
                  naxis == 3 ? (" x " + std::to_string(static_cast<long long>(axes[2]))).c_str() : "");
    if (static_cast<double>(data) + dataBytes > static_cast<double>(fileBytes)) {
        char b[160];
        std::snprintf(b, sizeof b, "an image of %s pixels needs %.0f bytes, but the file has %lld", size,
                      static_cast<double>(data) + dataBytes, fileBytes);
        *why = at + b;
        return Read::refused;
    }
    if (planePixels > static_cast<double>(kLookMaxPixels)) {
        char b[160];
        std::snprintf(b, sizeof b, "a plane of %s pixels is more than the look holds (%lld pixels)", size,
                      kLookMaxPixels);
        *why = at + b;
        return Read::refused;
    }
    if (plane > axes[2]) {
        *why = at + "has " + std::to_string(static_cast<long long>(axes[2])) + " plane(s), not " + std::to_string(plane);
        return Read::refused;
    }
    const long fileWidth = static_cast<long>(axes[0]), fileRows = static_cast<long>(axes[1]);
    a->step = std::max(1L, step);
    a->width = (fileWidth + a->step - 1) / a->step;
    a->rows = (fileRows + a->step - 1) / a->step;
    a->planes = static_cast<long>(axes[2]);
    a->plane = plane > 0 ? plane : a->planes;
    char value[FLEN_VALUE] = {};
    a->name = stringCard(f, "EXTNAME", value, st) ? value : "HDU " + std::to_string(hdu);
    // Extensions of one name told apart by their version (SCI 1, SCI 2).
    if (stringCard(f, "EXTVER", value, st)) a->name += std::string(" ") + value;
    // The sections name the file's columns; the look keeps every step-th.
    std::vector<char> imageCol(static_cast<std::size_t>(fileWidth), 0), refCol(imageCol);
    if (!stringCard(f, "DATASEC", value, st) || !markSection(value, fileWidth, &imageCol))
        imageCol.assign(imageCol.size(), 1);
    if (stringCard(f, "BIASSEC", value, st)) markSection(value, fileWidth, &refCol);
    a->imageCol.assign(static_cast<std::size_t>(a->width), 0);
    a->refCol.assign(static_cast<std::size_t>(a->width), 0);
    for (long c = 0; c < a->width; ++c) {
        const auto from = static_cast<std::size_t>(c * a->step), to = static_cast<std::size_t>(c);
        a->refCol[to] = refCol[from];
        a->imageCol[to] = refCol[from] ? 0 : imageCol[from];
    }
    a->pixels.assign(static_cast<std::size_t>(a->width) * static_cast<std::size_t>(a->rows), 0.0);
    int anynul = 0;
    double nul = NAN;
    if (a->step == 1) {
        LONGLONG first[3] = {1, 1, a->plane};
        fits_read_pixll(f, TDOUBLE, first, static_cast<LONGLONG>(a->pixels.size()), &nul, a->pixels.data(), &anynul,
                        st);
    } else {
        long first[3] = {1, 1, a->plane}, last[3] = {fileWidth, fileRows, a->plane}, inc[3] = {a->step, a->step, 1};
        fits_read_subset(f, TDOUBLE, first, last, inc, &nul, a->pixels.data(), &anynul, st);
    }
    return *st == 0 ? Read::image : Read::refused;
}

// The finite values of the columns that pick marks, of one array or all.
std::vector<double> columnValues(const LookArray &a, const std::vector<char> &pick) {
    std::vector<double> v;
    // Marked columns times rows is an upper bound, as values that are not finite are left out
    // below.
    v.reserve(static_cast<std::size_t>(std::count(pick.begin(), pick.end(), 1) * a.rows));
    for (long r = 0; r < a.rows; ++r) {
        const double *row = &a.pixels[static_cast<std::size_t>(r * a.width)];
        for (long c = 0; c < a.width; ++c)
            if (pick[static_cast<std::size_t>(c)] && std::isfinite(row[c])) v.push_back(row[c]);
    }
    return v;
}

// Least-squares line y = a + b x over the points that are not rejected.
void fitLine(const std::vector<double> &x, const std::vector<double> &y, const std::vector<char> &bad,
             double *a, double *b) {
    // The sums of the normal equations, gathered in one pass. The points (0,1), (1,3), (2,5) give
    // n 3, sx 3, sy 9, sxx 5, sxy 13, so d is 6, the slope (39 - 27) / 6 = 2 and the offset (9 -
    // 6) / 3 = 1.
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (bad[i]) continue;
        n += 1;
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    // d is zero when the kept points do not have two different x. The line is then flat through
    // their mean, or zero when no point is kept.
    double d = n * sxx - sx * sx;
    *b = d != 0.0 ? (n * sxy - sx * sy) / d : 0.0;
    *a = n > 0 ? (sy - *b * sx) / n : 0.0;
}

struct Rgb {
    std::uint8_t r, g, b;
};
// Orange stands for reference columns both in the strip above an array and in the histogram;
// kLimit draws the two stretch limits across the histogram.
constexpr Rgb kBackground{24, 24, 24}, kHistBack{44, 44, 44}, kStripImage{96, 96, 96}, kOrange{255, 140, 0},
    kLimit{80, 160, 255}, kBar{200, 200, 200}, kText{230, 230, 230};
// The layout from the top: name, strip, array, histogram, colour bar, its
// numbers, the line of the limits.
constexpr long kMargin = 8, kGap = 8, kLabel = 14, kStrip = 6, kHistGap = 6, kHistHeight = 96, kBarGap = 10,
               kBarHeight = 10, kTick = 4, kNumbers = 14, kLimitsLine = 14, kMinWidth = 256;
constexpr double kFontSize = 11;

// A cairo drawing of whole pixels: no smoothing of filled rectangles, so
// that every shown value keeps its colour; text is smoothed.
class Canvas {
public:
    // surface_ is declared before cr_ and so is made first, which cr_ needs. If cairo fails to
    // make either, the context carries the error and later drawing on it has no effect until ok()
    // is asked.
    Canvas(long w, long h)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(w), static_cast<int>(h))),
          cr_(cairo_create(surface_)) {
        cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
        cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr_, kFontSize);
        fill(0, 0, w, h, kBackground);
    }
    ~Canvas() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    Canvas(const Canvas &) = delete;
    Canvas &operator=(const Canvas &) = delete;
    // An error in a cairo context stays there, so one call after all the drawing covers every step
    // before it.
    bool ok() const { return cairo_status(cr_) == CAIRO_STATUS_SUCCESS; }
    void colour(Rgb c) { cairo_set_source_rgb(cr_, c.r / 255.0, c.g / 255.0, c.b / 255.0); }
    void fill(long x, long y, long w, long h, Rgb c) {
        // Empty histogram bins come here with a height of 0 and draw nothing.
        if (w <= 0 || h <= 0) return;
        colour(c);
        cairo_rectangle(cr_, static_cast<double>(x), static_cast<double>(y), static_cast<double>(w),
                        static_cast<double>(h));
        cairo_fill(cr_);
    }
    // Text with its baseline at y; centred on x when centre is set.
    void text(double x, double y, const std::string &t, Rgb c, bool centre = false) {
        cairo_text_extents_t e;
        cairo_text_extents(cr_, t.c_str(), &e);
        // Save and restore confine the smoothing to this text; without them the rectangles filled
        // afterwards would be smoothed too.
        cairo_save(cr_);
        cairo_set_antialias(cr_, CAIRO_ANTIALIAS_GRAY);
        colour(c);
        // x_bearing is the distance from the starting point to the left edge of the ink. For x
        // 100, a width of 20 and a bearing of 2 the text starts at 88 and its ink runs from 90 to
        // 110.
        cairo_move_to(cr_, centre ? x - e.width / 2 - e.x_bearing : x, y);
        cairo_show_text(cr_, t.c_str());
        cairo_restore(cr_);
    }
    // An image of rows x cols grey (or tinted) pixels, placed at x, y.
    void image(const std::vector<std::uint32_t> &argb, long cols, long rows, long x, long y) {
        // Cairo sets the bytes per row, which may include padding, so the rows are copied one at a
        // time instead of as one block.
        const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, static_cast<int>(cols));
        std::vector<unsigned char> data(static_cast<std::size_t>(stride) * static_cast<std::size_t>(rows));
        for (long r = 0; r < rows; ++r)
            std::memcpy(&data[static_cast<std::size_t>(r) * static_cast<std::size_t>(stride)],
                        &argb[static_cast<std::size_t>(r * cols)], static_cast<std::size_t>(cols) * 4);
        // This surface uses the bytes of data in place, without a copy, so data has to stay alive
        // and unchanged until the fill below is done.
        cairo_surface_t *img = cairo_image_surface_create_for_data(data.data(), CAIRO_FORMAT_RGB24,
                                                                   static_cast<int>(cols), static_cast<int>(rows), stride);
        cairo_set_source_surface(cr_, img, static_cast<double>(x), static_cast<double>(y));
        // The nearest filter takes each source pixel as it is; a smoothing one could blend
        // neighbouring values.
        cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
        cairo_rectangle(cr_, static_cast<double>(x), static_cast<double>(y), static_cast<double>(cols),
                        static_cast<double>(rows));
        cairo_fill(cr_);
        cairo_surface_destroy(img);
    }
    cairo_surface_t *surface() {
        // Cairo asks for a flush before the pixels of a surface are used from outside the context.
        cairo_surface_flush(surface_);
        return surface_;
    }

private:
    cairo_surface_t *surface_;
    cairo_t *cr_;
};

// The RGB24 layout: a 32-bit word with red in bits 16 to 23, green in 8 to 15, blue in 0 to 7 and
// the top byte unused. kOrange (255, 140, 0) becomes 0x00FF8C00.
std::uint32_t pixel(Rgb c) {
    return (static_cast<std::uint32_t>(c.r) << 16) | (static_cast<std::uint32_t>(c.g) << 8) | c.b;
}

// Where each column of an array lands once shrunk by bin: image and
// reference columns are shrunk apart, so that no shown pixel mixes them.
struct ColumnMap {
    // For each column of the array, the index of the shown column it falls into; width is the
    // number of shown columns.
    std::vector<long> out;
    long width = 0;
};
// Walks the runs of columns that share the same refCol value and shrinks each by itself. Ten
// columns of which the first 3 are reference, with bin 2, map to 0 0 1 and then 2 2 3 3 4 4 5, so
// width is 6. bin must be at least 1.
ColumnMap mapColumns(const LookArray &a, long bin) {
    ColumnMap m;
    m.out.resize(static_cast<std::size_t>(a.width));
    long start = 0;
    while (start < a.width) {
        char cls = a.refCol[static_cast<std::size_t>(start)];
        long end = start;
        while (end < a.width && a.refCol[static_cast<std::size_t>(end)] == cls) ++end;
        for (long c = start; c < end; ++c) m.out[static_cast<std::size_t>(c)] = m.width + (c - start) / bin;
        // Rounded up: what is left at the end of a run gets a shown column of its own, made of
        // fewer than bin columns.
        m.width += (end - start + bin - 1) / bin;
        start = end;
    }
    return m;
}

std::uint8_t stretch(double v, const Limits &l) {
    // Limits that are equal, or not comparable, would divide by zero or give NaN below. They act
    // as a threshold instead, with mid grey for a value at the limit itself.
    if (!(l.high > l.low)) return v > l.high ? 255 : (v < l.low ? 0 : 128);
    // Limits 100 and 300 put 200 at t = 0.5, which becomes grey 128; values beyond the limits are
    // held at 0 or 255.
    double t = (v - l.low) / (l.high - l.low);
    t = std::min(1.0, std::max(0.0, t));
    return static_cast<std::uint8_t>(std::lround(t * 255.0));
}

// Draws one array, shrunk, with its name and strip above it; x0, y0 is
// the name's top left corner.
void drawArray(Canvas *cv, const LookArray &a, const ColumnMap &m, long bin, const Limits &l, long x0, long y0) {
    std::string name = a.name;
    if (a.planes > 1) name += "  plane " + std::to_string(a.plane) + "/" + std::to_string(a.planes);
    cv->text(static_cast<double>(x0), static_cast<double>(y0 + kLabel - 3), name, kText);
    y0 += kLabel;
    long rows = (a.rows + bin - 1) / bin;
    // Each shown pixel is the mean of the finite values in its block. Blocks at the edges may hold
    // fewer than bin x bin pixels, so the count is kept per block.
    std::vector<double> sum(static_cast<std::size_t>(m.width * rows), 0.0);
    std::vector<long> count(sum.size(), 0);
    for (long r = 0; r < a.rows; ++r)
        for (long c = 0; c < a.width; ++c) {
            double v = a.pixels[static_cast<std::size_t>(r * a.width + c)];
            if (!std::isfinite(v)) continue;
            auto at = static_cast<std::size_t>((r / bin) * m.width + m.out[static_cast<std::size_t>(c)]);
            sum[at] += v;
            ++count[at];
        }
    // A shown column is either all reference or all not, because mapColumns never lets a block
    // cross from one run to the next; a single flag per column is enough.
    std::vector<char> ref(static_cast<std::size_t>(m.width), 0);
    for (long c = 0; c < a.width; ++c)
        if (a.refCol[static_cast<std::size_t>(c)]) ref[static_cast<std::size_t>(m.out[static_cast<std::size_t>(c)])] = 1;
    for (long x = 0; x < m.width; ++x) cv->fill(x0 + x, y0, 1, kStrip, ref[static_cast<std::size_t>(x)] ? kOrange : kStripImage);
    // Blocks without a finite value keep the background colour.
    std::vector<std::uint32_t> shown(sum.size(), pixel(kBackground));
    for (long r = 0; r < rows; ++r)
        for (long x = 0; x < m.width; ++x) {
            auto at = static_cast<std::size_t>(r * m.width + x);
            if (count[at] == 0) continue;
            std::uint8_t g = stretch(sum[at] / static_cast<double>(count[at]), l);
            Rgb c{g, g, g};
            // Reference columns keep their order of brightness but turn bluish: grey 200 becomes
            // (150, 175, 214), and black becomes (0, 0, 64), so they can be told from image
            // columns even at the low limit.
            if (ref[static_cast<std::size_t>(x)])
                c = Rgb{static_cast<std::uint8_t>(g * 3 / 4), static_cast<std::uint8_t>(g * 7 / 8),
                        static_cast<std::uint8_t>(std::min(255, g * 3 / 4 + 64))};
            // The first row of the file at the bottom.
            shown[static_cast<std::size_t>((rows - 1 - r) * m.width + x)] = pixel(c);
        }
    cv->image(shown, m.width, rows, x0, y0 + kStrip);
}

// The values a histogram spans: the stretch and the reference columns'
// bulk, with some room around.
Limits histRange(const Limits &l, const Stats &ref) {
    double lo = l.low, hi = l.high;
    // An array without finite reference values has no median to include, so the limits alone set
    // the range. With limits 100 and 200 and a reference median of 50 with sigma 2, the span is 40
    // to 200 and the result 16 to 224.
    if (ref.n > 0) {
        lo = std::min(lo, ref.median - 5 * ref.sigma);
        hi = std::max(hi, ref.median + 5 * ref.sigma);
    }
    double span = hi - lo;
    // A range of no width would give the histogram a step of zero. It is widened to a thousandth
    // of the value, but at least to 1: a single value of 5000 gets a span of 5.
    if (!(span > 0)) span = std::max(1.0, std::fabs(lo) * 1e-3);
    return Limits{lo - 0.15 * span, hi + 0.15 * span};
}

// The bins of a histogram drawn columns wide. Bins of integer values are
// whole numbers of units wide, centred on the integers: other widths would
// hold unequal numbers of integers and draw a comb.
struct Axis {
    // Bin i covers the values from low + i * step up to, but not including, low + (i + 1) * step.
    double low = 0, step = 1;
    long bins = 1;
};
Axis histAxis(const Limits &range, long columns, bool integers) {
    double span = range.high - range.low;
    // For values that are not all integers, each drawn column is one bin.
    Axis x{range.low, span / static_cast<double>(columns), columns};
    if (integers) {
        // For the range 16 to 224 over 100 columns, low is 15.5, the step 2.08 rounds up to 3 and
        // bins is 70; the first bin then holds exactly 16, 17 and 18. When the span is smaller
        // than the number of columns the step stays 1 and one bin is drawn over several columns.
        x.low = std::floor(range.low) - 0.5;
        x.step = std::max(1.0, std::ceil(span / static_cast<double>(columns)));
        x.bins = std::max(1L, static_cast<long>(std::ceil((range.high - x.low) / x.step)));
    }
    return x;
}

using Histogram = std::vector<long>;
Histogram histogram(const LookArray &a, const std::vector<char> &pick, const Axis &axis) {
    Histogram h(static_cast<std::size_t>(axis.bins), 0);
    for (long r = 0; r < a.rows; ++r)
        for (long c = 0; c < a.width; ++c) {
            double v = a.pixels[static_cast<std::size_t>(r * a.width + c)];
            if (!pick[static_cast<std::size_t>(c)] || !std::isfinite(v)) continue;
            double b = std::floor((v - axis.low) / axis.step);
            // The comparison is made in double, before the cast, since converting a double that
            // does not fit the integer type is undefined. Values outside the axis are not counted.
            if (b >= 0 && b < static_cast<double>(axis.bins)) ++h[static_cast<std::size_t>(b)];
        }
    return h;
}

// One is added so that an empty bin gives 0 and a single value, at about 0.3, still shows as a bar
// beside bins of thousands.
double logCount(long n) { return std::log10(1.0 + static_cast<double>(n)); }

void drawHistogram(Canvas *cv, const Histogram &img, const Histogram &ref, double top, const Axis &axis,
                   long columns, const Limits &l, long x0, long y0) {
    cv->fill(x0, y0, columns, kHistHeight, kHistBack);
    // top is the largest logCount over all arrays, so bars can be compared between panels. If the
    // fullest bin holds 999 values, top is 3 and a bin of 9 is a third of the height, 32 pixels.
    // top is 0 when nothing was counted.
    auto height = [&](long n) { return top > 0 ? std::lround(logCount(n) / top * kHistHeight) : 0L; };
    long bottom = y0 + kHistHeight;
    for (long x = 0; x < columns; ++x) {
        // Spreads the bins over the drawn columns whether there are fewer or more of them. With 70
        // bins on 100 columns, column 99 takes bin 69, so the index stays below axis.bins.
        auto bin = static_cast<std::size_t>(x * axis.bins / columns);
        long hi = height(img[bin]);
        cv->fill(x0 + x, bottom - hi, 1, hi, kBar);
        // Reference columns over image columns where both have values.
        long hr = height(ref[bin]);
        cv->fill(x0 + x, bottom - hr, 1, hr, kOrange);
    }
    // Drawn columns per unit of value. It is taken from the whole width of the axis, bins times
    // step, which for integers can be wider than the range asked for, so that the limit lines
    // agree with the bars.
    double perValue = static_cast<double>(columns) / (static_cast<double>(axis.bins) * axis.step);
    for (double v : {l.low, l.high}) cv->fill(x0 + static_cast<long>((v - axis.low) * perValue), y0, 1, kHistHeight, kLimit);
}

// A number of a scale: as few digits as its step needs.
std::string scaleNumber(double v, double step) {
    char b[40];
    // A step of 0.05 needs 2 decimals, 0.5 needs 1, and a step of 1 or more none; six is the most.
    const int digits = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
    // Adding up steps can leave a tiny remainder where the tick should be zero; it is printed as
    // plain 0, not as a negative zero.
    std::snprintf(b, sizeof b, "%.*f", std::min(digits, 6), std::fabs(v) < step * 1e-9 ? 0.0 : v);
    return b;
}

// The colour bar of the stretch from x0 to x1 (black at the low limit,
// white at the high), ticks at round values with their numbers, and the
// limits in words under it.
void drawColourBar(Canvas *cv, const Limits &l, long x0, long x1, long y0) {
    const long w = x1 - x0;
    for (long x = 0; x < w; ++x) {
        // The value at the middle of the pixel column, passed through the same stretch as the
        // arrays, so the bar shows the greys they use.
        const double v = l.low + (l.high - l.low) * (static_cast<double>(x) + 0.5) / static_cast<double>(w);
        const std::uint8_t g = stretch(v, l);
        cv->fill(x0 + x, y0, 1, kBarHeight, Rgb{g, g, g});
    }
    const double span = l.high - l.low;
    // Without a span there is no logarithm to take and no scale to mark; the line of the limits is
    // still written.
    if (span > 0) {
        // About five ticks, 1, 2 or 5 times a power of ten apart.
        const double raw = span / 5, p = std::pow(10.0, std::floor(std::log10(raw)));
        // A span of 230 gives raw 46 and p 10; the ratio 4.6 selects a step of 50. From a low
        // limit of 110 the ticks then begin at 150, the first multiple not below it, and go on to
        // the high limit.
        const double step = raw / p < 1.5 ? p : raw / p < 3.5 ? 2 * p : raw / p < 7.5 ? 5 * p : 10 * p;
        for (double v = std::ceil(l.low / step) * step; v <= l.high; v += step) {
            const long x = x0 + static_cast<long>((v - l.low) / span * static_cast<double>(w));
            cv->fill(x, y0 + kBarHeight, 1, kTick, kText);
            cv->text(static_cast<double>(x), static_cast<double>(y0 + kBarHeight + kTick + kNumbers - 4),
                     scaleNumber(v, step), kText, true);
        }
    }
    char b[128];
    std::snprintf(b, sizeof b, "zscale %.6g .. %.6g", l.low, l.high);
    cv->text(static_cast<double>(x0), static_cast<double>(y0 + kBarHeight + kTick + kNumbers + kLimitsLine - 3), b,
             kText);
}

// Calls fn with each finite value of the image columns of all arrays, in
// the order of the file.
template <typename Fn>
void eachImageValue(const std::vector<LookArray> &arrays, Fn fn) {
    for (const LookArray &a : arrays)
        for (long r = 0; r < a.rows; ++r) {
            const double *row = &a.pixels[static_cast<std::size_t>(r * a.width)];
            for (long c = 0; c < a.width; ++c)
                if (a.imageCol[static_cast<std::size_t>(c)] && std::isfinite(row[c])) fn(row[c]);
        }
}

// The limits that the look shows: zscale of the image columns of all
// arrays. The sample that zscale takes, at most kZscaleSamples values at
// an even stride, is taken here without a copy of every value.
constexpr std::size_t kZscaleSamples = 1000;
Limits lookLimits(const std::vector<LookArray> &arrays, double contrast) {
    std::size_t n = 0;
    eachImageValue(arrays, [&n](double) { ++n; });
    const std::size_t stride = std::max<std::size_t>(1, n / kZscaleSamples);
    std::vector<double> sample;
    std::size_t i = 0;
    eachImageValue(arrays, [&](double v) {
        if (i++ % stride == 0 && sample.size() < kZscaleSamples) sample.push_back(v);
    });
    return zscale(sample, contrast, std::max<std::size_t>(1, sample.size()));
}

// Cairo calls this with one piece of the PNG after another; arg is the vector given to the write
// call, and the pieces are appended in order.
cairo_status_t toBytes(void *arg, const unsigned char *data, unsigned int length) {
    static_cast<std::vector<unsigned char> *>(arg)->insert(static_cast<std::vector<unsigned char> *>(arg)->end(),
                                                           data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// The values are taken as a copy, because the medians reorder them and the deviations overwrite
// them.
Stats statistics(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double x) { return !std::isfinite(x); }),
                 values.end());
    Stats s;
    s.n = static_cast<long>(values.size());
    // No finite values: n is 0 and callers test that before using the other fields, as printArrays
    // and histRange do for the reference columns.
    if (values.empty()) return s;
    double sum = 0;
    for (double x : values) sum += x;
    s.mean = sum / static_cast<double>(values.size());
    s.median = median(values);
    // sigma comes from the median of the distances to the median, which a few outliers hardly
    // move; 1.4826 scales it to the standard deviation of a normal distribution. For 1, 2, 3, 4,
    // 100 the mean is 22, but the median is 3, the distances are 2, 1, 0, 1, 97 and sigma is
    // 1.4826.
    for (double &x : values) x = std::fabs(x - s.median);
    s.sigma = 1.4826 * median(values);
    return s;
}

// Takes an even sample, sorts it and fits a line of value over rank, leaving out points far from
// the line. The slope describes the bulk of the values, and the limits extend from the median
// along it, so that a few very bright or dark pixels do not set the range.
Limits zscale(const std::vector<double> &values, double contrast, std::size_t maxSamples) {
    std::vector<double> s;
    // The step is at least 1, or the loop would not advance; the inner maximum keeps a maxSamples
    // of 0 from dividing by zero. 10000 values with 1000 samples are taken at every tenth.
    const std::size_t step = std::max<std::size_t>(1, values.size() / std::max<std::size_t>(1, maxSamples));
    for (std::size_t i = 0; i < values.size() && s.size() < maxSamples; i += step)
        if (std::isfinite(values[i])) s.push_back(values[i]);
    if (s.empty()) return Limits{};
    std::sort(s.begin(), s.end());
    const std::size_t n = s.size();
    const Limits range{s.front(), s.back()};
    // The fit counts only while at least half of the samples, and no fewer than five, are kept.
    const std::size_t minGood = std::max<std::size_t>(5, n / 2);
    // 1000 samples give 10; below 200 samples it is 1 and a rejected point takes no neighbours
    // with it.
    const std::size_t grow = std::max<std::size_t>(1, n / 100);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>(i);
    std::vector<char> bad(n, 0);
    // lastGood starts above good so that the first pass runs. The loop ends when a pass rejects
    // nothing more, when too few points are left, or after five passes.
    std::size_t good = n, lastGood = n + 1;
    double a = 0, b = 0;
    for (int iter = 0; iter < 5 && good < lastGood && good >= minGood; ++iter) {
        fitLine(x, s, bad, &a, &b);
        // Rejection at 2.5 standard deviations of the kept residuals.
        double sum = 0, sum2 = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (!bad[i]) {
                const double r = s[i] - (a + b * x[i]);
                sum += r;
                sum2 += r * r;
            }
        const double mean = sum / static_cast<double>(good);
        // Rounding can push the variance of an almost perfect fit slightly below zero, and its
        // square root would be NaN.
        const double limit = 2.5 * std::sqrt(std::max(0.0, sum2 / static_cast<double>(good) - mean * mean));
        // Points are only ever added to bad: one rejected in an earlier pass stays out even if the
        // new line passes near it.
        for (std::size_t i = 0; i < n; ++i)
            if (std::fabs(s[i] - (a + b * x[i])) > limit) bad[i] = 1;
        // Every rejected point takes its neighbours with it: grow points,
        // (grow - 1) / 2 before it and grow / 2 after.
        std::vector<char> grown(n, 0);
        // The growth goes into a second array; marking in bad itself would let each new mark
        // spread further within the same pass.
        for (std::size_t i = 0; i < n; ++i) {
            if (!bad[i]) continue;
            // The indices are unsigned, so the start is tested before subtracting instead of being
            // allowed to wrap below zero.
            const std::size_t from = i >= (grow - 1) / 2 ? i - (grow - 1) / 2 : 0;
            for (std::size_t j = from; j <= std::min(n - 1, i + grow / 2); ++j) grown[j] = 1;
        }
        bad.swap(grown);
        lastGood = good;
        good = static_cast<std::size_t>(std::count(bad.begin(), bad.end(), 0));
    }
    // Too few points lie on a line for the slope to mean anything, so the full range of the sample
    // is shown.
    if (good < minGood) return range;
    // A smaller contrast makes the slope steeper and so the limits wider; zero or less leaves the
    // slope as fitted.
    const double slope = contrast > 0 ? b / contrast : b;
    const double med = n % 2 == 1 ? s[n / 2] : 0.5 * (s[n / 2 - 1] + s[n / 2]);
    const double center = static_cast<double>((n - 1) / 2);
    // With 1000 samples, a fitted slope of 0.1, contrast 0.25 and median 500, the slope used is
    // 0.4 and the limits are 500 - 498 * 0.4 = 300.8 and 500 + 501 * 0.4 = 700.4. They never go
    // beyond the smallest and largest sample.
    return Limits{std::max(range.low, med - (center - 1) * slope),
                  std::min(range.high, med + (static_cast<double>(n) - center) * slope)};
}

bool readLookArrays(const std::string &fits, std::vector<LookArray> *arrays, std::string *why, long plane,
                    long long maxPixels, const std::string *extname) {
    arrays->clear();
    // Only a regular file: a FIFO or a device would block or never end.
    // (64-bit sizes in the 32-bit build too: a SEP cube may pass 2 GiB.)
    struct stat64 sb;
    if (::stat64(fits.c_str(), &sb) != 0) {
        *why = "cannot open " + fits + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(sb.st_mode)) {
        *why = "cannot open " + fits + ": not a regular file";
        return false;
    }
    fitsfile *f = nullptr;
    int st = 0;
    fits_open_diskfile(&f, fits.c_str(), READONLY, &st);
    if (st != 0) {
        *why = "cannot open " + fits + ": " + fitsReason(st);
        return false;
    }
    int hdus = 0;
    fits_get_num_hdus(f, &hdus, &st);
    // The planes to be read, as the file has them: when they hold more than
    // maxPixels in all, every step-th column and row of each is read, the
    // smallest step that keeps them within it.
    std::vector<int> chosen;
    std::vector<std::string> names;
    std::vector<double> sizes;
    for (int h = 1; h <= hdus && st == 0; ++h) {
        int type = 0;
        fits_movabs_hdu(f, h, &type, &st);
        if (st != 0 || type != IMAGE_HDU) continue;
        char value[FLEN_VALUE] = {};
        chosen.push_back(h);
        names.push_back(stringCard(f, "EXTNAME", value, &st) ? value : "");
        sizes.push_back(planePixels(f));
    }
    if (extname != nullptr && st == 0) {
        std::string want = *extname;
        if (want.empty() && std::find(names.begin(), names.end(), "SCI") != names.end()) want = "SCI";
        if (!want.empty()) {
            std::vector<int> keptHdus;
            std::vector<double> keptSizes;
            for (std::size_t i = 0; i < chosen.size(); ++i)
                if (names[i] == want) {
                    keptHdus.push_back(chosen[i]);
                    keptSizes.push_back(sizes[i]);
                }
            if (keptHdus.empty()) {
                int closeSt = 0;
                fits_close_file(f, &closeSt);
                *why = fits + " has no image extension named " + want;
                return false;
            }
            chosen = std::move(keptHdus);
            sizes = std::move(keptSizes);
        }
    }
    double all = 0;
    for (double n : sizes) all += n;
    long step = std::max(1L, static_cast<long>(std::sqrt(all / static_cast<double>(std::max(1LL, maxPixels)))));
    auto shrunk = [&sizes](long k) {
        double n = 0;
        for (double p : sizes) n += std::ceil(p / static_cast<double>(k) / static_cast<double>(k));
        return n;
    };
    while (shrunk(step) > static_cast<double>(maxPixels)) ++step;
    std::string refused;
    for (std::size_t i = 0; i < chosen.size() && st == 0 && refused.empty(); ++i) {
        const int h = chosen[i];
        int type = 0;
        fits_movabs_hdu(f, h, &type, &st);
        if (st != 0) continue;
        LookArray a;
        if (readArray(f, h - 1, plane, static_cast<long long>(sb.st_size), &a, &st, &refused, step) == Read::image)
            arrays->push_back(std::move(a));
    }
    int closeSt = 0;
    fits_close_file(f, &closeSt);
    if (!refused.empty()) {
        *why = fits + ": " + refused;
        return false;
    }
    if (st != 0) {
        *why = "reading " + fits + ": " + fitsReason(st);
        return false;
    }
    if (arrays->empty()) {
        *why = fits + " holds no two-dimensional image";
        return false;
    }
    return true;
}

std::vector<ArrayStats> arrayStatistics(const std::vector<LookArray> &arrays) {
    std::vector<ArrayStats> all;
    for (const LookArray &a : arrays)
        all.push_back(ArrayStats{a.name, statistics(columnValues(a, a.imageCol)), statistics(columnValues(a, a.refCol))});
    return all;
}

namespace {

void printArrays(std::FILE *out, const std::vector<LookArray> &arrays, const char *indent) {
    if (!arrays.empty() && arrays.front().planes > 1)
        std::fprintf(out, "%splane %ld of %ld\n", indent, arrays.front().plane, arrays.front().planes);
    if (!arrays.empty() && arrays.front().step > 1)
        std::fprintf(out, "%sone column and row in %ld read (the arrays hold more pixels than the look holds)\n", indent,
                     arrays.front().step);
    for (const ArrayStats &s : arrayStatistics(arrays)) {
        std::fprintf(out, "%s%s  image: mean %.2f median %.2f sigma %.2f", indent, s.name.c_str(), s.image.mean,
                     s.image.median, s.image.sigma);
        if (s.ref.n > 0)
            std::fprintf(out, "  reference: mean %.2f median %.2f sigma %.2f\n", s.ref.mean, s.ref.median,
                         s.ref.sigma);
        else
            std::fprintf(out, "  (no reference columns)\n");
    }
}

bool drawLook(const std::vector<LookArray> &arrays, const Limits &l, const std::string &png, const LookOptions &opt,
              std::string *why) {
    long maxWidth = 0, maxRows = 0;
    for (const LookArray &a : arrays) {
        maxWidth = std::max(maxWidth, a.width);
        maxRows = std::max(maxRows, a.rows);
    }
    // Panels are at most panel wide and twice that high: tall arrays shrink
    // by their rows.
    const long panel = std::max(16L, opt.maxPanelWidth), panelRows = 2 * panel;
    long bin = std::max({1L, (maxWidth + panel - 1) / panel, (maxRows + panelRows - 1) / panelRows});
    maxRows = 0;
    std::vector<ColumnMap> maps;
    // At most three runs of columns (BIASSEC is one range): this ends.
    for (;; ++bin) {
        maps.clear();
        bool fits_ = true;
        for (const LookArray &a : arrays) {
            maps.push_back(mapColumns(a, bin));
            fits_ = fits_ && maps.back().width <= panel;
        }
        if (fits_) break;
    }
    long width = 2 * kMargin - kGap;
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        width += maps[i].width + kGap;
        maxRows = std::max(maxRows, (arrays[i].rows + bin - 1) / bin);
    }
    width = std::max(width, kMinWidth);
    const long histTop = kMargin + kLabel + kStrip + maxRows + kHistGap, barTop = histTop + kHistHeight + kBarGap;
    const long height = barTop + kBarHeight + kTick + kNumbers + kLimitsLine + kMargin;
    Canvas cv(width, height);

    bool integers = true;
    eachImageValue(arrays, [&integers](double v) { integers = integers && v == std::floor(v); });
    std::vector<Axis> axes;
    std::vector<Histogram> hImg, hRef;
    double top = 0;
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const LookArray &a = arrays[i];
        axes.push_back(histAxis(histRange(l, statistics(columnValues(a, a.refCol))), maps[i].width, integers));
        hImg.push_back(histogram(a, a.imageCol, axes[i]));
        hRef.push_back(histogram(a, a.refCol, axes[i]));
        for (long n : hImg[i]) top = std::max(top, logCount(n));
        for (long n : hRef[i]) top = std::max(top, logCount(n));
    }
    long x0 = kMargin;
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        drawArray(&cv, arrays[i], maps[i], bin, l, x0, kMargin);
        drawHistogram(&cv, hImg[i], hRef[i], top, axes[i], maps[i].width, l, x0, histTop);
        x0 += maps[i].width + kGap;
    }
    drawColourBar(&cv, l, kMargin, width - kMargin, barTop);
    if (!cv.ok()) {
        *why = "cannot draw the quick look " + png;
        return false;
    }
    std::vector<unsigned char> bytes;
    if (cairo_surface_write_to_png_stream(cv.surface(), toBytes, &bytes) != CAIRO_STATUS_SUCCESS) {
        *why = "cannot encode the quick look " + png;
        return false;
    }
    return saveOutput(png, bytes.data(), bytes.size(), opt.overwrite, why);
}

// Draws and writes the look, then lets cairo and fontconfig free the fonts
// they keep for the life of the process: the look is drawn seldom, by one
// thread at a time.
bool drawLookOnce(const std::vector<LookArray> &arrays, const Limits &l, const std::string &png,
                  const LookOptions &opt, std::string *why) {
    // The canvas is gone once drawLook returns. That is required: cairo's static data may be reset
    // only when no cairo object is left, and fontconfig is closed after it because cairo's fonts
    // use it.
    const bool ok = drawLook(arrays, l, png, opt, why);
    cairo_debug_reset_static_data();
    FcFini();
    return ok;
}

void printLimits(std::FILE *out, const Limits &l, const char *indent, double contrast) {
    std::fprintf(out, "%szscale %.6g .. %.6g  (image columns of all arrays, contrast %g)\n", indent, l.low, l.high,
                 contrast);
}

}  // namespace

namespace {

// One bit of a flag image shown: 1 where it is set.
void keepBit(std::vector<LookArray> *arrays, int bit) {
    if (bit < 0) return;
    for (LookArray &a : *arrays)
        for (double &v : a.pixels)
            v = std::isfinite(v) && v >= 0 && v < 4294967296.0
                    ? static_cast<double>((static_cast<uint32_t>(v) >> bit) & 1u)
                    : 0.0;
}

}  // namespace

bool printStatistics(std::FILE *out, const std::string &fits, const char *indent, std::string *why) {
    std::vector<LookArray> arrays;
    if (!readLookArrays(fits, &arrays, why)) return false;
    printArrays(out, arrays, indent);
    return true;
}

bool writeLook(const std::string &fits, const std::string &png, const LookOptions &opt, std::string *why,
               std::FILE *limitsOut, const char *indent) {
    std::vector<LookArray> arrays;
    if (!readLookArrays(fits, &arrays, why, opt.plane, kLookMaxPixels, &opt.hdu)) return false;
    keepBit(&arrays, opt.bit);
    const Limits l = lookLimits(arrays, opt.contrast);
    if (limitsOut != nullptr) printLimits(limitsOut, l, indent, opt.contrast);
    return drawLookOnce(arrays, l, png, opt, why);
}

bool lookAt(std::FILE *out, const std::string &fits, const char *indent, const std::string &png,
            const LookOptions &opt, std::string *why) {
    std::vector<LookArray> arrays;
    if (!readLookArrays(fits, &arrays, why, opt.plane, kLookMaxPixels, &opt.hdu)) return false;
    keepBit(&arrays, opt.bit);
    printArrays(out, arrays, indent);
    const Limits l = lookLimits(arrays, opt.contrast);
    printLimits(out, l, indent, opt.contrast);
    return png.empty() || drawLookOnce(arrays, l, png, opt, why);
}

std::string lookName(const std::string &fits) {
    for (const char *ext : {".fits", ".fit", ".fts", ".FITS", ".FIT", ".FTS"}) {
        std::size_t n = std::strlen(ext);
        // The name must be longer than the ending, so a file called just ".fits" becomes
        // ".fits.png". "a.fits" becomes "a.png", and "a.fits.gz", which has none of these endings,
        // becomes "a.fits.gz.png".
        if (fits.size() > n && fits.compare(fits.size() - n, n, ext) == 0) return fits.substr(0, fits.size() - n) + ".png";
    }
    return fits + ".png";
}

}  // namespace detsim
