// One output stream of a child process, as the runner captures it.
//
// The child writes into a pipe that the runner drains while the child runs. What arrives goes
// first into the caller's string, as far as the storage it already has reaches (a caller that
// runs a further command hands the same string again; a new one gets 16 KiB, enough for most
// tool runs), then into blocks of memory that never move once written (each its own mapping, up
// to 512 KiB). So a report of many megabytes is never copied while it
// grows, as a doubling string would copy it again and again. At the end the string is made its
// final size once, the blocks are copied into it, and each block is unmapped as soon as it is
// copied, so the text is never held twice over.
//
// The runner only opens, polls, reads and finishes a capture; where the text waits while the
// child runs (a pipe and this storage, or a file that learns the size when the child is done) is
// this class's business alone.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kxplatform {

class OutputCapture {
public:
    // The stream's text goes to `text` (its content is replaced); null: the stream is read and
    // dropped, so the child never blocks on it.
    explicit OutputCapture(std::string* text);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Makes the pipe, both ends close-on-exec and above descriptor 2. False, with the errno value
    // in `error`, when it cannot.
    bool open(int& error);
    // The descriptor the child writes to (its stdout or stderr); closed in the parent by
    // closeChildEnd once the child has it.
    int childEnd() const { return m_write; }
    void closeChildEnd();

    // The descriptor to poll while the child runs; -1 once the stream has ended or stop() was
    // called.
    int readEnd() const { return m_read; }
    // Reads what the pipe holds (poll said POLLIN); at its end, or on an error, stops reading.
    // Throws std::bad_alloc when no memory can be had for the text.
    void readReady();
    // Stops reading (a process the child left behind still holds the pipe).
    void stop();

    // Leaves everything captured so far in the caller's string and releases the blocks. Throws
    // std::bad_alloc.
    void finish();

private:
    struct Block {
        char* data;
        size_t capacity;
        size_t used;
    };

    // Where the next read may write: the caller's string while it has storage left, else a block.
    char* room(size_t& size);
    void release();

    std::string* m_text;
    int m_read = -1;
    int m_write = -1;
    size_t m_inText = 0;  // bytes read into the caller's string
    bool m_textFull = false;
    std::vector<Block> m_blocks;
    size_t m_inBlocks = 0;
};

}  // namespace kxplatform
