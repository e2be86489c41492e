#include "KxSafeOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <string>

#include "KxDescriptors.h"
#include "KxPlatformCore.h"

namespace kxplatform {

namespace {

constexpr int kMostLinks = 40;  // the kernel's own bound on links in one path

void pushComponents(std::deque<std::string>& queue, const std::string& path) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = slash + 1;
    }
    queue.insert(queue.begin(), parts.begin(), parts.end());
}

std::string joined(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

bool ours(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

// What one walk found out: why it stopped, and whether the path was refused as one that another
// user could have planted (rather than failing on an error of the system).
struct Stop {
    int& error;
    std::string& why;
    bool untrusted = false;

    int refuse(int code, std::string text) {
        untrusted = true;
        return fail(code, std::move(text));
    }
    int fail(int code, std::string text) {
        error = code;
        why = std::move(text);
        return -1;
    }
};

enum class Purpose { Append, Read };

int openSafely(const std::string& path, Purpose purpose, Stop& stop) {
    const bool append = purpose == Purpose::Append;
    if (path.empty()) return stop.fail(ENOENT, "the path is empty");
    std::deque<std::string> queue;
    pushComponents(queue, path);
    if (queue.empty()) return stop.refuse(EISDIR, path + " is a directory");

    std::string walked = path[0] == '/' ? "/" : ".";
    Fd dir(::open(walked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return stop.fail(errno, "cannot open " + walked);
    int links = 0;
    while (!queue.empty()) {
        const std::string name = queue.front();
        queue.pop_front();
        const bool last = queue.empty();
        struct stat ds {};
        if (::fstat(dir.get(), &ds) != 0) return stop.fail(errno, "cannot examine " + walked);
        if (name == "..") {
            Fd up(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (up.get() < 0) return stop.fail(errno, "cannot open " + walked + "/..");
            dir.reset(up.release());
            walked = joined(walked, name);
            continue;
        }
        const std::string entryPath = joined(walked, name);
        struct stat es {};
        const bool exists = ::fstatat(dir.get(), name.c_str(), &es, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && (errno != ENOENT || !last)) return stop.fail(errno, "cannot examine " + entryPath);

        if (!ours(ds.st_uid)) {
            return stop.refuse(EACCES, "the directory " + walked + " belongs to uid " + std::to_string(ds.st_uid));
        }
        if ((ds.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            if ((ds.st_mode & S_ISVTX) == 0) {
                return stop.refuse(EACCES, "the directory " + walked + " can be written by other users");
            }
            if (exists && !ours(es.st_uid)) {
                return stop.refuse(EACCES, entryPath + " belongs to uid " + std::to_string(es.st_uid) +
                                               " in the shared directory " + walked);
            }
        }

        if (exists && S_ISLNK(es.st_mode)) {
            // A log is never appended through a link of its own; a file that is only read may be
            // one (an administrator's link to a shared configuration), walked like any other.
            if (last && append) return stop.refuse(ELOOP, entryPath + " is a symbolic link");
            if (!ours(es.st_uid)) {
                return stop.refuse(EACCES,
                                   "the symbolic link " + entryPath + " belongs to uid " + std::to_string(es.st_uid));
            }
            if (++links > kMostLinks) return stop.fail(ELOOP, "too many symbolic links in " + path);
            // A link's size is its length on most file systems, 0 on some: take room for either.
            std::string target(std::max<size_t>(static_cast<size_t>(es.st_size), PATH_MAX) + 1, '\0');
            const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size()) {
                return stop.fail(n < 0 ? errno : EAGAIN, "cannot read the symbolic link " + entryPath);
            }
            target.resize(static_cast<size_t>(n));
            pushComponents(queue, target);
            if (!target.empty() && target[0] == '/') {
                dir.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (dir.get() < 0) return stop.fail(errno, "cannot open /");
                walked = "/";
            }
            continue;
        }

        if (!last) {
            if (!S_ISDIR(es.st_mode)) return stop.fail(ENOTDIR, entryPath + " is not a directory");
            Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat ns {};
            if (next.get() < 0 || ::fstat(next.get(), &ns) != 0) return stop.fail(errno, "cannot open " + entryPath);
            if (ns.st_dev != es.st_dev || ns.st_ino != es.st_ino) {
                return stop.refuse(EAGAIN, entryPath + " changed while it was examined");
            }
            dir.reset(next.release());
            walked = entryPath;
            continue;
        }

        if (exists && !S_ISREG(es.st_mode)) return stop.refuse(EINVAL, entryPath + " is not a regular file");
        if (!exists && !append) return stop.fail(ENOENT, entryPath + " does not exist");
        const int flags = append ? O_WRONLY | O_APPEND | O_CREAT : O_RDONLY;
        Fd file(::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
        if (file.get() < 0) {
            if (errno == ELOOP) return stop.refuse(ELOOP, entryPath + " is a symbolic link");
            return stop.fail(errno, "cannot open " + entryPath);
        }
        struct stat fs {};
        if (::fstat(file.get(), &fs) != 0) return stop.fail(errno, "cannot examine " + entryPath);
        if (!S_ISREG(fs.st_mode)) return stop.refuse(EINVAL, entryPath + " is not a regular file");
        // What is only read may be root's; what is appended to must be the caller's own.
        if (append ? fs.st_uid != ::geteuid() : !ours(fs.st_uid)) {
            return stop.refuse(EACCES, entryPath + " belongs to uid " + std::to_string(fs.st_uid) +
                                           (append ? ", not to the caller" : ", neither root nor the caller"));
        }
        if (append && fs.st_nlink != 1) {
            return stop.refuse(EACCES, entryPath + " has " + std::to_string(fs.st_nlink) + " links");
        }
        if ((fs.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return stop.refuse(EACCES, entryPath + " can be written by other users");
        }
        return file.release();
    }
    return stop.refuse(EISDIR, path + " is a directory");
}

}  // namespace

int OpenForAppendSafely(const std::string& path, int& error, std::string& why) {
    Stop stop{error, why};
    return openSafely(path, Purpose::Append, stop);
}

int OpenForReadingSafely(const std::string& path, int& error, std::string& why, bool& untrusted) {
    Stop stop{error, why};
    const int fd = openSafely(path, Purpose::Read, stop);
    untrusted = stop.untrusted;
    return fd;
}

}  // namespace kxplatform
