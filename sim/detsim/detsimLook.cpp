// SPDX-License-Identifier: BSD-3-Clause
// detsimLook.cpp - statistics and the PNG quick look of image files.
#include "detsimLook.h"

#include <fitsio.h>
#include <png.h>
#include <unistd.h>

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
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// Median of v, reordering v; v is not empty.
double median(std::vector<double> &v) {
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
    if (std::sscanf(sec, " [%ld:%ld,%ld:%ld]", &x1, &x2, &y1, &y2) != 4) return false;
    if (x1 > x2) std::swap(x1, x2);
    for (long c = std::max(1L, x1); c <= std::min(width, x2); ++c) (*cols)[static_cast<std::size_t>(c - 1)] = 1;
    return true;
}

// Reads a string card; false when the header lacks it.
bool stringCard(fitsfile *f, const char *key, char *value, int *st) {
    if (*st != 0) return false;
    fits_read_key(f, TSTRING, key, value, nullptr, st);
    if (*st == KEY_NO_EXIST) {
        *st = 0;
        return false;
    }
    return *st == 0;
}

bool readArray(fitsfile *f, int hdu, LookArray *a, int *st) {
    int naxis = 0;
    long axes[2] = {0, 0};
    fits_get_img_dim(f, &naxis, st);
    if (*st != 0 || naxis != 2) return false;
    fits_get_img_size(f, 2, axes, st);
    if (*st != 0 || axes[0] <= 0 || axes[1] <= 0) return false;
    a->width = axes[0];
    a->rows = axes[1];
    char value[FLEN_VALUE] = {};
    a->name = stringCard(f, "EXTNAME", value, st) ? value : "HDU " + std::to_string(hdu);
    auto w = static_cast<std::size_t>(a->width);
    a->imageCol.assign(w, 0);
    a->refCol.assign(w, 0);
    if (!stringCard(f, "DATASEC", value, st) || !markSection(value, a->width, &a->imageCol))
        a->imageCol.assign(w, 1);
    if (stringCard(f, "BIASSEC", value, st)) markSection(value, a->width, &a->refCol);
    for (std::size_t c = 0; c < w; ++c)
        if (a->refCol[c]) a->imageCol[c] = 0;
    a->pixels.assign(w * static_cast<std::size_t>(a->rows), 0.0);
    long first[2] = {1, 1};
    int anynul = 0;
    double nul = NAN;
    fits_read_pix(f, TDOUBLE, first, a->width * a->rows, &nul, a->pixels.data(), &anynul, st);
    return *st == 0;
}

// The finite values of the columns that pick marks, of one array or all.
std::vector<double> columnValues(const LookArray &a, const std::vector<char> &pick) {
    std::vector<double> v;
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
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (bad[i]) continue;
        n += 1;
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    double d = n * sxx - sx * sx;
    *b = d != 0.0 ? (n * sxy - sx * sy) / d : 0.0;
    *a = n > 0 ? (sy - *b * sx) / n : 0.0;
}

struct Rgb {
    std::uint8_t r, g, b;
};
constexpr Rgb kBackground{24, 24, 24}, kHistBack{44, 44, 44}, kStripImage{96, 96, 96}, kOrange{255, 140, 0},
    kLimit{80, 160, 255}, kBar{200, 200, 200};
constexpr long kMargin = 8, kGap = 8, kStrip = 6, kHistGap = 6, kHistHeight = 96;

