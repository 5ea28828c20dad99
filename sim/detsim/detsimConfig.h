// detsimConfig.h - the detector's configuration for detsim: a TOML file that
// gives the simulated host's records, the controller model and every
// attribute with its methods, type letter, limits, conversion and register.
#ifndef DETSIMCONFIG_H
#define DETSIMCONFIG_H

#include <stdexcept>
#include <string>
#include <vector>

#include "simController.h"
#include "simFrames.h"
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
    std::string scene = "pattern";  // pattern, flat, gradient or file
    double sceneRate = 100.0;       // counts per second
    std::string sceneFile;          // FITS image of rates, scene "file"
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
// detsim itself reads.
Config loadConfig(const std::string &path, const std::vector<std::string> &libraryNames);
// The same from text (file names the text in messages).
Config parseConfig(const std::string &text, const std::string &file,
                   const std::vector<std::string> &libraryNames);

// Creates the simulated host from the configuration: records, buffers big
// enough for one image, pixel sizes, every attribute and the telemetry.
void applyConfig(const Config &cfg);

}  // namespace detsim

#endif  // DETSIMCONFIG_H
