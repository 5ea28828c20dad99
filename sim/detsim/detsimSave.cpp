// SPDX-License-Identifier: BSD-3-Clause
// detsimSave.cpp - output files made whole before they get their names.
#include "detsimSave.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

namespace detsim {

namespace {
// Writes a file without a name or under a hidden one, flushes it, and only then gives it its final
// name, so that readers of that name never meet a half-written file. A Folder holds a directory
// open, and an AtomicFile goes through create, write or writeAt, then commit, all relative to that
// directory. A failed write or flush discards the file, but when the final link or rename fails it
// is kept, and commit may be called again with another name. saveOutput runs this path for one
// buffer, and the template functions choose names. The abandon flag, byte count and temporary-name
// source are shared by the whole process.
std::atomic<bool> g_abandon{false};
std::atomic<bool> g_unnamed{true};
std::atomic<long long> g_written{0};
std::mutex g_namesLock;
std::function<std::string()> g_names;

// Test hooks, read from the environment:
//   DETSIM_FAULT_WRITE_LIMIT=N  this process writes N bytes of output files
//                               in all; writes beyond fail as on a full disk
//   DETSIM_FAULT_WRITE_PAUSE_MS=N  a pause after each MiB written (a slow
//                               disk that lets a test interrupt a write)
//   DETSIM_FAULT_FSYNC=1        flushing to the disk fails (EIO)
long long envNumber(const char *name) {
    // Unset and empty both give -1, which the callers take as off. A write limit of 0 is therefore
    // a real limit: the first write fails.
    const char *e = std::getenv(name);
    return e != nullptr && e[0] != '\0' ? std::atoll(e) : -1LL;
}

std::string randomName() {
    unsigned char b[8] = {};
    // A short or failed getrandom falls back to process id, counter and time. Such names need not
    // be unpredictable or unique, because the file is created or linked exclusively and a name
    // already in use leads to another attempt.
    if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        static std::atomic<unsigned long> n{0};
        unsigned long v = static_cast<unsigned long>(getpid()) * 2654435761u ^ ++n ^ static_cast<unsigned long>(time(nullptr));
        std::memcpy(b, &v, std::min(sizeof v, sizeof b));
    }
    // Eight bytes make 16 hex digits plus the terminator; each snprintf writes two digits and a
    // zero that the next one overwrites.
    char hex[17];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", b[i]);
    return std::string(".detsim-") + hex + ".tmp";
}

std::string nextTempName() {
    // The lock is held while g_names runs, so a function given to setTempNames must not call
    // setTempNames itself: the mutex is not recursive.
    std::lock_guard<std::mutex> lk(g_namesLock);
    return g_names ? g_names() : randomName();
}

}  // namespace

std::string folderOf(const std::string &path) {
    // "out/a.png" gives "out", "/a.png" gives "/", and "a.png" gives ".", so the result can be
    // opened as a folder in each case.
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void abandonSaving() { g_abandon = true; }
bool savingAbandoned() { return g_abandon; }
void setTempNames(std::function<std::string()> next) {
    std::lock_guard<std::mutex> lk(g_namesLock);
    g_names = std::move(next);
}
void useUnnamedFiles(bool use) { g_unnamed = use; }

Folder::~Folder() { close(); }

void Folder::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Folder::open(const std::string &path, bool create, std::string *why) {
    close();
    path_ = path.empty() ? std::string(".") : path;
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(path_, ec);
        if (ec) {
            *why = "cannot create the image folder " + path_ + ": " + ec.message();
            return false;
        }
    }
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. Later calls work from this
    // descriptor, so they stay in the same directory even if its path is renamed meanwhile.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        int err = errno;
        *why = err == ENOTDIR || err == ELOOP ? "the image folder " + path_ + " is not a folder"
                                              : "cannot open the folder " + path_ + ": " + std::strerror(err);
        return false;
    }
    return true;
}

std::string Folder::shown(const std::string &name) const { return path_ + "/" + name; }

