// SPDX-License-Identifier: BSD-3-Clause
// detsimSave.h - how detsim names its output files and puts them on the
// disk: the image-name template, and files made in a folder
// opened once, each written unnamed and given its name only when it
// is whole and flushed, never over an existing file unless --overwrite
// allows it (and never over an image).
#ifndef DETSIMSAVE_H
#define DETSIMSAVE_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace detsim {

// A folder opened once (made when missing), without following a link in
// its last component: every file is made relative to it, so that a folder
// replaced by a link meanwhile is not followed.
class Folder {
public:
    Folder() = default;
    ~Folder();
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    // False with the reason in *why (create: make it and its parents when
    // missing).
    bool open(const std::string &path, bool create, std::string *why);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    // path/name as it is shown.
    std::string shown(const std::string &name) const;
    // Something (a file, a folder, a dangling link) has the name.
    bool taken(const std::string &name) const;

private:
    int fd_ = -1;
    std::string path_;
};

// One file being written into a folder: unnamed (O_TMPFILE) until it is
// whole, or, where the file system lacks that, under a random hidden name
// created exclusively. No crash, kill or signal leaves a partial file
// under a real name; a failed write leaves nothing.
class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;
    // shownAs names the file in messages (the name it is to get).
    bool create(const Folder &folder, const std::string &shownAs, std::string *why);
    // Appends; the disk-full and slow-disk test hooks apply.
    bool write(const void *bytes, std::size_t n, std::string *why);
    // Writes at an offset (a header completed at the end). Offsets are
    // 64-bit in the 32-bit build too: a SEP cube passes 2 GiB.
    bool writeAt(const void *bytes, std::size_t n, long long at, std::string *why);
    // Cuts the file to n bytes.
    bool truncate(long long n, std::string *why);
    // Flushes the file to the disk and gives it its name. replace: an
    // existing file of the name is replaced (atomically). A name refused
    // (its errno in *err: EEXIST when it is taken and not replaced) leaves
    // the file whole for another name; a failed flush loses it (*err 0).
    bool commit(const std::string &name, bool replace, std::string *why, int *err = nullptr);
    // Gives up the file: nothing stays.
    void discard();
    int fd() const { return fd_; }
    long long size() const { return size_; }

private:
    bool fail(int err, const char *step, std::string *why);
    int fd_ = -1;
    const Folder *folder_ = nullptr;
    std::string tmpName_;  // the fallback's hidden name; empty: unnamed
    std::string shown_;
    long long size_ = 0;
};

// ---- File names -------------------------------------------------------------

// The folder of a path ("." for a bare name) and its last component.
std::string folderOf(const std::string &path);
std::string baseName(const std::string &path);

// Expands an image-name template with a running number and a suffix. Only
// "%d" (with an optional 0 flag and width), "%s" and "%%" are understood, at
// most one number and one text conversion; the template is never used as a
// format. False with the reason in *why for any other template.
bool expandName(const std::string &tpl, long number, const std::string &suffix, std::string *out,
                std::string *why);

// The first file name from the template, at number first or later, that
// names no existing file in folder; sets *number to the number used.
bool nextFileName(const std::string &folder, const std::string &tpl, long *number,
                  std::string *path, std::string *why);
// The same in an open folder: *name is the file's name in it.
bool nextFileName(const Folder &folder, const std::string &tpl, long *number, std::string *name,
                  std::string *why);

// Checks an image-name template as saving will use it: it expands, and the
// file name it gives fits the file system of folder (or of the folder's
// nearest existing parent). False with the reason in *why.
bool checkTemplate(const std::string &tpl, const std::string &folder, std::string *why);

// Writes a whole output file (a quick look, say) atomically at path. An
// existing file of the name is refused unless overwrite is set (--overwrite),
// and even then a FITS image or anything that is not a regular file.
bool saveOutput(const std::string &path, const void *bytes, std::size_t n, bool overwrite, std::string *why);

// A second interrupt abandons the files being written: the writes fail and
// leave nothing.
void abandonSaving();
bool savingAbandoned();

// For tests: the names that the fallback tries (default: random), and
// whether the unnamed file is used at all.
void setTempNames(std::function<std::string()> next);
void useUnnamedFiles(bool use);

}  // namespace detsim

#endif  // DETSIMSAVE_H
