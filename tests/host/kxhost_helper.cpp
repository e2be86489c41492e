// A child for the runner tests. It carries out its arguments as a list of actions, in order:
//
//   args REST...     writes every remaining argument to stdout, each followed by a NUL byte
//   out N | err N    writes N MiB to stdout | stderr
//   both N           writes N MiB to each stream, alternating 64 KiB pieces
//   seek-out N       moves stdout's offset N MiB ahead and writes one byte there (a sparse file)
//   say-out T | say-err T   writes the text T to stdout | stderr
//   lines N          writes N lines to stdout, each its own byte offset in 15 digits and a
//                    newline, in writes of 4 KiB as stdio makes them
//   exit N           exits with status N
//   signal N         kills itself with signal N
//   ignore-term      ignores SIGTERM from now on
//   sleep MS         sleeps MS milliseconds
//   child FILE MS    forks a process that keeps stdout and stderr open, writes its pid to FILE
//                    and sleeps MS milliseconds (a script's `sleep`, a helper a tool starts)
//   child-ignoring-term FILE MS   the same, and the child ignores SIGTERM
//   late-out FILE MS forks a process that after MS milliseconds writes over the start of stdout,
//                    cuts stdout to nothing, then writes its pid to FILE
//   mark FILE        writes its own pid to FILE (whole, by a rename), so a test can tell how far
//                    it got and which process it is
//   --               ends the actions: the arguments after it only make the command line look
//                    like a tool's (a CHAP update, a logon)
//   fds              lists its open descriptors, "FD TARGET" one a line
//   env NAME         writes the value of NAME (or "(unset)") and a newline
//   stdin            reads stdin to its end and writes "BYTES devnull|other"
//
// It writes with write(2) only, so nothing waits in a stdio buffer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::_Exit(120);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void writeText(int fd, const std::string& text) {
    writeAll(fd, text.data(), text.size());
}

void sleepMs(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

// Each byte tells its own offset modulo 251, so a lost or repeated piece shows in the content.
const std::string& piece() {
    static const std::string p = [] {
        std::string s(64 * 1024, '\0');
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('!' + i % 251 % 90);
        return s;
    }();
    return p;
}

void writeMiB(int fd, long mib) {
    for (long i = 0; i < mib * 16; ++i) writeText(fd, piece());
}

void mark(const std::string& path) {
    const std::string temporary = path + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::_Exit(125);
    writeText(fd, std::to_string(::getpid()));
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) std::_Exit(125);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string action = argv[i];
        const char* param = i + 1 < argc ? argv[i + 1] : "";
        if (action == "args") {
            for (int k = i + 1; k < argc; ++k) writeAll(1, argv[k], std::strlen(argv[k]) + 1);
            return 0;
        } else if (action == "out" || action == "err") {
            writeMiB(action == "out" ? 1 : 2, std::atol(param));
            ++i;
        } else if (action == "both") {
            for (long k = 0; k < std::atol(param) * 16; ++k) {
                writeText(1, piece());
                writeText(2, piece());
            }
            ++i;
        } else if (action == "seek-out") {
            if (::lseek(1, static_cast<off_t>(std::atol(param)) << 20, SEEK_CUR) < 0) return 126;
            writeText(1, "x");
            ++i;
        } else if (action == "say-out" || action == "say-err") {
            writeText(action == "say-out" ? 1 : 2, param);
            ++i;
        } else if (action == "lines") {
            std::string text;
            for (long k = 0; k < std::atol(param); ++k) {
                char line[32];
                std::snprintf(line, sizeof line, "%015ld\n", k * 16);
                text += line;
            }
            for (size_t at = 0; at < text.size(); at += 4096) writeText(1, text.substr(at, 4096));
            ++i;
        } else if (action == "exit") {
            return std::atoi(param);
        } else if (action == "signal") {
            const int sig = std::atoi(param);
            std::signal(sig, SIG_DFL);
            std::raise(sig);
            return 121;
        } else if (action == "ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (action == "sleep") {
            sleepMs(std::atol(param));
            ++i;
        } else if (action == "child" || action == "child-ignoring-term") {
            const char* ms = i + 2 < argc ? argv[i + 2] : "0";
            if (::fork() == 0) {
                if (action == "child-ignoring-term") std::signal(SIGTERM, SIG_IGN);
                mark(param);
                sleepMs(std::atol(ms));
                std::_Exit(0);
            }
            i += 2;
        } else if (action == "late-out") {
            // A process the program leaves behind that, once its caller has the output, writes
            // more into its stdout and cuts it short: a sealed capture takes neither.
            const char* ms = i + 2 < argc ? argv[i + 2] : "0";
            if (::fork() == 0) {
                sleepMs(std::atol(ms));
                const bool wrote = ::pwrite(1, "LATE", 4, 0) == 4;
                const bool cut = ::ftruncate(1, 0) == 0;
                writeText(2, std::string(wrote ? "wrote" : "no write") + (cut ? ", cut" : ", not cut") + "\n");
                mark(param);
                std::_Exit(0);
            }
            i += 2;
        } else if (action == "mark") {
            mark(param);
            ++i;
        } else if (action == "--") {
            return 0;
        } else if (action == "fds") {
            DIR* dir = ::opendir("/proc/self/fd");
            if (dir == nullptr) return 122;
            while (dirent* e = ::readdir(dir)) {
                if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(dir)) continue;
                char target[4096];
                const std::string link = std::string("/proc/self/fd/") + e->d_name;
                const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
                target[n < 0 ? 0 : n] = '\0';
                writeText(1, std::string(e->d_name) + " " + target + "\n");
            }
            ::closedir(dir);
        } else if (action == "env") {
            const char* value = std::getenv(param);
            writeText(1, std::string(value ? value : "(unset)") + "\n");
            ++i;
        } else if (action == "stdin") {
            char buf[4096];
            long total = 0;
            ssize_t n;
            while ((n = ::read(0, buf, sizeof buf)) != 0) {
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return 123;
                }
                total += n;
            }
            struct stat in {
            }, null{};
            const bool devnull = ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
                                 in.st_rdev == null.st_rdev;
            writeText(1, std::to_string(total) + (devnull ? " devnull\n" : " other\n"));
        } else {
            writeText(2, "kxhost_helper: unknown action " + action + "\n");
            return 124;
        }
    }
    return 0;
}
