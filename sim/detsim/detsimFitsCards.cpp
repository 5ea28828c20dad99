// SPDX-License-Identifier: BSD-3-Clause
// detsimFitsCards.cpp - the header cards of detsim's FITS files: the
// exposure's cards and the attribute/value blocks of the primary header,
// an array's cards, and cards as FITS's fixed format writes them.
#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "detsimFitsParts.h"
#include "detsimText.h"

namespace detsim {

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

bool integerLetter(char t) { return t != 0 && std::strchr("CcSsIiLl", t) != nullptr; }

// A text that one card holds: FITS doubles its quotes.
bool fitsOneCard(const std::string &v, std::size_t room) {
    return v.size() + static_cast<std::size_t>(std::count(v.begin(), v.end(), '\'')) <= room;
}

// A text card; a text that one card cannot hold goes on in CONTINUE cards
// (the long-string convention, announced once by the LONGSTRN card).
void longTextKey(fitsfile *f, const char *k, const std::string &v, const char *c, int *st) {
    if (fitsOneCard(v, 68)) {
        fits_write_key(f, TSTRING, k, const_cast<char *>(v.c_str()), c, st);
        return;
    }
    fits_write_key_longwarn(f, st);
    fits_write_key_longstr(f, k, v.c_str(), c, st);
}

// One attribute/value block as a HIERARCH card: integers as integers, other
// numbers as they were read, texts quoted (the whole text, on CONTINUE
// cards where it passes the card); the comment carries the units. text,
// when set, is the block's attribute in full; override, when set, replaces
// the value text.
void blockCard(fitsfile *f, const char *group, const avBlock_t &b, const tasks::AttrText *text, int *st,
               const char *override = nullptr) {
    std::string name = field(b.avName, sizeof b.avName);
    if (name.empty()) return;
    std::string value = override != nullptr ? override : text != nullptr ? text->value : field(b.avValue, sizeof b.avValue);
    const char type = text != nullptr ? text->type : 0;
    std::string comment = field(b.avComment, sizeof b.avComment);
    if (text != nullptr && !text->units.empty()) comment = "[" + text->units + "] " + comment;
    std::string key = std::string("HIERARCH ") + group + " " + keyName(name);
    char *end = nullptr;
    double d = std::strtod(value.c_str(), &end);
    bool number = !value.empty() && end != nullptr && *end == '\0' && std::isfinite(d);
    bool integral = number && d == std::trunc(d) && std::fabs(d) < 9.0e15 &&
                    (integerLetter(type) || (type == 0 && value.find_first_of(".eE") == std::string::npos));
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
    // "HIERARCH " key " = '" value "'" fits the 80-column card, or goes on
    // in CONTINUE cards.
    const long room = 80 - static_cast<long>(key.size()) - 5;
    if (room < 1) return;
    std::string v;
    for (char c : value) v += (c == '\'') ? '"' : c;
    if (static_cast<long>(v.size()) <= room) {
        fits_write_key(f, TSTRING, key.c_str(), const_cast<char *>(v.c_str()), comment.c_str(), st);
        return;
    }
    fits_write_key_longwarn(f, st);
    fits_write_key_longstr(f, key.c_str(), v.c_str(), comment.c_str(), st);
}

// The value text of an attribute by name, in full where the texts are
// given, else its block's; empty when absent.
std::string attributeValue(const avBlock_t *b, const tasks::AttrText *texts, int n, const char *name) {
    for (int i = 0; b != nullptr && i < n; ++i)
        if (field(b[i].avName, sizeof b[i].avName) == name)
            return texts != nullptr ? texts[i].value : field(b[i].avValue, sizeof b[i].avValue);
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


}  // namespace

// The cards of array a's extension after its structure: its name, sections
// and the converter's gain, noise and saturation.
std::vector<Card> arrayCards(const FitsImage &img, int a) {
    char ext[24], datasec[64], biassec[64], detsec[64];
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
    const std::string object =
        img.object.empty() ? attributeValue(img.startBlocks, img.startTexts, img.blocks, "object") : img.object;
    const std::string observer =
        img.observer.empty() ? attributeValue(img.startBlocks, img.startTexts, img.blocks, "observer") : img.observer;
    fits_create_img(f, BYTE_IMG, 0, nullptr, st);
    strKey(f, "ORIGIN", "detsim", "simulated host of the detector methods library", st);
    fits_write_date(f, st);
    strKey(f, "INSTRUME", asciiText(img.instrument), "instrument", st);
    strKey(f, "DETECTOR", asciiText(img.detector), "detector", st);
    if (!img.imageType.empty()) strKey(f, "IMAGETYP", img.imageType, "type of image", st);
    longTextKey(f, "OBJECT", asciiText(object), "object observed", st);
    longTextKey(f, "OBSERVER", asciiText(observer), "observer", st);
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
    const double integrated = headerExptime(img);
    // Without the controller's record, the reads that the exposure asks for.
    const Combination comb = !img.combination.kind.empty() || oneRead
                                 ? img.combination
                                 : tasks::combination(p.fSamples, p.frmsPerRdOut, p.coAdds, p.totFrames);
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
        const tasks::AttrText *t = g == 0 ? img.startTexts : img.endTexts;
        const char *group = g == 0 ? "START" : "END";
        for (int i = 0; i < img.blocks && b != nullptr; ++i) {
            std::string name = field(b[i].avName, sizeof b[i].avName);
            const tasks::AttrText *text = t != nullptr ? &t[i] : nullptr;
            if (name == "expStrtTime" && haveStart)
                blockCard(f, group, b[i], text, st, startText);
            else if (name == "expEndTime" && (g == 0 || !haveEnd))
                continue;
            else
                blockCard(f, group, b[i], text, st, name == "expEndTime" ? endText : nullptr);
        }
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

}  // namespace detsim
