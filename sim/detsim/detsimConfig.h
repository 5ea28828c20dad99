/* SPDX-License-Identifier: BSD-3-Clause */
// detsimConfig.h - the detector's configuration for detsim: a TOML file that
// gives the simulated host's records, the controller model and every
// attribute with its methods, type letter, limits, conversion and register.
#ifndef DETSIMCONFIG_H
#define DETSIMCONFIG_H

#include <stdexcept>
#include <string>
#include <vector>

#include "simController.h"
#include "simHost.h"

namespace detsim {

// "FILE:LINE: problem".
class ConfigError : public std::runtime_error {
public:
    ConfigError(const std::string &file, long line, const std::string &problem);
};

struct AttrSpec {
    sim::AttrDef def;
    std::string telemetryOf;  // source attribute of a telemetry read-back
    double drift = 0.0;       // volts added to the read-back
    long line = 0;
};

struct Config {
    std::string file;
    // [host]
    int buffers = 6;
    int debug = 0;
    bool simulation = false;
    // [detector]
    std::string arrayName = "detector";
    std::string instrument = "detsim";  // INSTRUME of the images
    int rawPixelBytes = 2;
    int finPixelBytes = 4;
    // [output]
    std::string folder = "out";
    bool filePerRead = false;  // SEP: one file per read instead of one cube
    // [controller]: the frame model of the simulated controller
    sim::FrameModel model;
    std::string scene = "pattern";  // pattern, flat, gradient, stars, dark or file
    double sceneRate = 100.0;       // counts per second
    std::string sceneFile;          // FITS image of rates, scene "file"
    bool sceneRepeat = false;       // the file over each array, not over the mosaic
    std::string sceneUnit = "counts";  // of the file's rates per second: counts or electrons
    std::vector<float> sceneImage;  // the file's rates, row after row
    long sceneWidth = 0, sceneHeight = 0;
    // [faults]: controller faults planned from the start
    std::vector<sim::ControllerFaultPlan> faults;
    // [[attribute]]
    std::vector<AttrSpec> attrs;

    const AttrSpec *find(const std::string &name) const;
    // Geometry from the attributes, for buffer sizes.
    long imageRows() const;
    long imageCols() const;
};

// Reads and checks a configuration; throws ConfigError. It must define
// libraryNames (libraryAttributes() of the loaded library) and the names
// detsim itself reads. A file of more than kMaxConfigBytes is refused
// before it is parsed (a regular file before it is read).
constexpr std::size_t kMaxConfigBytes = 4u << 20;
Config loadConfig(const std::string &path, const std::vector<std::string> &libraryNames);
// The same from text (file names the text in messages). The text must be
// UTF-8 before it is parsed.
Config parseConfig(const std::string &text, const std::string &file,
                   const std::vector<std::string> &libraryNames);

// Why a text cannot stand in an image header (FITS holds printable ASCII
// alone); empty when it can.
std::string headerTextProblem(const std::string &text);
// Why a name cannot be an image's or quick look's file name: control
// characters (a tab included) and a leading '-' (taken for an option by
// the tools that read it) are refused; empty when it can.
std::string fileNameProblem(const std::string &name);

// The rates of a FITS image of scene rates into c (sceneImage, sceneWidth,
// sceneHeight); what is wrong with the file, to follow its name (": ..." or
// " holds ..."), or empty.
std::string readSceneFile(const std::string &path, Config *c);
// True for the scenes' names: pattern, flat, gradient, stars, dark, file.
bool sceneKnown(const std::string &scene);

// True for the image types taken with the shutter closed (dark, bias,
// zero): the scene is not seen.
bool shutterClosedFor(const std::string &imageType);

// Creates the simulated host from the configuration: records, buffers big
// enough for one image, pixel sizes, every attribute and the telemetry.
void applyConfig(const Config &cfg);

}  // namespace detsim

#endif  // DETSIMCONFIG_H