class Canvas {
public:
    Canvas(long w, long h) : w_(w), h_(h), px_(static_cast<std::size_t>(w * h * 3)) {
        fill(0, 0, w, h, kBackground);
    }
    void put(long x, long y, Rgb c) {
        if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
        std::uint8_t *p = &px_[static_cast<std::size_t>((y * w_ + x) * 3)];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    void fill(long x, long y, long w, long h, Rgb c) {
        for (long j = y; j < y + h; ++j)
            for (long i = x; i < x + w; ++i) put(i, j, c);
    }
    long width() const { return w_; }
    long height() const { return h_; }
    const std::uint8_t *data() const { return px_.data(); }

private:
    long w_, h_;
    std::vector<std::uint8_t> px_;
};

// Where each column of an array lands once shrunk by bin: image and
// reference columns are shrunk apart, so that no shown pixel mixes them.
struct ColumnMap {
    std::vector<long> out;
    long width = 0;
};
ColumnMap mapColumns(const LookArray &a, long bin) {
    ColumnMap m;
    m.out.resize(static_cast<std::size_t>(a.width));
    long start = 0;
    while (start < a.width) {
        char cls = a.refCol[static_cast<std::size_t>(start)];
        long end = start;
        while (end < a.width && a.refCol[static_cast<std::size_t>(end)] == cls) ++end;
        for (long c = start; c < end; ++c) m.out[static_cast<std::size_t>(c)] = m.width + (c - start) / bin;
        m.width += (end - start + bin - 1) / bin;
        start = end;
    }
    return m;
}

std::uint8_t stretch(double v, const Limits &l) {
    if (!(l.high > l.low)) return v > l.high ? 255 : (v < l.low ? 0 : 128);
    double t = (v - l.low) / (l.high - l.low);
    t = std::min(1.0, std::max(0.0, t));
    return static_cast<std::uint8_t>(std::lround(t * 255.0));
}

// Draws one array, shrunk, with its strip above it; x0, y0 is the strip's
// top left corner.
void drawArray(Canvas *cv, const LookArray &a, const ColumnMap &m, long bin, const Limits &l, long x0, long y0) {
    long rows = (a.rows + bin - 1) / bin;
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
    std::vector<char> ref(static_cast<std::size_t>(m.width), 0);
    for (long c = 0; c < a.width; ++c)
        if (a.refCol[static_cast<std::size_t>(c)]) ref[static_cast<std::size_t>(m.out[static_cast<std::size_t>(c)])] = 1;
    for (long x = 0; x < m.width; ++x) cv->fill(x0 + x, y0, 1, kStrip, ref[static_cast<std::size_t>(x)] ? kOrange : kStripImage);
    for (long r = 0; r < rows; ++r)
        for (long x = 0; x < m.width; ++x) {
            auto at = static_cast<std::size_t>(r * m.width + x);
            if (count[at] == 0) continue;
            std::uint8_t g = stretch(sum[at] / static_cast<double>(count[at]), l);
            Rgb c{g, g, g};
            if (ref[static_cast<std::size_t>(x)])
                c = Rgb{static_cast<std::uint8_t>(g * 3 / 4), static_cast<std::uint8_t>(g * 7 / 8),
                        static_cast<std::uint8_t>(std::min(255, g * 3 / 4 + 64))};
            // The first row of the file at the bottom.
            cv->put(x0 + x, y0 + kStrip + rows - 1 - r, c);
        }
}

// The values a histogram spans: the stretch and the reference columns'
// bulk, with some room around.
Limits histRange(const Limits &l, const Stats &ref) {
    double lo = l.low, hi = l.high;
    if (ref.n > 0) {
        lo = std::min(lo, ref.median - 5 * ref.sigma);
        hi = std::max(hi, ref.median + 5 * ref.sigma);
    }
    double span = hi - lo;
    if (!(span > 0)) span = std::max(1.0, std::fabs(lo) * 1e-3);
    return Limits{lo - 0.15 * span, hi + 0.15 * span};
}

// The bins of a histogram drawn columns wide. Bins of integer values are
// whole numbers of units wide, centred on the integers: other widths would
// hold unequal numbers of integers and draw a comb.
struct Axis {
    double low = 0, step = 1;
    long bins = 1;
};
Axis histAxis(const Limits &range, long columns, bool integers) {
    double span = range.high - range.low;
    Axis x{range.low, span / static_cast<double>(columns), columns};
    if (integers) {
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
            if (b >= 0 && b < static_cast<double>(axis.bins)) ++h[static_cast<std::size_t>(b)];
        }
    return h;
}

double logCount(long n) { return std::log10(1.0 + static_cast<double>(n)); }

void drawHistogram(Canvas *cv, const Histogram &img, const Histogram &ref, double top, const Axis &axis,
                   long columns, const Limits &l, long x0, long y0) {
    cv->fill(x0, y0, columns, kHistHeight, kHistBack);
    auto height = [&](long n) { return top > 0 ? std::lround(logCount(n) / top * kHistHeight) : 0L; };
    long bottom = y0 + kHistHeight;
    for (long x = 0; x < columns; ++x) {
        auto bin = static_cast<std::size_t>(x * axis.bins / columns);
        long hi = height(img[bin]);
        cv->fill(x0 + x, bottom - hi, 1, hi, kBar);
        // Reference columns over image columns where both have values.
        long hr = height(ref[bin]);
        cv->fill(x0 + x, bottom - hr, 1, hr, kOrange);
    }
    double perValue = static_cast<double>(columns) / (static_cast<double>(axis.bins) * axis.step);
    for (double v : {l.low, l.high}) cv->fill(x0 + static_cast<long>((v - axis.low) * perValue), y0, 1, kHistHeight, kLimit);
}

// Values of the image columns of all arrays, about every step-th one.
std::vector<double> imageSample(const std::vector<LookArray> &arrays, std::size_t want) {
    std::size_t total = 0;
    for (const LookArray &a : arrays) total += a.pixels.size();
    std::size_t step = std::max<std::size_t>(1, total / std::max<std::size_t>(1, want));
    std::vector<double> v;
    std::size_t i = 0;
    for (const LookArray &a : arrays)
        for (std::size_t k = 0; k < a.pixels.size(); ++k, ++i) {
            double x = a.pixels[k];
            if (i % step == 0 && a.imageCol[k % static_cast<std::size_t>(a.width)] && std::isfinite(x)) v.push_back(x);
        }
    return v;
}

bool writePng(const Canvas &cv, const std::string &png, std::string *why) {
    std::string tmp = png + ".tmp-" + std::to_string(getpid());
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(cv.width());
    img.height = static_cast<png_uint_32>(cv.height());
    img.format = PNG_FORMAT_RGB;
    if (png_image_write_to_file(&img, tmp.c_str(), 0, cv.data(), 0, nullptr) == 0) {
        *why = "cannot write " + tmp + ": " + (errno != 0 ? std::strerror(errno) : img.message);
        std::remove(tmp.c_str());
        return false;
    }
    if (std::rename(tmp.c_str(), png.c_str()) != 0) {
        *why = "cannot rename " + tmp + " to " + png + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

Stats statistics(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double x) { return !std::isfinite(x); }),
                 values.end());
    Stats s;
    s.n = static_cast<long>(values.size());
    if (values.empty()) return s;
    double sum = 0;
    for (double x : values) sum += x;
    s.mean = sum / static_cast<double>(values.size());
    s.median = median(values);
    for (double &x : values) x = std::fabs(x - s.median);
    s.sigma = 1.4826 * median(values);
    return s;
}

