/* SPDX-License-Identifier: BSD-3-Clause */
// detsimSaver.h - detsim's saving side on the host's tasks: each finished
// buffer, with its record (bufferRecord.h), becomes a FITS image, or a
// plane of its SEP exposure's cube. It reads neither the host's globals nor
// the controller: what it writes comes from the record.
#ifndef DETSIMSAVER_H
#define DETSIMSAVER_H

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "detsimFits.h"
#include "hostTasks.h"

namespace detsim {

// What the saver takes from the configuration.
struct SaverSettings {
    std::string folder;
    std::string instrument;  // INSTRUME
    std::string detector;    // DETECTOR
    std::string imageType;   // IMAGETYP to begin with
    int rawPixelBytes = 2;   // the converter's pixels (the clip of SATURATE)
    bool filePerRead = false;  // SEP: one file per read instead of a cube
};

class FitsSaver : public tasks::Saver {
public:
    explicit FitsSaver(const SaverSettings &s);
    void setFolder(const std::string &folder);
    // The exposure that a stop shortened (0: none), kept by the host.
    void watchStops(const std::atomic<int> *stoppedIn) { stoppedIn_ = stoppedIn; }
    // Set by the command task while the saving task may be writing.
    void setImageType(const std::string &type);
    std::string imageType() const;
    // Whether each image's statistics are kept, and those of a file written.
    void keepStatistics(bool keep) { keepStatistics_ = keep; }
    std::vector<std::string> statistics(const std::string &file) const;
    // The real seconds spent saving and the bytes saved since the saver began.
    void savingDone(double *seconds, double *bytes) const;

    void exposureBegins(const tasks::Run &run) override;
    bool wantsBlocks() const override { return true; }
    tasks::Saved save(const tasks::BufferRecord &b) override;
    // A SEP cube is complete once the stream has ended.
    tasks::Saved streamEnded(const tasks::StreamEnd &end) override;

private:
    tasks::Saved timed(const std::function<tasks::Saved()> &saving);
    tasks::Saved saveBuffer(const tasks::BufferRecord &b);
    tasks::Saved addToCube(const FitsImage &img, const tasks::BufferRecord &b);
    tasks::Saved finishCube(const tasks::StreamEnd &end);
    bool stopped(int exposure) const { return stoppedIn_ != nullptr && *stoppedIn_ == exposure; }

    const SaverSettings settings_;
    std::string folder_;
    Folder dir_;
    long nextImage_ = 1;
    const std::atomic<int> *stoppedIn_ = nullptr;
    std::atomic<bool> keepStatistics_{false};
    std::map<std::string, std::vector<std::string>> statistics_;
    double savingSeconds_ = 0.0, savedBytes_ = 0.0;
    // The SEP exposure's cube, and the last read's header, blocks and
    // image-name template.
    CubeFile cube_;
    bool cubeLost_ = false;
    FitsImage cubeHead_;
    tasks::Blocks cubeStart_, cubeEnd_;
    std::string cubeTemplate_;
    double cubeSpan_ = 0.0;   // the longest read time from a reset
    std::vector<std::string> cubeStats_;
    mutable std::mutex m_;
    std::string imageType_;
};

}  // namespace detsim

#endif  // DETSIMSAVER_H
