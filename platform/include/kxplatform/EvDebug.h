// The host's diagnostic log.
//
// A function opens a log context (an EvEvent, or an EvDebug on the process log) at its start and
// writes its lines through it. One call writes one record:
//
//   2026-12-18T11:32:45.123Z -1 KxISCSILinux::LogOnToiSCSITarget [log=7] [focus=host-a] Invalid parameters.
//
// time (UTC, milliseconds), level, tag, the logging value when the call gives one, the thread's
// focus when it is not empty (KXPI_Focus.h), and the message. Continuation lines of a record that
// holds line breaks are indented by four blanks, so one record can never pass for two; line
// breaks at the end of the message are dropped. Levels: -1 failure, 0 progress, 2 the full text
// handed to a parser. A record is written when its level is at or below the threshold; a filtered
// record costs no formatting work. Each record reaches its sink in one write(2), whatever its
// length (continued only when a pipe takes part of it), so records of concurrent writers to one
// O_APPEND file never mix; a sink whose reader has gone (a closed pipe) loses the record
// without raising SIGPIPE.
#pragma once

#include <atomic>
#include <string>

#include "KxPlatformExport.h"

#if defined(__GNUC__)
#define KX_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#else
#define KX_PRINTF(fmtIndex, firstArg)
#endif

// A log sink: a file opened for appending (created 0600), or stderr.
class KXPLATFORM_API EvDebugFileInstance {
public:
    // Opens `path` for appending (non-blocking), creating it with mode 0600, so that no other
    // local user can point the writes of a privileged host elsewhere: a symbolic link as the
    // last component is never followed; the file must be a regular file of the caller's (the
    // effective uid) with one link and no write permission for group or others; the path may
    // not pass through a directory that a user other than root or the caller owns or may write
    // (a sticky directory such as /tmp is passed when the entry taken from it is root's or the
    // caller's), nor through a symbolic link such a user owns. Throws std::system_error, whose
    // text says which part was refused, when it cannot or may not be opened.
    explicit EvDebugFileInstance(const char* path);
    ~EvDebugFileInstance();
    EvDebugFileInstance(const EvDebugFileInstance&) = delete;
    EvDebugFileInstance& operator=(const EvDebugFileInstance&) = delete;

    // Appends `record` (a complete record with its line break) in one write(2). The first write
    // that fails is reported once, with a record on stderr; the records after it are lost.
    void write(const std::string& record);
    // The errno value of the first write that failed; 0 while none has.
    int writeError() const;

    // The sink that log contexts made with a null instance write to. Null (the default) is stderr.
    // The caller keeps ownership and must reset it before destroying the instance.
    static void setDefault(EvDebugFileInstance* sink);
    static EvDebugFileInstance* getDefault();

private:
    int m_fd;
    std::string m_path;
    std::atomic<int> m_error{0};
};

class KXPLATFORM_API EvDebug {
public:
    // Writes to `sink`, or to the process default when it is null.
    explicit EvDebug(EvDebugFileInstance* sink);
    virtual ~EvDebug();
    EvDebug(const EvDebug&) = delete;
    EvDebug& operator=(const EvDebug&) = delete;

    // A record without a level; it is written as level 0.
    void Debug(const char* tag, const char* format, ...) KX_PRINTF(3, 4);
    void DebugLvl(const char* tag, int level, const char* format, ...) KX_PRINTF(4, 5);
    void DebugLvl(const char* tag, int level, long long logging, const char* format, ...) KX_PRINTF(5, 6);

    // Records of a level above the threshold are dropped. Default -1: failures only.
    static void setThreshold(int level);
    static int threshold();
    // Whether a record of `level` would be written; lets a caller skip preparing a costly text.
    static bool enabled(int level);

private:
    EvDebugFileInstance* m_sink;
};

// The ordinary log context of a function: the process log.
class KXPLATFORM_API EvEvent : public EvDebug {
public:
    EvEvent();
    ~EvEvent() override;
};
