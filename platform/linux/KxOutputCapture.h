// One output stream of a child process, as the runner captures it.
//
// The child writes into a file that lives in memory (a memfd; an unlinked temporary file where
// the kernel has no memfd_create, before Linux 3.17), not into a pipe: a write to it never
// raises SIGPIPE and never blocks on a reader, so a child whose caller was killed still finishes
// its work, and the runner need not drain anything while the child runs. When the child is done
// the file tells its size, so the caller's string gets storage of that size once (its pages
// faulted in together) and the text is copied straight into it from a mapping of the file, a
// window at a time: never copied on its way, never held twice but for one window.
//
// The runner only opens, hands on and finishes a capture; where the text waits while the child
// runs is this class's business alone.
#pragma once

#include <string>

#include "kxplatform/KxProcess.h"

namespace kxplatform {

class OutputCapture {
public:
    // The stream's text goes to `text` (its content is replaced), or is kept in `kept` (sealed
    // and mapped where it can be); both null: the stream goes to /dev/null.
    explicit OutputCapture(std::string* text, KxCapturedOutput* kept = nullptr);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Makes the file, close-on-exec and above descriptor 2. False, with the errno value in
    // `error`, when it cannot.
    bool open(int& error);
    // The descriptor the child gets as its stdout or stderr.
    int childEnd() const { return m_fd; }

    // How many bytes the child has put into the file so far (its size: a child that seeks far
    // ahead counts as having written up to there); 0 for /dev/null or a file that cannot be
    // looked at.
    unsigned long long written() const;

    // Replaces the caller's string with everything written so far. False, with the errno value
    // in `error`, when the file cannot be read (the string then holds what could be). Throws
    // std::bad_alloc.
    bool finish(int& error);
    // Drops what was written: the caller's string is left empty and the file's pages are given
    // back now, even while a process that outlived the child still holds the file.
    void discard();

private:
    bool capturing() const { return m_text != nullptr || m_kept != nullptr; }
    // Seals the file (no write, shrink or growth any more) and hands a read-only mapping of it
    // to m_kept; false where it cannot be sealed or mapped.
    bool keepSealed();
    // Copies the file's `size` bytes into `text`.
    bool copyInto(std::string& text, std::size_t size, int& error);

    std::string* m_text;
    KxCapturedOutput* m_kept;
    int m_fd = -1;
};

// Whether a memfd is used where the kernel has one (a test turns it off to run the fallback).
void setCaptureInMemfd(bool use);

}  // namespace kxplatform
