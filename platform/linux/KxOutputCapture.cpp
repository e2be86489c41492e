// The capture of a child's output stream: a pipe, and blocks that grow without moving.
#include "KxOutputCapture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

namespace kxplatform {

namespace {

// Most tool runs print a line or two, which the caller's string takes in storage of this size at
// least. A longer text goes on into blocks twice as large each time, up to a size small enough
// that holding one block twice, while it is copied, adds little to the peak.
constexpr size_t kTextStart = 16 * 1024;
constexpr size_t kFirstBlock = 64 * 1024;
constexpr size_t kLargestBlock = 512 * 1024;
// The caller's string is made longer a pipe's worth at a time (64 KiB is what one read of a pipe
// returns at most), since each byte it is made longer is written once just for that.
constexpr size_t kTextStep = 64 * 1024;

// Fresh pages cost most of what building the text costs: faulted in one at a time, as a copy
// reaches them, several times what the kernel takes to fill a range of them at once.
void* mapPopulated(size_t size) {
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    return data;
}

// The same for the whole pages of [begin, end), memory of ours that is about to be written. A
// kernel before 5.14 does not know the advice, and the pages are faulted in by the copy instead.
void populate(char* begin, char* end) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    const uintptr_t last = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
#ifdef MADV_POPULATE_WRITE
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A descriptor above 2: the child's dup2 onto 1 and 2 must never find the source already in
// place, or the descriptor would keep its close-on-exec flag and vanish at the exec.
bool aboveStdio(int& fd, int& error) {
    if (fd > 2) return true;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        error = errno;
        return false;
    }
    ::close(fd);
    fd = moved;
    return true;
}

}  // namespace

OutputCapture::OutputCapture(std::string* text) : m_text(text), m_textFull(text == nullptr) {}

OutputCapture::~OutputCapture() {
    closeFd(m_read);
    closeFd(m_write);
    release();
}

bool OutputCapture::open(int& error) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        error = errno;
        return false;
    }
    m_read = p[0];
    m_write = p[1];
    return aboveStdio(m_read, error) && aboveStdio(m_write, error);
}

void OutputCapture::closeChildEnd() {
    closeFd(m_write);
}

void OutputCapture::stop() {
    closeFd(m_read);
}

char* OutputCapture::room(size_t& size) {
    if (!m_textFull) {
        std::string& text = *m_text;
        if (text.size() == m_inText) {
            if (text.capacity() < kTextStart) text.reserve(kTextStart);
            text.resize(std::min(text.capacity(), m_inText + kTextStep));
        }
        size = text.size() - m_inText;
        if (size > 0) return text.data() + m_inText;
        m_textFull = true;
    }
    if (m_blocks.empty() || m_blocks.back().used == m_blocks.back().capacity) {
        const size_t capacity = m_blocks.empty() ? kFirstBlock : std::min(2 * m_blocks.back().capacity, kLargestBlock);
        m_blocks.reserve(m_blocks.size() + 1);  // so that the push cannot throw and lose the mapping
        m_blocks.push_back(Block{static_cast<char*>(mapPopulated(capacity)), capacity, 0});
    }
    Block& block = m_blocks.back();
    size = block.capacity - block.used;
    return block.data + block.used;
}

void OutputCapture::readReady() {
    size_t size = 0;
    char* to = room(size);
    const ssize_t got = ::read(m_read, to, size);
    if (got > 0) {
        if (m_text == nullptr) return;  // dropped: the one block is read into again and again
        if (!m_textFull) {
            m_inText += static_cast<size_t>(got);
        } else {
            m_blocks.back().used += static_cast<size_t>(got);
            m_inBlocks += static_cast<size_t>(got);
        }
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        stop();
    }
}

void OutputCapture::finish() {
    if (m_text != nullptr) {
        std::string& text = *m_text;
        text.resize(m_inText);  // the part made longer ahead of the reads goes again
        if (m_inBlocks > 0) {
            text.reserve(m_inText + m_inBlocks);
            for (const Block& block : m_blocks) {
                char* to = text.data() + text.size();
                populate(to, to + block.used);
                text.append(block.data, block.used);  // reserved: cannot throw
                ::munmap(block.data, block.capacity);
            }
            m_blocks.clear();
        }
        m_text = nullptr;
    }
    release();
}

void OutputCapture::release() {
    for (const Block& block : m_blocks) ::munmap(block.data, block.capacity);
    m_blocks.clear();
    m_inBlocks = 0;
}

}  // namespace kxplatform