bool Folder::taken(const std::string &name) const {
    struct stat sb;
    return fstatat(fd_, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
    // Closing is enough to remove an unnamed file; a hidden name has to be unlinked as well. Both
    // members are reset, so calling this again, or from the destructor after a commit, does
    // nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmpName_.empty() && folder_ != nullptr) unlinkat(folder_->fd(), tmpName_.c_str(), 0);
    tmpName_.clear();
}

// Takes the error as a value because discard makes system calls that may change errno. ECANCELED
// serves as the mark for an abandoned save. The result is always false, so callers can return it
// directly.
bool AtomicFile::fail(int err, const char *step, std::string *why) {
    *why = err == ECANCELED ? std::string("abandoned by a second interrupt")
                            : std::string(step) + " " + shown_ + ": " + std::strerror(err);
    discard();
    return false;
}

bool AtomicFile::create(const Folder &folder, const std::string &shownAs, std::string *why) {
    discard();
    // Only the address is kept: the Folder must stay open and outlive this file, since commit and
    // discard use its descriptor.
    folder_ = &folder;
    shown_ = shownAs;
    size_ = 0;
    if (g_unnamed) {
        // O_TMPFILE makes a file with no directory entry, which the kernel frees when the
        // descriptor closes, even if the process is killed.
        fd_ = openat(folder.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC | O_LARGEFILE, 0644);
        if (fd_ >= 0) return true;
        // Only a file system without unnamed files takes the fallback.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
            *why = "cannot create a temporary file in " + folder.path() + ": " + std::strerror(errno);
            return false;
        }
    }
    // A hidden name of its own: created exclusively, never following a
    // link, so that a file planted at the name is refused and left alone.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = nextTempName();
        fd_ = openat(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE,
                     0644);
        if (fd_ >= 0) {
            tmpName_ = name;
            return true;
        }
        // Only a name already in use is worth another try; other errors would recur with a new
        // name.
        if (errno != EEXIST) break;
    }
    *why = "cannot create a temporary file in " + folder.path() + ": " + std::strerror(errno);
    return false;
}

bool AtomicFile::write(const void *bytes, std::size_t n, std::string *why) {
    if (!writeAt(bytes, n, size_, why)) return false;
    return true;
}

bool AtomicFile::writeAt(const void *bytes, std::size_t n, long long at, std::string *why) {
    const char *p = static_cast<const char *>(bytes);
    std::size_t left = n;
    const long long limit = envNumber("DETSIM_FAULT_WRITE_LIMIT"), pause = envNumber("DETSIM_FAULT_WRITE_PAUSE_MS");
    while (left > 0) {
        if (g_abandon) return fail(ECANCELED, "writing", why);
        // Pieces of at most 16 MiB let the abandon flag be seen during a large write. With a pause
        // set they are 1 MiB.
        std::size_t chunk = std::min<std::size_t>(left, pause > 0 ? 1 << 20 : 16 << 20);
        // The count covers all files of the process. With a limit of 100 and 60 bytes written, a
        // 64-byte piece is cut to 40; the next finds no room left and fails with ENOSPC.
        if (limit >= 0 && g_written + static_cast<long long>(chunk) > limit) {
            chunk = static_cast<std::size_t>(std::max(0LL, limit - g_written));
            if (chunk == 0) return fail(ENOSPC, "writing", why);
        }
        ssize_t w = pwrite64(fd_, p, chunk, static_cast<off64_t>(at));
        if (w < 0) {
            // A signal arrived before anything was written; the loop goes round again and so looks
            // at the abandon flag first.
            if (errno == EINTR) continue;
            return fail(errno, "writing", why);
        }
        g_written += w;
        p += w;
        at += w;
        left -= static_cast<std::size_t>(w);
        if (pause > 0) usleep(static_cast<useconds_t>(pause * 1000));
    }
    // Writing back into an earlier part must not shrink the recorded size: after 5760 bytes,
    // rewriting the first 2880 leaves 5760, and the next write still appends there.
    size_ = std::max(size_, at);
    return true;
}

bool AtomicFile::truncate(long long n, std::string *why) {
    if (ftruncate64(fd_, static_cast<off64_t>(n)) != 0) return fail(errno, "writing", why);
    size_ = n;
    return true;
}