Limits zscale(const std::vector<double> &values, double contrast, std::size_t maxSamples) {
    std::vector<double> s;
    std::size_t step = std::max<std::size_t>(1, values.size() / std::max<std::size_t>(1, maxSamples));
    for (std::size_t i = 0; i < values.size(); i += step)
        if (std::isfinite(values[i])) s.push_back(values[i]);
    if (s.empty()) return Limits{};
    std::sort(s.begin(), s.end());
    const std::size_t n = s.size();
    Limits range{s.front(), s.back()};
    if (n < 5) return range;
    const double med = n % 2 == 1 ? s[n / 2] : 0.5 * (s[n / 2 - 1] + s[n / 2]);
    const double center = static_cast<double>(n - 1) / 2.0;

    // Fit on x in -1..1, rejecting points beyond 2.5 sigma of the residuals
    // and their neighbours, until nothing changes or too few are left.
    const double xscale = 2.0 / static_cast<double>(n - 1);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>(i) * xscale - 1.0;
    std::vector<char> bad(n, 0);
    const std::size_t minGood = std::max<std::size_t>(5, n / 2);
    const std::size_t grow = std::max<std::size_t>(1, n / 100);
    std::size_t good = n;
    double a = 0, b = 0;
    for (int iter = 0; iter < 5 && good >= minGood; ++iter) {
        fitLine(x, s, bad, &a, &b);
        double ss = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (!bad[i]) ss += (s[i] - (a + b * x[i])) * (s[i] - (a + b * x[i]));
        double limit = 2.5 * std::sqrt(ss / static_cast<double>(good));
        std::vector<char> next = bad;
        for (std::size_t i = 0; i < n; ++i) {
            if (std::fabs(s[i] - (a + b * x[i])) <= limit) continue;
            for (std::size_t j = i >= grow ? i - grow : 0; j <= std::min(n - 1, i + grow); ++j) next[j] = 1;
        }
        std::size_t nowGood = static_cast<std::size_t>(std::count(next.begin(), next.end(), 0));
        if (nowGood == good) break;
        bad.swap(next);
        good = nowGood;
    }
    if (good < minGood) return range;
    double slope = b * xscale;  // per sample
    if (contrast > 0) slope /= contrast;
    return Limits{std::max(range.low, med - center * slope), std::min(range.high, med + (static_cast<double>(n - 1) - center) * slope)};
}

