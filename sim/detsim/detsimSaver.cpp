// SPDX-License-Identifier: BSD-3-Clause
// detsimSaver.cpp - detsim's saving side: a finished buffer and its record
// as a FITS image or a plane of a SEP cube.
#include "detsimSaver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "detsimStats.h"

namespace detsim {

namespace {

// An attribute's text in a record's blocks; empty when absent.
std::string textOf(const tasks::Blocks &b, const char *name) {
    for (std::size_t i = 0; i < b.blocks.size() && i < b.texts.size(); ++i)
        if (std::strncmp(b.blocks[i].avName, name, sizeof b.blocks[i].avName) == 0) return b.texts[i].value;
    return std::string();
}

// The image's blocks as a record holds them.
void useBlocks(FitsImage *img, const tasks::Blocks &start, const tasks::Blocks &end) {
    img->blocks = static_cast<int>(std::min(start.blocks.size(), end.blocks.size()));
    img->startBlocks = start.blocks.data();
    img->endBlocks = end.blocks.data();
    img->startTexts = start.texts.size() >= start.blocks.size() ? start.texts.data() : nullptr;
    img->endTexts = end.texts.size() >= end.blocks.size() ? end.texts.data() : nullptr;
}

}  // namespace

FitsSaver::FitsSaver(const SaverSettings &s) : settings_(s), folder_(s.folder), imageType_(s.imageType) {}

void FitsSaver::setFolder(const std::string &folder) {
    folder_ = folder;
    dir_.close();
}

void FitsSaver::setImageType(const std::string &type) {
    std::lock_guard<std::mutex> lk(m_);
    imageType_ = type;
}

std::string FitsSaver::imageType() const {
    std::lock_guard<std::mutex> lk(m_);
    return imageType_;
}

std::vector<std::string> FitsSaver::statistics(const std::string &file) const {
    std::lock_guard<std::mutex> lk(m_);
    auto it = statistics_.find(file);
    return it == statistics_.end() ? std::vector<std::string>() : it->second;
}

void FitsSaver::savingDone(double *seconds, double *bytes) const {
    std::lock_guard<std::mutex> lk(m_);
    *seconds = savingSeconds_;
    *bytes = savedBytes_;
}

void FitsSaver::exposureBegins(const tasks::Run &) {
    cube_.discard();
    cubeLost_ = false;
    cubeSpan_ = 0.0;
    cubeStats_.clear();
}

tasks::Saved FitsSaver::save(const tasks::BufferRecord &b) {
    return timed([&] { return saveBuffer(b); });
}

tasks::Saved FitsSaver::streamEnded(const tasks::StreamEnd &end) {
    return timed([&] { return finishCube(end); });
}

// What saving did, its real time and the bytes of the file it wrote.
tasks::Saved FitsSaver::timed(const std::function<tasks::Saved()> &saving) {
    const double began = tasks::wallSeconds();
    tasks::Saved out = saving();
    std::lock_guard<std::mutex> lk(m_);
    savingSeconds_ += tasks::wallSeconds() - began;
    if (!out.file.empty()) {
        // 64-bit sizes in the 32-bit build too: a SEP cube passes 2 GiB.
        struct stat64 sb;
        if (stat64(out.file.c_str(), &sb) == 0) savedBytes_ += static_cast<double>(sb.st_size);
    }
    return out;
}

tasks::Saved FitsSaver::saveBuffer(const tasks::BufferRecord &b) {
    tasks::Saved out;
    if (!b.descrambled) return out;  // the saving side has the failure
    const expParams_t &par = b.params;
    FitsImage img;
    img.width = par.xSize;
    img.rowsPerArray = par.ySize;
    img.dataCols = par.xSize - par.refColPre;
    const long perArray = par.xSize * par.ySize;
    img.arrays = perArray > 0 ? static_cast<int>(par.pxlsPerFrame / perArray) : 0;
    img.pixels = b.pixels;
    img.instrument = settings_.instrument;
    img.detector = settings_.detector;
    img.imageType = imageType();
    img.params = par;
    useBlocks(&img, b.start, b.arrived);
    const bool oneRead = par.procMode == 1;
    // A SEP buffer is one read of the exposure, in order.
    img.readIndex = oneRead ? b.arrival : -1;
    img.clockSkew = b.clockSkew;
    describeSave(&img, b, settings_.rawPixelBytes);
    describeOutcome(&img.outcome, b.capture, stopped(b.exposure));
    if (oneRead && !settings_.filePerRead) return addToCube(img, b);
    std::string note, why;
    // The folder is opened once: a link put in its place meanwhile is
    // not followed.
    if (!dir_.isOpen() && !dir_.open(folder_, true, &why))
        out.problem = "image not written: " + why;
    else if (saveImage(img, dir_, textOf(b.arrived, "imageName"), &nextImage_, &out.file, &note, &why))
        out.problem = note;  // kept under a fallback name
    else
        out.problem = "image not written: " + why;
    if (!out.file.empty()) out.integratedSec = headerExptime(img);
    if (!out.file.empty() && keepStatistics_) {
        std::vector<std::string> lines = imageStatistics(img);
        std::lock_guard<std::mutex> lk(m_);
        statistics_[out.file] = std::move(lines);
    }
    return out;
}

// A SEP read as the cube's next plane; the cube is begun by the exposure's
// first read. After a failure the exposure's later reads are dropped: the
// cube is gone, and the failure was said once.
tasks::Saved FitsSaver::addToCube(const FitsImage &img, const tasks::BufferRecord &b) {
    tasks::Saved out;
    if (cubeLost_) return out;
    std::string why;
    const CubeRead row{img.readIndex + 1, img.coaddNumber, img.readTimeSec, b.realNow};
    const bool ok =
        (dir_.isOpen() || dir_.open(folder_, true, &why)) &&
        (cube_.isOpen() || cube_.begin(img, img.params.totFrames, settings_.rawPixelBytes == 2, dir_, &why)) &&
        cube_.add(img, row, &why);
    if (!ok) {
        cubeLost_ = true;
        cube_.discard();
        out.problem = "image not written: " + why;
        return out;
    }
    // The primary header is the last read's, with the blocks kept from
    // its record.
    cubeHead_ = img;
    cubeHead_.pixels = nullptr;
    cubeStart_ = b.start;
    cubeEnd_ = b.arrived;
    cubeTemplate_ = textOf(b.arrived, "imageName");
    cubeSpan_ = std::max(cubeSpan_, img.readTimeSec);
    // The statistics of the exposure's last plane (the one a look shows).
    if (keepStatistics_ && img.readIndex + 1 == img.params.totFrames) cubeStats_ = imageStatistics(img);
    return out;
}

tasks::Saved FitsSaver::finishCube(const tasks::StreamEnd &end) {
    tasks::Saved out;
    if (!cube_.isOpen()) {
        cube_.discard();
        return out;
    }
    FitsImage head = cubeHead_;
    // The exposure's end as the library set it by the end of the stream.
    head.params = end.params;
    useBlocks(&head, cubeStart_, cubeEnd_);
    head.exptimeSec = cubeSpan_;
    head.clockSkewEnd = end.clockSkewNow;
    head.outcome.delivered = cube_.planes();
    describeOutcome(&head.outcome, end.capture, stopped(end.exposure));
    std::string note, why;
    if (cube_.finish(head, cubeTemplate_, &nextImage_, &out.file, &note, &why))
        out.problem = note;
    else
        out.problem = "image not written: " + why;
    if (!out.file.empty()) out.integratedSec = headerExptime(head);
    if (!out.file.empty() && keepStatistics_ && !cubeStats_.empty()) {
        std::lock_guard<std::mutex> lk(m_);
        statistics_[out.file] = cubeStats_;
    }
    return out;
}

}  // namespace detsim
