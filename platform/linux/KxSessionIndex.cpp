// The index of the sessions' targets (KxSessionIndex.h).
#include "KxSessionIndex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "KxDescriptors.h"
#include "kxtk/KxNumbers.h"

namespace kxplatform {

namespace {

constexpr char kFile[] = "session-targets";
constexpr char kMagic[] = "kxiscsi session targets 1\n";
// A host of 100,000 sessions makes an index of a few MB; past this it is no index of ours.
constexpr size_t kMostBytes = 64 << 20;

// Root's or the caller's, and nobody else may write it.
bool trusted(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The index's directory, when it is no link and trusted; -1 otherwise.
int openDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && trusted(st)) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// The next "WORD " of `text` from `at`; false at the end or at a line break.
bool word(std::string_view text, size_t& at, std::string_view& out, char end = ' ') {
    const size_t stop = text.find(end, at);
    if (stop == std::string_view::npos || text.substr(at, stop - at).find('\n') != std::string_view::npos) return false;
    out = text.substr(at, stop - at);
    at = stop + 1;
    return true;
}

}  // namespace

std::map<std::string, SessionIndexEntry> readSessionIndex(const std::string& dir, const std::string& key) {
    std::map<std::string, SessionIndexEntry> index;
    const int dirFd = openDirectory(dir);
    if (dirFd < 0) return index;
    Fd parent(dirFd);
    Fd file(::openat(parent.get(), kFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || !trusted(st)) {
        return index;
    }
    std::string text;
    int error = 0;
    if (!readWhole(file.get(), kMostBytes + 1, text, error) || text.size() > kMostBytes) return index;
    const std::string header = std::string(kMagic) + "key " + key + "\n";
    if (text.compare(0, header.size(), header) != 0) return index;
    // "NAME INODE LENGTH\nTARGET\n" for each entry: the target's name as its bytes, whatever they are.
    for (size_t at = header.size(); at < text.size();) {
        std::string_view name, inode, length;
        if (!word(text, at, name) || !word(text, at, inode) || !word(text, at, length, '\n')) return {};
        const auto ino = kxtk::decimal<unsigned long long>(inode, {}, 0);
        const auto size = kxtk::decimal<size_t>(length, {}, 0);
        if (!ino || !size || *size > text.size() - at || at + *size >= text.size() || text[at + *size] != '\n') {
            return {};
        }
        index[std::string(name)] = SessionIndexEntry{*ino, text.substr(at, *size)};
        at += *size + 1;
    }
    return index;
}

void writeSessionIndex(const std::string& dir, const std::string& key,
                       const std::map<std::string, SessionIndexEntry>& entries) {
    if (::geteuid() != 0 || key.find('\n') != std::string::npos) return;
    ::mkdir(dir.c_str(), 0755);
    const int dirFd = openDirectory(dir);
    if (dirFd < 0) return;
    Fd parent(dirFd);
    std::string text = std::string(kMagic) + "key " + key + "\n";
    for (const auto& [name, entry] : entries) {
        if (name.find_first_of(" \n") != std::string::npos) continue;
        text += name + " " + std::to_string(entry.inode) + " " + std::to_string(entry.target.size()) + "\n";
        text += entry.target;
        text += '\n';
    }
    std::random_device random;
    const std::string temporary =
        std::string(kFile) + "." + std::to_string(::getpid()) + "." + std::to_string(random());
    Fd file(::openat(parent.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) return;
    const bool written = writeWhole(file.get(), text) == 0 && ::fchmod(file.get(), 0644) == 0;
    if (!written || ::renameat(parent.get(), temporary.c_str(), parent.get(), kFile) != 0) {
        ::unlinkat(parent.get(), temporary.c_str(), 0);
    }
}

}  // namespace kxplatform
