// SPDX-License-Identifier: BSD-3-Clause
// detsimCube.cpp - a SEP exposure as one FITS file: a cube of the reads per
// array, written plane by plane with its checksums counted on the way, and
// the READS table.
#include <fcntl.h>
#include <fitsio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "detsimFits.h"
#include "detsimFitsParts.h"
#include "detsimText.h"

namespace detsim {

namespace {

// FITS checksums: the 1's-complement sum of the big-endian 32-bit words.
uint32_t fold(uint64_t s) {
    while ((s >> 32) != 0) s = (s & 0xffffffffu) + (s >> 32);
    // One pass may leave a new carry: 0x1ffffffff folds to 0x100000000, which folds to 1. The loop
    // ends with a value that fits, so the cast drops nothing.
    return static_cast<uint32_t>(s);
}
uint32_t onesAdd(uint32_t a, uint32_t b) { return fold(static_cast<uint64_t>(a) + b); }
// The sum of bytes that begin `shift` bytes into a word: the word-aligned
// sum turned right by that many bytes (2^8 is a unit mod 2^32 - 1).
uint32_t shifted(uint32_t sum, std::size_t shift) {
    // Only the place within a word counts: a shift of 5 acts as 1, so r is 8 and 0x11223344
    // becomes 0x44112233.
    const unsigned r = static_cast<unsigned>(shift % 4) * 8;
    // The zero case is apart because a 32-bit value shifted left by 32 is undefined in C++.
    return r == 0 ? sum : (sum >> r) | (sum << (32 - r));
}
// Carries gather in the upper half of a 64-bit sum and are folded once at the end. p counts as the
// start of a word; a caller whose bytes start elsewhere corrects the result with shifted().
uint32_t wordSum(const unsigned char *p, std::size_t n) {
    uint64_t s = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        s += static_cast<uint32_t>(p[i]) << 24 | static_cast<uint32_t>(p[i + 1]) << 16 |
             static_cast<uint32_t>(p[i + 2]) << 8 | p[i + 3];
    uint32_t last = 0;
    // One to three bytes left over fill the last word from its high end, as if zeros followed:
    // bytes 5 and 6 add 0x05060000.
    for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<uint32_t>(p[i + k]) << (24 - 8 * k);
    return fold(s + last);
}

// The CHECKSUM card of a header whose DATASUM already holds datasum.
void sealHeader(std::string *h, uint32_t datasum) {
    for (std::size_t at = 0; at + 80 <= h->size(); at += 80) {
        if (h->compare(at, 11, "CHECKSUM= '") != 0) continue;
        // The field must hold ASCII zeros while the header is summed, because the encoding that
        // replaces them is defined as an offset from those zeros. Whatever an earlier checksum
        // left there would spoil the sum.
        h->replace(at + 11, 16, 16, '0');
        const uint32_t sum =
            onesAdd(wordSum(reinterpret_cast<const unsigned char *>(h->data()), h->size()), datasum);
        // ffesum writes 16 characters and a terminator; its second argument asks for the
        // complement, which brings the sum of the whole HDU to all ones.
        char ascii[17] = {};
        ffesum(sum, 1, ascii);
        h->replace(at + 11, 16, ascii, 16);
        return;
    }
}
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
    // cfitsio may move the buffer as the file grows, so it gets the addresses of mem and size;
    // both are read again only after the calls below.
    fits_create_memfile(&f, &mem, &size, 8 * kBlock, std::realloc, &st);
    if (st == 0) fill(f, &st);
    // This seals the HDU that fill left current, so fill has to end on the one that hdu names.
    // After an error, cfitsio calls given a nonzero st return at once, which lets the chain run on
    // without tests.
    fits_write_chksum(f, &st);
    LONGLONG head = 0, data = 0, end = 0;
    fits_flush_file(f, &st);
    if (st == 0) fits_movabs_hdu(f, hdu, nullptr, &st);
    fits_get_hduaddrll(f, &head, &data, &end, &st);
    // Closing gets its own status so that it runs even after an error, and the first error is the
    // one reported.
    int closeSt = 0;
    if (f != nullptr) fits_close_file(f, &closeSt);
    if (st == 0) st = closeSt;
    // The copy starts at the HDU's own header, so for the table (hdu 2) the empty primary HDU
    // before it is left out.
    if (st == 0 && static_cast<std::size_t>(end) <= size)
        bytes->assign(static_cast<const char *>(mem) + head, static_cast<std::size_t>(end - head));
    // A memory file's buffer belongs to the caller, and closing the file does not release it.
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
    // The cards before END and END itself must fit: a header of 40 cards and END needs 3280 bytes
    // of room. Growing past the room would overwrite the first array's extension.
    if (endAt + 80 > room) {
        *why = "the primary header outgrew its room";
        return false;
    }
    std::string out = h->substr(0, endAt);
    out.resize(room - 80, ' ');
    out += std::string("END").append(77, ' ');
    *h = std::move(out);
    // Moving END and adding blanks changed the bytes that cfitsio had summed, so the checksum is
    // made again; the data sum is 0 because a primary HDU here has no data.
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

// Each array takes one header block and its planes rounded up to whole blocks: with 5000 bytes of
// data, array 2 starts 2 * (2880 + 5760) = 17280 bytes after the primary header. Passing a equal
// to the number of arrays gives the place of the READS table.
long long CubeFile::extensionAt(int a, long planes) const {
    const long long data = planeBytes() * planes, block = static_cast<long long>(kBlock);
    return static_cast<long long>(primaryBytes_) + a * (block + (data + block - 1) / block * block);
}

bool CubeFile::begin(const FitsImage &first, long planes, bool sixteen, const Folder &folder, std::string *why) {
    discard();
    if (!hasImage(first, why)) return false;
    shape_ = first;
    // Only the shape and the header values are kept; the caller's pixels may be gone by the next
    // read.
    shape_.pixels = nullptr;
    bytes_ = sixteen ? 2 : 4;
    room_ = std::max(planes, 1L);
    // The primary header is written last, when the exposure has ended: room
    // for its cards as they stand now and two blocks more.
    FitsImage head = first;
    head.cube = true;
    // A negative index makes primaryCards describe the exposure instead of a single read.
    head.readIndex = -1;
    std::string h;
    if (!cubePrimary(head, 0, &h, why)) return false;
    // Two blocks more are room for 72 cards. The size is fixed from here on, since every later
    // offset in the file counts from it.
    primaryBytes_ = h.size() + 2 * kBlock;
    sums_.assign(static_cast<std::size_t>(first.arrays), {});
    // Only the address is kept, and finish names the file through it, so the caller's Folder must
    // outlive the cube's use.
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
    // The rows stored so far give the index of this plane, so reads land in the order in which
    // they are added.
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
                // Clamped to 0..65535, then flipping the top bit subtracts 32768 in two's
                // complement: 40000 (0x9c40) is stored as 0x1c40, which is 7232, and BZERO adds
                // the 32768 back.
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
        // Summed as if the plane began on a word boundary; its true place in the data is allowed
        // for in finish.
        sums_[static_cast<std::size_t>(a)].push_back(wordSum(out, bytes));
        // Planes are laid out for the full room_, behind a header block that stays unwritten until
        // finish.
        const long long at = extensionAt(a, room_) + static_cast<long long>(kBlock) + planeBytes() * k;
        if (!file_.writeAt(out, bytes, at, why)) return false;
    }
    // The row is added only when all arrays have their plane, so the count of rows is the count of
    // whole reads.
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
        // Array 0 does not move, and with a full cube none does. Otherwise the target lies before
        // the source, so copying upwards in pieces of at most 8 MiB overwrites only bytes already
        // read, even where the two ranges overlap.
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
        // With 100 bytes in the last block the fill is 2780; the outer remainder makes it 0, not
        // 2880, when the data end on a block. Zeros leave the data sum unchanged.
        const std::string fill(static_cast<std::size_t>((block - data % block) % block), '\0');
        if (!fill.empty() && !file_.writeAt(fill.data(), fill.size(), to + data, why))
            return false;
    }
    // Each array's header: NAXIS3 = the reads, its checksums from the
    // planes' sums as they were written.
    for (int a = 0; a < shape_.arrays; ++a) {
        // Headers wait until all planes have moved, since a header's new place may lie over planes
        // of an earlier array that are still to be copied.
        uint32_t datasum = 0;
        // Plane k starts bytes * k into the data. A 3 by 3 plane of 16-bit values has 18 bytes, so
        // plane 1 starts 2 bytes into a word and its sum is turned by 16 bits.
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
        // The zeros hold the place that sealHeader looks for and fills; DATASUM must be in the
        // header before that, as the checksum covers it too.
        cards.push_back({"CHECKSUM", 'S', "0000000000000000", 0, 0, "HDU checksum"});
        cards.push_back({"DATASUM", 'S', std::to_string(datasum), 0, 0, "data unit checksum"});
        std::string h = headerOf(cards);
        sealHeader(&h, datasum);
        // extensionAt reserves exactly one block, which is 36 cards with END.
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
        // On an empty file cfitsio first writes a primary HDU without data, so the table is HDU 2,
        // the number given to memoryHdu below.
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
    // After a short exposure, old plane bytes can lie beyond the table; cutting the file there
    // keeps them out of it.
    if (!file_.writeAt(table.data(), table.size(), tableAt, why) ||
        !file_.truncate(tableAt + static_cast<long long>(table.size()), why))
        return false;
    // The primary header, with the name's number, fills its room.
    head.cube = true;
    head.readIndex = -1;
    // nameFile calls this for each name it tries. Only the primary header at offset 0 is written
    // again with the new number, while the planes stay as they are.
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
