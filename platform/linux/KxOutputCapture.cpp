// The capture of a child's output stream: a memfd, or an unlinked temporary file.
#include "KxOutputCapture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KxDescriptors.h"
#include "KxPlatformCore.h"

namespace kxplatform {

namespace {

std::atomic<bool> g_useMemfd{true};

// Below this size the pages of the string are few enough to be faulted in one by one.
constexpr size_t kPopulateFrom = 256 * 1024;
constexpr size_t kWindow = 1024 * 1024;

// Fresh pages cost most of what building the text costs: faulted in one at a time, as a write
// reaches them, several times what the kernel takes to fill a range of them at once. A kernel
// before 5.14 does not know the advice, and the pages are faulted in by the write instead.
void populate(char* begin, char* end) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    const uintptr_t last = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)begin;
    (void)end;
#endif
}

int memfd() {
#ifdef SYS_memfd_create
    if (g_useMemfd.load()) {
        const int fd = static_cast<int>(::syscall(SYS_memfd_create, "kxplatform-capture", 1U /* MFD_CLOEXEC */));
        if (fd >= 0 || (errno != ENOSYS && errno != EINVAL)) return fd;
    }
#endif
    errno = ENOSYS;
    return -1;
}

// A file that no other process can open: its name is gone before the child exists.
int unlinkedTemporaryFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = dir != nullptr && dir[0] == '/' ? dir : "/tmp";
    pattern += "/kxplatform-capture-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
    return fd;
}

// A descriptor above 2: the child's dup2 onto 1 and 2 must never find the source already in
// place, or the descriptor would keep its close-on-exec flag and vanish at the exec.
bool aboveStdio(int& fd, int& error) {
    if (fd > 2) return true;
    const int moved = duplicateCloseOnExec(fd, 3);
    if (moved < 0) {
        error = errno;
        return false;
    }
    ::close(fd);
    fd = moved;
    return true;
}

}  // namespace

void setCaptureInMemfd(bool use) {
    g_useMemfd.store(use);
}

OutputCapture::OutputCapture(std::string* text) : m_text(text) {}

OutputCapture::~OutputCapture() {
    if (m_fd >= 0) ::close(m_fd);
}

bool OutputCapture::open(int& error) {
    if (m_text == nullptr) {
        m_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else {
        m_fd = memfd();
        if (m_fd < 0 && errno == ENOSYS) m_fd = unlinkedTemporaryFile();
    }
    if (m_fd < 0) {
        error = errno;
        return false;
    }
    return aboveStdio(m_fd, error);
}

unsigned long long OutputCapture::written() const {
    if (m_text == nullptr || m_fd < 0) return 0;
    struct stat st {};
    if (::fstat(m_fd, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<unsigned long long>(st.st_size);
}

void OutputCapture::discard() {
    if (m_text == nullptr) return;
    m_text->clear();
    if (m_fd >= 0) (void)!::ftruncate(m_fd, 0);
}

bool OutputCapture::finish(int& error) {
    if (m_text == nullptr) return true;
    std::string& text = *m_text;
    text.clear();
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        error = errno;
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    if (size == 0) return true;
    text.reserve(size);
    if (size >= kPopulateFrom) populate(text.data(), text.data() + size);
    // Copied from a mapping of the file, a window at a time, which is cheaper than read(2) from
    // tmpfs (the whole command took a tenth less); the window, unmapped at once, adds little to
    // the peak.
    for (size_t at = 0; at < size;) {
        const size_t length = std::min(kWindow, size - at);
        void* window = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, m_fd, static_cast<off_t>(at));
        if (window != MAP_FAILED) {
            text.append(static_cast<const char*>(window), length);  // reserved: cannot throw
            ::munmap(window, length);
            at += length;
            continue;
        }
        // A file system that cannot map the file: read it.
        char buffer[64 * 1024];
        const ssize_t n = ::pread(m_fd, buffer, std::min(sizeof buffer, length), static_cast<off_t>(at));
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            at += static_cast<size_t>(n);
        } else if (n == 0) {
            break;  // a child that shortened its file (it shares the descriptor) gave less
        } else if (errno != EINTR) {
            error = errno;
            return false;
        }
    }
    return true;
}

}  // namespace kxplatform
