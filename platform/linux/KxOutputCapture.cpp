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
        // Sealing allowed, so that a capture kept where it is can be sealed before it is read.
        const int fd = static_cast<int>(
            ::syscall(SYS_memfd_create, "kxplatform-capture", 1U /* MFD_CLOEXEC */ | 2U /* MFD_ALLOW_SEALING */));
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

OutputCapture::OutputCapture(std::string* text, KxCapturedOutput* kept) : m_text(text), m_kept(kept) {}

OutputCapture::~OutputCapture() {
    if (m_fd >= 0) ::close(m_fd);
}

bool OutputCapture::open(int& error) {
    if (!capturing()) {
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
    if (!capturing() || m_fd < 0) return 0;
    struct stat st {};
    if (::fstat(m_fd, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<unsigned long long>(st.st_size);
}

void OutputCapture::discard() {
    if (!capturing()) return;
    if (m_text != nullptr) m_text->clear();
    if (m_kept != nullptr) m_kept->clear();
    if (m_fd >= 0) (void)!::ftruncate(m_fd, 0);
}

bool OutputCapture::keepSealed() {
#if defined(F_ADD_SEALS) && defined(F_SEAL_WRITE)
    // Whatever the tool left behind keeps its descriptor of the file: sealed, nothing can write
    // into, shorten (which would fault the reader) or grow what is read. A writable shared
    // mapping of it (EBUSY), or a file that is no memfd (EINVAL), cannot be sealed.
    if (::fcntl(m_fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return false;
    // The size once nothing can change it any more (a leftover writer may have added to it).
    struct stat st {};
    if (::fstat(m_fd, &st) != 0 || st.st_size <= 0) return false;
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, m_fd, 0);
    if (data == MAP_FAILED) return false;
    m_kept->adoptMapping(static_cast<const char*>(data), size);
    return true;
#else
    return false;
#endif
}

bool OutputCapture::finish(int& error) {
    if (!capturing()) return true;
    std::string copy;
    std::string& text = m_text != nullptr ? *m_text : copy;
    text.clear();
    if (m_kept != nullptr) m_kept->clear();
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        error = errno;
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    if (size == 0) return true;
    if (m_kept != nullptr && keepSealed()) return true;
    if (m_kept != nullptr) {
        // Where it cannot be sealed, the text is copied as for a string, and the copy is kept.
        const bool read = copyInto(text, size, error);
        m_kept->assign(std::move(text));
        return read;
    }
    return copyInto(text, size, error);
}

bool OutputCapture::copyInto(std::string& text, std::size_t size, int& error) {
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