bool AtomicFile::commit(const std::string &name, bool replace, std::string *why, int *err) {
    if (err != nullptr) *err = 0;
    if (fd_ < 0) {
        *why = "no file to name " + name;
        return false;
    }
    const int dir = folder_->fd();
    if (envNumber("DETSIM_FAULT_FSYNC") > 0) return fail(EIO, "flushing", why);
    // The data must reach the disk before the name exists, or a crash could leave the final name
    // on an incomplete file.
    if (fsync(fd_) != 0) return fail(errno, "flushing", why);
    // Checked again because the flush may have taken long; past this point the flag is no longer
    // looked at.
    if (g_abandon) return fail(ECANCELED, "naming", why);
    // The unnamed file gets a hidden name first where it is to replace.
    if (tmpName_.empty() && replace) {
        // linkat cannot replace an existing file but a rename can, and a rename needs a name to
        // start from. The link through /proc/self/fd supplies one.
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
        for (int attempt = 0; attempt < 16 && tmpName_.empty(); ++attempt) {
            std::string t = nextTempName();
            if (linkat(AT_FDCWD, self, dir, t.c_str(), AT_SYMLINK_FOLLOW) == 0) tmpName_ = t;
            else if (errno != EEXIST) return fail(errno, "naming", why);
        }
        if (tmpName_.empty()) return fail(EEXIST, "naming", why);
    }
    int e = 0;
    if (tmpName_.empty()) {
        // Linking never replaces what has the name.
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
        if (linkat(AT_FDCWD, self, dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            e = errno;
            // ENOENT may mean that /proc is not mounted, so the descriptor is linked directly. If
            // that fails too, its own error is the one reported.
            if (e == ENOENT && linkat(fd_, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) e = 0;
            else if (e == ENOENT) e = errno;
        }
    } else if (replace) {
        // The rename swaps the name over in one step: anyone opening it gets either the old file
        // or the new one.
        if (renameat(dir, tmpName_.c_str(), dir, name.c_str()) != 0) e = errno;
    } else if (renameat2(dir, tmpName_.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
        e = errno;
        // A file system without the flag: a hard link never replaces either.
        if ((e == EINVAL || e == ENOSYS) && linkat(dir, tmpName_.c_str(), dir, name.c_str(), 0) == 0) {
            // The hard link gave the file its final name beside the hidden one, so the hidden one
            // is now removed.
            unlinkat(dir, tmpName_.c_str(), 0);
            e = 0;
        } else if (e == EINVAL || e == ENOSYS) {
            // Takes the error of the hard link in place of the one about the flag, so that a taken
            // name reaches the caller as EEXIST.
            e = errno;
        }
    }
    if (e != 0) {
        // The file stays whole and unnamed: another name may take it.
        if (err != nullptr) *err = e;
        *why = "cannot create " + folder_->shown(name) + ": " + std::strerror(e);
        return false;
    }
    // Cleared first, so that a later discard cannot unlink a name this file no longer has.
    tmpName_.clear();
    ::close(fd_);
    fd_ = -1;
    // Flushes the directory so that the new entry itself survives a crash. The outcome does not
    // alter the result, as the file already has its name.
    fsync(dir);
    return true;
}

namespace {

// True when the file begins as a FITS file does.
bool isFitsAt(int dir, const std::string &name) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO.
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // Nine bytes are read into ten zeroed ones, so strcmp finds its terminator.
    char head[10] = {};
    const ssize_t n = ::read(fd, head, 9);
    ::close(fd);
    return n == 9 && std::strcmp(head, "SIMPLE  =") == 0;
}

}  // namespace

bool saveOutput(const std::string &path, const void *bytes, std::size_t n, bool overwrite, std::string *why) {
    Folder folder;
    if (!folder.open(folderOf(path), false, why)) return false;
    const std::string name = baseName(path);
    struct stat sb;
    // Looks before writing, so that a refusal costs no disk work. Without overwrite, a file that
    // appears after this check is still kept, because commit then refuses a taken name.
    if (fstatat(folder.fd(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!overwrite) {
            *why = path + " exists; --overwrite replaces it";
            return false;
        }
        if (!S_ISREG(sb.st_mode) || isFitsAt(folder.fd(), name)) {
            *why = path + (S_ISREG(sb.st_mode) ? " is a FITS image" : " is not a regular file") +
                   ", which is never replaced";
            return false;
        }
    }
    // Declared after folder and so destroyed before it, which the file's use of the folder's
    // descriptor requires.
    AtomicFile f;
    int err = 0;
    if (!f.create(folder, path, why) || !f.write(bytes, n, why)) return false;
    if (f.commit(name, overwrite, why, &err)) return true;
    if (err == EEXIST) *why = path + " exists; --overwrite replaces it";
    return false;
}

// ---- File names -------------------------------------------------------------

bool expandName(const std::string &tpl, long number, const std::string &suffix, std::string *out,
                std::string *why) {
    std::string r;
    bool haveNumber = false, haveText = false;
    // Copies plain characters and handles each conversion at its percent sign. "img%05d%s" with
    // number 42 and suffix ".fits" gives "img00042.fits": the 0 sets zero, the 5 the width. The
    // suffix appears only where the template has %s.
    for (std::size_t i = 0; i < tpl.size(); ++i) {
        char c = tpl[i];
        if (c != '%') {
            r += c;
            continue;
        }
        std::size_t j = i + 1;
        bool zero = false;
        if (j < tpl.size() && tpl[j] == '0') {
            zero = true;
            ++j;
        }
        // Digits stop being taken once width reaches 100, so a long run cannot overflow the int.
        // Widths over 20 are refused below, and a long has at most 20 characters with its sign, so
        // the result fits in b.
        int width = 0;
        while (j < tpl.size() && tpl[j] >= '0' && tpl[j] <= '9' && width < 100) width = width * 10 + (tpl[j++] - '0');
        // A template ending within a conversion gives a zero character here, which matches no
        // conversion and is refused.
        char conv = j < tpl.size() ? tpl[j] : '\0';
        if (conv == '%' && j == i + 1) {
            r += '%';
        } else if (conv == 'd' && !haveNumber && width <= 20) {
            char b[32];
            std::snprintf(b, sizeof b, zero ? "%0*ld" : "%*ld", width, number);
            r += b;
            haveNumber = true;
        } else if (conv == 's' && !haveText && width == 0 && !zero) {
            r += suffix;
            haveText = true;
        } else {
            *why = "image-name template \"" + tpl + "\" has a conversion other than one %d and one %s";
            return false;
        }
        i = j;
    }
    if (!haveNumber) {
        *why = "image-name template \"" + tpl + "\" has no number conversion (%d)";
        return false;
    }
    if (r.empty() || r.find('/') != std::string::npos) {
        *why = "image-name template \"" + tpl + "\" gives no plain file name";
        return false;
    }
    *out = r;
    return true;
}

bool nextFileName(const Folder &folder, const std::string &tpl, long *number, std::string *name,
                  std::string *why) {
    // Since expandName insists on a number, successive n give different candidates. *number
    // changes only on success, to the number found. The name is not reserved: another process may
    // take it before the file is committed.
    for (long n = *number; n < *number + 100000; ++n) {
        std::string candidate;
        if (!expandName(tpl, n, ".fits", &candidate, why)) return false;
        // A dangling link takes its name as much as a file does.
        if (!folder.taken(candidate)) {
            *number = n;
            *name = candidate;
            return true;
        }
    }
    *why = "no free file name for template \"" + tpl + "\" in " + folder.path();
    return false;
}

bool nextFileName(const std::string &folder, const std::string &tpl, long *number, std::string *path,
                  std::string *why) {
    Folder f;
    if (!f.open(folder, false, why)) return false;
    std::string name;
    if (!nextFileName(f, tpl, number, &name, why)) return false;
    *path = f.shown(name);
    return true;
}

bool checkTemplate(const std::string &tpl, const std::string &folder, std::string *why) {
    std::string name;
    // A five-digit number stands in for the real one, so the length check below covers numbers of
    // up to five digits.
    if (!expandName(tpl, 99999, ".fits", &name, why)) return false;
    // The nearest folder that exists says how long a name may be.
    std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : std::filesystem::path(folder);
    std::error_code ec;
    // The folder may not have been created yet: for /data/new/night with only /data present, the
    // walk ends at /data. A relative path stops at its first part.
    while (!std::filesystem::is_directory(at, ec) && at.has_parent_path() && at.parent_path() != at)
        at = at.parent_path();
    long max = pathconf(at.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 when it has no limit to report or the path does not exist; 255 is then
    // assumed.
    if (max <= 0) max = 255;
    if (static_cast<long>(name.size()) > max) {
        *why = "image-name template \"" + tpl + "\" gives names of " + std::to_string(name.size()) +
               " characters: " + std::strerror(ENAMETOOLONG) + " (at most " + std::to_string(max) + ")";
        return false;
    }
    return true;
}

}  // namespace detsim
