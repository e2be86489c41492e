// What the second copy of a captured report costs: a child writes FILE into a memfd, as the
// runner's capture has it do, and the text is then read in one of two ways, taking turns:
//
//   copy  the runner's way today: a string of the file's size, its pages populated at once, filled
//         from a mapping of the file a window of 1 MiB at a time, then read by one memchr pass
//         (standing in for a parser, which reads the text in place)
//   map   no string: one read-only mapping of the whole file, populated, read by the same pass
//
//   kxbench_copy [--runs N] FILE      prints per way the median of the whole run (spawn to the end
//                                     of the pass) and of the part after the child's exit, in ms
//
// Pin it with taskset. It only measures; what it prints is no assertion.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

size_t Lines(const char* p, size_t n) {
    size_t lines = 0;
    const char* const end = p + n;
    while (p < end) {
        const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
        if (nl == nullptr) break;
        ++lines;
        p = static_cast<const char*>(nl) + 1;
    }
    return lines;
}

// The child `cat FILE` with its stdout in a fresh memfd; the memfd once the child is done.
int Capture(const char* file) {
    const int fd = static_cast<int>(::syscall(SYS_memfd_create, "kxbench-copy", 1U /* MFD_CLOEXEC */));
    if (fd < 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    char cat[] = "/bin/cat";
    std::string path = file;
    char* argv[] = {cat, path.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, cat, &fa, nullptr, argv, environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
    return fd;
}

size_t Copy(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    const size_t size = static_cast<size_t>(st.st_size);
    std::string text;
    text.reserve(size);
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(text.data()) + page - 1) & ~(page - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(text.data()) + size) & ~(page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
    constexpr size_t kWindow = 1024 * 1024;
    for (size_t at = 0; at < size;) {
        const size_t length = std::min(kWindow, size - at);
        void* window = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(at));
        if (window == MAP_FAILED) std::exit(1);
        text.append(static_cast<const char*>(window), length);
        ::munmap(window, length);
        at += length;
    }
    ::close(fd);
    return Lines(text.data(), text.size());
}

size_t Map(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    const size_t size = static_cast<size_t>(st.st_size);
    void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (text == MAP_FAILED) std::exit(1);
    const size_t lines = Lines(static_cast<const char*>(text), size);
    ::munmap(text, size);
    ::close(fd);
    return lines;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    int arg = 1;
    if (argc > 2 && std::strcmp(argv[1], "--runs") == 0) {
        runs = std::atoi(argv[2]);
        arg = 3;
    }
    if (arg + 1 != argc || runs < 1) {
        std::fprintf(stderr, "usage: kxbench_copy [--runs N] FILE\n");
        return 2;
    }
    const char* file = argv[arg];
    std::vector<double> whole[2], after[2];
    size_t lines[2] = {};
    for (int run = -2; run < runs; ++run) {  // two warm-up rounds
        for (int way = 0; way < 2; ++way) {
            const double t0 = Now();
            const int fd = Capture(file);
            const double t1 = Now();
            lines[way] = way == 0 ? Copy(fd) : Map(fd);
            const double t2 = Now();
            if (run < 0) continue;
            whole[way].push_back(t2 - t0);
            after[way].push_back(t2 - t1);
        }
    }
    if (lines[0] != lines[1]) return 1;
    const char* names[2] = {"copy", "map"};
    for (int way = 0; way < 2; ++way) {
        std::printf("%s runs=%d whole_median_ms=%.3f after_exit_median_ms=%.3f lines=%zu\n", names[way], runs,
                    Median(whole[way]), Median(after[way]), lines[way]);
    }
    return 0;
}