bool readLookArrays(const std::string &fits, std::vector<LookArray> *arrays, std::string *why) {
    arrays->clear();
    fitsfile *f = nullptr;
    int st = 0;
    fits_open_diskfile(&f, fits.c_str(), READONLY, &st);
    if (st != 0) {
        *why = "cannot open " + fits + ": " + fitsReason(st);
        return false;
    }
    int hdus = 0;
    fits_get_num_hdus(f, &hdus, &st);
    for (int h = 1; h <= hdus && st == 0; ++h) {
        int type = 0;
        fits_movabs_hdu(f, h, &type, &st);
        if (st != 0 || type != IMAGE_HDU) continue;
        LookArray a;
        if (readArray(f, h - 1, &a, &st)) arrays->push_back(std::move(a));
    }
    int closeSt = 0;
    fits_close_file(f, &closeSt);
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

bool drawLook(const std::vector<LookArray> &arrays, const std::string &png, const LookOptions &opt, std::string *why) {
    long maxWidth = 0, maxRows = 0;
    for (const LookArray &a : arrays) maxWidth = std::max(maxWidth, a.width);
    const long panel = std::max(16L, opt.maxPanelWidth);
    long bin = std::max(1L, (maxWidth + panel - 1) / panel);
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
    const long height = kMargin + kStrip + maxRows + kHistGap + kHistHeight + kMargin;
    Canvas cv(width, height);

    std::vector<double> sample = imageSample(arrays, 100000);
    bool integers = std::all_of(sample.begin(), sample.end(), [](double v) { return v == std::floor(v); });
    Limits l = zscale(sample, opt.contrast);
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
        drawHistogram(&cv, hImg[i], hRef[i], top, axes[i], maps[i].width, l, x0, kMargin + kStrip + maxRows + kHistGap);
        x0 += maps[i].width + kGap;
    }
    return writePng(cv, png, why);
}

}  // namespace

bool printStatistics(std::FILE *out, const std::string &fits, const char *indent, std::string *why) {
    std::vector<LookArray> arrays;
    if (!readLookArrays(fits, &arrays, why)) return false;
    printArrays(out, arrays, indent);
    return true;
}

bool writeLook(const std::string &fits, const std::string &png, const LookOptions &opt, std::string *why) {
    std::vector<LookArray> arrays;
    return readLookArrays(fits, &arrays, why) && drawLook(arrays, png, opt, why);
}

bool lookAt(std::FILE *out, const std::string &fits, const char *indent, const std::string &png, std::string *why) {
    std::vector<LookArray> arrays;
    if (!readLookArrays(fits, &arrays, why)) return false;
    printArrays(out, arrays, indent);
    return png.empty() || drawLook(arrays, png, LookOptions{}, why);
}

std::string lookName(const std::string &fits) {
    for (const char *ext : {".fits", ".fit", ".fts", ".FITS", ".FIT", ".FTS"}) {
        std::size_t n = std::strlen(ext);
        if (fits.size() > n && fits.compare(fits.size() - n, n, ext) == 0) return fits.substr(0, fits.size() - n) + ".png";
    }
    return fits + ".png";
}

}  // namespace detsim
