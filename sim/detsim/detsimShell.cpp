// SPDX-License-Identifier: BSD-3-Clause
// detsimShell.cpp - operator commands of detsim.
#include "detsimShell.h"
#include "detsimLine.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "detmethods.h"
#include "detsimFits.h"
#include "detsimSignals.h"

namespace detsim {

namespace {


// The commands, for completion.
constexpr const char *kCommands[] = {"get",    "set",   "expose", "wait",      "stop", "abort", "state",
                                     "health", "attrs", "fault",  "imagetype", "help", "quit",  "exit"};

// help prints this text as it stands. It is separate from kCommands, which serves completion, and
// from the tests in Shell::command, so a new command needs an entry in each of the three.
const char *kHelp =
    "commands:\n"
    "  get NAME          read an attribute through its get method\n"
    "  set NAME VALUE [UNIT]\n"
    "                    set an attribute through its set method; a UNIT\n"
    "                    after the value must be the attribute's own\n"
    "  expose            start an exposure (runs in the background)\n"
    "  wait [SECONDS]    wait for the exposures started so far\n"
    "  stop              end the running exposure's integration early\n"
    "  abort             abort the running exposure\n"
    "  state             show the system state and the exposure's progress\n"
    "  health            check the bias voltages\n"
    "  attrs             list the attributes\n"
    "  fault KIND once [N] | fault KIND every N | fault clear | fault\n"
    "                    make the controller fail (read-timeout, read-failed,\n"
    "                    register-silent, abort) at the N-th call, or every N-th\n"
    "  imagetype [TYPE]  show or set IMAGETYP of the images to come\n"
    "  quit              leave\n";

// The progress line on the terminal, under the lines that other threads
// wrote since it was drawn.
void progressLine(const Progress &p, void *arg) {
    // wait() passes its HeldOutput through waitIdle as arg. show() runs before the active test, so
    // lines held from other threads come out even when no exposure is running.
    auto *held = static_cast<HeldOutput *>(arg);
    held->show();
    std::FILE *out = held->terminal();
    if (!p.active) return;
    // The carriage return and the erase sequence clear the line drawn before, so a shorter text
    // leaves no tail of a longer one. There is no newline, which is why the flush below is needed
    // for the line to appear.
    std::fprintf(out, "\r\033[Kexposure %d: integration %.3f s  frames %ld/%ld  co-adds %ld/%ld  time left %.1f s  wall %.1f s  controller %.1f s",
                 p.number, p.integrationSec, p.frames, p.totFrames, p.coadds, p.totCoadds, p.secondsLeft, p.wallSeconds, p.modelSeconds);
    std::fflush(out);
}

std::string trim(const std::string &s) {
    std::size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return std::string();
    // Cannot be npos here: the search above found at least one character that is not blank.
    std::size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// The template that the attribute's set method would store for a value:
// the image-name method keeps the first word after the blanks and adds a
// number and a suffix to a name without %; a text method keeps the rest.
std::string storedTemplate(const cvEntryE &e, const std::string &value) {
    // For the image-name method "  night1 x" gives "night1%05d%s", while "a%03d.fits" already has
    // a % and stays as it is. access() checks this result, not the typed value, so it must keep
    // step with what the set method stores.
    std::size_t a = value.find_first_not_of(' ');
    std::string v = a == std::string::npos ? std::string() : value.substr(a);
    if (e.setMthd != DET_MTHD_IMAGENAME) return v;
    v = v.substr(0, v.find(' '));
    return v.find('%') != std::string::npos ? v : v + "%05d%s";
}

}  // namespace


void Shell::show(long st, const char *resp, const char *value) {
    // stderr is flushed first, so that messages already written there come out ahead of the reply
    // they belong to.
    std::fflush(stderr);
    std::fprintf(out_, "status %ld  reply \"%s\"\n", st, resp);
    if (value != nullptr && value[0] != '\0') std::fprintf(out_, "value \"%s\"\n", value);
    std::fflush(out_);
}

// The attribute whose name differs from name in case alone; empty if none.
static std::string otherCase(const std::string &name) {
    // Called only after the exact lookup failed, so a match here differs in case. The first one in
    // table order is returned.
    for (int i = 0; i < cmdCfgMemP->nxtCmd; ++i)
        if (strcasecmp(cmdCfgMemP->cmdSpace[i].name, name.c_str()) == 0) return cmdCfgMemP->cmdSpace[i].name;
    return std::string();
}

// A value typed with a unit after it, "5 s": the number alone when the
// unit is the attribute's own; false, with the reason, when it is another.
static bool withoutUnit(const cvEntryE &e, const std::string &name, std::string *value, std::string *why) {
    std::istringstream words(*value);
    std::string number, unit, more;
    // A text attribute, a value of fewer than two words and one of more than two pass through
    // unchanged. Only exactly two words are looked at as number and unit: with the unit "s", "5 s"
    // becomes "5" and "5 ms" is refused.
    if (e.panType == 'T' || !(words >> number >> unit) || (words >> more)) return true;
    // The second word counts as a number only if strtod consumes all of it, so "5 6" goes whole to
    // the set method but "5 6s" is judged as a unit.
    char *end = nullptr;
    std::strtod(unit.c_str(), &end);
    if (end != unit.c_str() && *end == '\0') return true;  // two numbers: the method judges them
    if (e.units[0] == '\0') {
        *why = name + " has no unit, and " + unit + " was given";
        return false;
    }
    if (unit != e.units) {
        *why = "the unit of " + name + " is " + e.units + ", not " + unit;
        return false;
    }
    *value = number;
    return true;
}

// The path shared by get and set: find the attribute, check the value, find the method in the
// library, call it and show its reply. The value checks depend on setting, so the empty value that
// get() passes skips them. False means that a check refused the command or that the method
// returned a negative status.
bool Shell::access(bool setting, const std::string &name, const std::string &typedValue) {
    const char *what = setting ? "set" : "get";
    int idx = sim::attrIndex(name);
    if (idx < 0) {
        std::string near = otherCase(name);
        if (near.empty())
            std::fprintf(out_, "no attribute %s\n", name.c_str());
        else
            std::fprintf(out_, "no attribute %s (names are case-sensitive: %s?)\n", name.c_str(), near.c_str());
        return false;
    }
    const cvEntryE &e = cmdCfgMemP->entries[idx];
    // A value past what the method's value text holds (a text attribute's
    // field holds as much) is refused whole, never cut.
    if (setting && typedValue.size() > ATT_VALUE_SIZE - 1) {
        std::fprintf(out_, "set %s: a value of %zu characters is longer than the %d the attribute holds\n",
                     name.c_str(), typedValue.size(), ATT_VALUE_SIZE - 1);
        return false;
    }
    std::string value = typedValue, unitProblem;
    if (setting && !withoutUnit(e, name, &value, &unitProblem)) {
        std::fprintf(out_, "set %s: %s\n", name.c_str(), unitProblem.c_str());
        return false;
    }
    // The attribute's entry holds slot numbers, not functions; the library turns a slot into the
    // method for the direction asked, or null when it has none.
    unsigned slot = setting ? e.setMthd : e.getMthd;
    AttrMethod m = lib_.method(setting, slot);
    if (m == nullptr) {
        std::fprintf(out_, "attribute %s has no %s method (slot %u)\n", name.c_str(), what, slot);
        return false;
    }
    if (setting && e.panType == 'T') {
        // Texts go into the image headers, which hold printable ASCII.
        std::string why = headerTextProblem(value);
        if (why.empty() && name == "imageName") why = fileNameProblem(storedTemplate(e, value));
        if (!why.empty()) {
            std::fprintf(out_, "set %s: %s\n", name.c_str(), why.c_str());
            return false;
        }
    }
    if (setting && name == "imageName") {
        // A template that saving would refuse is refused now.
        std::string why;
        // This looks at the expanded name in the configured folder, which the text checks above do
        // not. Refusing here keeps a bad template from surfacing only when a finished image is to
        // be written.
        if (!checkTemplate(storedTemplate(e, value), cfg_.folder, &why)) {
            std::fprintf(out_, "set imageName: %s\n", why.c_str());
            return false;
        }
    }
    char nameText[CMD_NAME_SIZE] = {};
    std::snprintf(nameText, sizeof nameText, "%s", name.c_str());
    // The method gets a writable, zero-filled copy of fixed size. The length was checked on the
    // typed value, and removing a unit only shortens it, so snprintf cuts nothing here.
    char valueText[ATT_VALUE_SIZE] = {};
    std::snprintf(valueText, sizeof valueText, "%s", value.c_str());
    long st = 0;
    char resp[RESP_SIZE] = {};
    m(&st, resp, setting ? kSet : kGet, nameText, idx, valueText, tasks::panState());
    show(st, resp);
    return st >= 0;
}

bool Shell::set(const std::string &name, const std::string &value) { return access(true, name, value); }

bool Shell::get(const std::string &name) { return access(false, name, ""); }

bool Shell::expose() {
    long st = 0;
    char resp[RESP_SIZE] = {};
    lib_.detStartExp(&st, resp);
    show(st, resp);
    // The host is told of a start only when the library accepted it; a refused one leaves no
    // exposure for wait() to report.
    if (st < 0) return false;
    host_.noteStart();
    return true;
}

void Shell::summary(const Exposure &e) {
    const expParams_t &p = e.params;
    // The outcome is added only when it is not "complete". The temporary string behind c_str()
    // lives until the whole fprintf call has ended, so the pointer stays valid for the print.
    std::fprintf(out_, "exposure %d: %s, %ld frame(s), %ld co-add(s), %ld Fowler sample(s), integration %.3f s%s\n",
                 e.number, p.procMode == 0 ? "STARE" : (p.procMode == 1 ? "SEP" : "other mode"),
                 p.totFrames, p.coAdds, p.fSamples, e.integratedSec,
                 e.outcome() == "complete" ? "" : (", " + e.outcome()).c_str());
    std::fprintf(out_, "  parameters  status %ld  reply \"%s\"\n", e.paramsStatus, e.paramsReply.c_str());
    // With the parameters refused there was no capture or processing to tell of, so their status
    // lines are left out.
    if (e.paramsStatus >= 0) {
        std::fprintf(out_, "  capture     status %ld  reply \"%s\"  state %s\n", e.captureStatus,
                     e.captureReply.c_str(), detStateName(e.captureState));
        std::fprintf(out_, "  processing  status %ld  reply \"%s\"\n", e.processStatus, e.processReply.c_str());
    }
    for (const std::string &f : e.files) std::fprintf(out_, "  image       %s\n", f.c_str());
    for (const std::string &f : e.problems) std::fprintf(out_, "  problem     %s\n", f.c_str());
    // The host clock counts the controller's time that was not slept too,
    // so the summary gives the real time and the controller's own.
    std::fprintf(out_, "  took        wall %.2f s, controller %.2f s\n", e.wallSeconds, e.modelSeconds);
    std::fflush(out_);
}

bool Shell::wait(double seconds) {
    // Null when progress is off or the held output is not usable. The wait then runs without a
    // progress callback and holds nobody's output.
    HeldOutput *held = progress_ && heldOutput().ok() ? &heldOutput() : nullptr;
    if (held != nullptr) held->hold();
    // The limit goes to the host in whole milliseconds: 1.5 s becomes 1500. A bare wait command
    // and run() at its end pass 0.
    bool idle = host_.waitIdle(static_cast<long>(seconds * 1000.0), held != nullptr ? progressLine : nullptr, held);
    if (held != nullptr) {
        // The progress line is erased while output is still held, so whatever is printed next
        // starts on an empty line. Each hold() above needs this release() before the summaries are
        // printed.
        std::fprintf(held->terminal(), "\r\033[K");
        held->release();
    }
    // The result is true only if the host became idle in time and each exposure summarized below
    // ended well.
    bool ok = idle;
    std::vector<Exposure> all = host_.exposures();
    // Starting at reported_ keeps an exposure summarized by an earlier wait from being printed
    // again, or from failing this one too. Exposures not yet done are passed over.
    for (std::size_t i = reported_; i < all.size(); ++i) {
        if (!all[i].done) continue;
        summary(all[i]);
        ok = ok && all[i].ok();
        reported_ = i + 1;
    }
    if (!idle) std::fprintf(out_, "wait: exposures still running after %.1f s\n", seconds);
    std::fflush(out_);
    return ok;
}

bool Shell::stop() {
    long st = 0;
    char resp[RESP_SIZE] = {};
    lib_.detStopExp(&st, resp);
    show(st, resp);
    // As in expose(), the host hears of the stop only when the library accepted it, so a refused
    // stop does not mark the exposure.
    if (st >= 0) host_.noteStop();
    return st >= 0;
}

bool Shell::abort() {
    long st = 0;
    char resp[RESP_SIZE] = {};
    lib_.detAbortExp(&st, resp);
    show(st, resp);
    if (st >= 0) host_.noteAbort();
    return st >= 0;
}

bool Shell::state() {
    unsigned long s = tasks::panState();
    std::fprintf(out_, "panState %lu %s\n", s, detStateName(s));
    Progress p = host_.progress();
    if (p.active)
        std::fprintf(out_, "exposure %d: frames %ld/%ld  co-adds %ld/%ld  time left %.1f s\n", p.number, p.frames,
                     p.totFrames, p.coadds, p.totCoadds, p.secondsLeft);
    std::fflush(out_);
    // Showing the state cannot fail as a command, whatever state is shown.
    return true;
}

bool Shell::health() {
    long st = 0;
    char resp[RESP_SIZE] = {};
    lib_.detGetState(&st, resp, nullptr);
    show(st, resp);
    return st >= 0;
}

// An attribute's limits with its units: "(0 to 3600 s)", "(at least 1)";
// empty for texts and for attributes without limits.
static std::string limitsText(const cvEntryE &e) {
    if (e.panType == 'T') return std::string();
    constexpr double kNone = 1e299;  // what an attribute without limits holds
    // The limits are stored in the attribute's own form, so heldValue turns them into doubles
    // first. A side at or past 1e299 in size counts as no limit: 0 and 3600 with unit "s" give "(0
    // to 3600 s)", and 1 with an upper side of 1e300 gives "(at least 1)".
    const double lo = sim::heldValue(e, e.min), hi = sim::heldValue(e, e.max);
    char b[96];
    if (lo > -kNone && hi < kNone)
        std::snprintf(b, sizeof b, "%.10g to %.10g", lo, hi);
    else if (lo > -kNone)
        std::snprintf(b, sizeof b, "at least %.10g", lo);
    else if (hi < kNone)
        std::snprintf(b, sizeof b, "at most %.10g", hi);
    else
        return std::string();
    // The two leading blanks belong to the text, so that attrs() can append it directly and an
    // empty result leaves no gap.
    std::string t = std::string("  (") + b;
    if (e.units[0] != '\0') t += std::string(" ") + e.units;
    return t + ")";
}

bool Shell::attrs() {
    for (int i = 0; i < cmdCfgMemP->nxtCmd; ++i) {
        // entries and cmdSpace run in parallel: the same index gives an attribute's values and its
        // name and help.
        const cvEntryE &e = cmdCfgMemP->entries[i];
        const cmdTblE &n = cmdCfgMemP->cmdSpace[i];
        std::string units = e.units[0] != '\0' ? std::string(" ") + e.units : std::string();
        std::string help = n.help[0] != '\0' ? std::string("  ") + n.help : std::string();
        std::fprintf(out_, "%4d %-24s %s set %2u get %2u type %c  %s%s%s%s\n", i, n.name, e.addr != 0 ? "DHE" : "PAN",
                     e.setMthd, e.getMthd, e.panType, valueText(i).c_str(), units.c_str(), limitsText(e).c_str(),
                     help.c_str());
    }
    std::fflush(out_);
    return true;
}

bool Shell::imageType(std::istream &in) {
    std::string type, extra;
    if (!(in >> type)) {
        std::fprintf(out_, "imagetype %s\n", host_.imageType().c_str());
        return true;
    }
    // A second word is refused before the type is tested, so the type in use changes only for a
    // single valid word.
    if (in >> extra || !imageTypeValid(type)) {
        std::fprintf(out_, "imagetype: TYPE is one of object, dark, flat, bias, zero, test\n");
        return false;
    }
    host_.setImageType(type);
    std::fprintf(out_, "imagetype %s\n", type.c_str());
    return true;
}

// The line as typed, without its line end; a set value keeps its blanks.
static std::string typed(const std::string &raw) {
    // Only the line end and the leading blanks go. Trailing blanks stay, because they may be part
    // of a value being set.
    std::string s = raw;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    std::size_t a = s.find_first_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a);
}

// Runs one line. False means a command that was refused or failed, which run() counts; blank lines
// and # comments succeed without doing anything.
bool Shell::command(const std::string &raw, bool *quit) {
    std::string line = typed(raw);
    if (line.empty() || line[0] == '#') return true;
    std::istringstream in(line);
    std::string cmd, name;
    in >> cmd;
    if (cmd == "get" || cmd == "set") {
        if (!(in >> name)) {
            std::fprintf(out_, "%s: needs an attribute name\n", cmd.c_str());
            return false;
        }
        std::string rest;
        std::getline(in, rest);
        if (cmd == "get") {
            if (!trim(rest).empty()) {
                std::fprintf(out_, "get: takes one attribute name\n");
                return false;
            }
            return get(name);
        }
        // The value is the rest of the line after one blank, kept as typed.
        if (rest.empty()) {
            std::fprintf(out_, "set: needs a value\n");
            return false;
        }
        // rest still begins with the blank that ended the name, and only that one is dropped: "set
        // A  x" sets " x". A single blank after the name therefore gives an empty value, while
        // none at all was refused above.
        return set(name, rest.substr(1));
    }
    if (cmd == "fault") return fault(in);
    if (cmd == "imagetype") return imageType(in);
    std::string extra;
    if (cmd == "wait") {
        double seconds = 0.0;
        if (in >> extra) {
            char *end = nullptr;
            seconds = std::strtod(extra.c_str(), &end);
            // The whole word must be a number: "5s" stops strtod at the s and is refused, as is a
            // negative time.
            if (end == extra.c_str() || *end != '\0' || seconds < 0) {
                std::fprintf(out_, "wait: SECONDS must be a number\n");
                return false;
            }
        }
        return wait(seconds);
    }
    // The commands from here on stand alone, so one test before the dispatch covers them all.
    if (in >> extra) {
        std::fprintf(out_, "%s: takes no argument\n", cmd.c_str());
        return false;
    }
    if (cmd == "expose") return expose();
    if (cmd == "stop") return stop();
    if (cmd == "abort") return abort();
    if (cmd == "state") return state();
    if (cmd == "health") return health();
    if (cmd == "attrs") return attrs();
    if (cmd == "help") {
        std::fputs(kHelp, out_);
        return true;
    }
    if (cmd == "quit" || cmd == "exit") {
        *quit = true;
        return true;
    }
    std::fprintf(out_, "unknown command '%s' (help lists the commands)\n", cmd.c_str());
    return false;
}

// fault KIND once [N], fault KIND every N, fault clear, or fault alone to
// list what is planned.
bool Shell::fault(std::istream &in) {
    std::string kind, how, extra;
    // The default for "once" without N: the fault strikes at the first call. Words missing from
    // the line leave their strings empty.
    long n = 1;
    std::string count;
    in >> kind >> how >> count;
    auto say = [this](const sim::ControllerFaultPlan &p) {
        std::fprintf(out_, "fault %s %s %ld\n", sim::controllerFaultName(p.kind), p.repeat ? "every" : "once", p.n);
        std::fflush(out_);
    };
    if (kind.empty()) {
        for (const sim::ControllerFaultPlan &p : sim::controllerFaults()) say(p);
        return true;
    }
    // Only a bare "clear" is taken here; with a further word it goes on to the check below.
    if (kind == "clear" && how.empty()) {
        sim::clearControllerFaults();
        std::fprintf(out_, "fault clear: no fault planned\n");
        std::fflush(out_);
        return true;
    }
    sim::ControllerFaultPlan plan;
    bool counted = !count.empty();
    if (counted) {
        char *end = nullptr;
        n = std::strtol(count.c_str(), &end, 10);
        // Trailing characters, as in "3x", turn the count into 0, which the n < 1 test below
        // refuses together with zero and negative counts.
        if (*end != '\0') n = 0;
    }
    // "every" needs its N, while "once" may go without. Nothing is planned until all the tests
    // have passed, so a refused line leaves the earlier plans as they were.
    if (!sim::controllerFaultByName(kind, &plan.kind) || (how != "once" && how != "every") ||
        (how == "every" && !counted) || n < 1 || (in >> extra)) {
        std::fprintf(out_, "fault: KIND once [N], KIND every N or clear; KIND is read-timeout, read-failed, "
                           "register-silent or abort\n");
        return false;
    }
    plan.repeat = how == "every";
    plan.n = n;
    sim::injectControllerFault(plan);
    say(plan);  // what was set, as the list shows it
    return true;
}

// Reads and runs commands until quit, an interrupt or the end of input, and returns how many
// failed; the final wait can add one more.
int Shell::run(std::istream &in, bool interactive) {
    int failed = 0;
    std::string line;
    bool quit = false;
    LineReader reader(in, interactive, {std::begin(kCommands), std::end(kCommands)});
    while (!quit && !interrupted()) {
        readingCommands(true);
        // interrupted() is asked again after readingCommands(true), so an interrupt that came
        // between the loop's test and that call does not lead into a read.
        bool got = !interrupted() && reader.read(&line);
        readingCommands(false);
        if (!got) break;
        // Input that is not interactive is echoed, so that the output shows which command each
        // reply answers. Blank and comment lines are not.
        if (!interactive && !trim(line).empty() && trim(line)[0] != '#') {
            std::fprintf(out_, "> %s\n", typed(line).c_str());
            std::fflush(out_);
        }
        if (!command(line, &quit)) ++failed;
    }
    // The exposure under way is not left behind: wait for it and its images.
    bool busy = !host_.waitIdle(1);
    if (busy)
        std::fprintf(out_, "%s: waiting for the exposure under way\n",
                     interrupts() > 0 ? "interrupted" : quit ? "quit" : "end of input");
    // Also taken when the host is already idle but some exposures have no summary yet, so their
    // files and problems are still printed and a failed one still counts.
    if ((busy || reported_ < host_.exposures().size()) && !wait(0)) ++failed;
    return failed;
}

}  // namespace detsim
