// A host's look at its own thread's log records before they are written, with the choice to keep
// one back and write it later, or never. kxiscsi uses it to show a logon's "already logged on"
// failure line as a note, to read a tool's exit status from a failure line, and to hold the
// plug-in's failure lines back from stderr until it knows whether they are needed.
//
//   class Notes : public EvDebugWatch {
//       bool seen(const EvDebugRecord& r) override { return r.level != -1 || keep(r); }
//   };
//   { Notes watch; iscsi->LogOnToiSCSITarget(portal, iqn); }   // watched while `watch` lives
#pragma once

#include <string>

#include "EvDebug.h"
#include "KxPlatformExport.h"

// One record, as it would be written.
struct EvDebugRecord {
    int level = 0;
    std::string tag;
    std::string message;                  // the formatted message, without its trailing line breaks
    std::string formatted;                // the whole record as the sink would get it, line break included
    EvDebugFileInstance* sink = nullptr;  // where it goes; null: the process default
};

class KXPLATFORM_API EvDebugWatch {
public:
    // From now on, this thread's records that pass the threshold go through seen() first. Watches
    // nest: the newest one sees the records until it goes, then the one before it again.
    EvDebugWatch();
    virtual ~EvDebugWatch();
    EvDebugWatch(const EvDebugWatch&) = delete;
    EvDebugWatch& operator=(const EvDebugWatch&) = delete;

    // False keeps the record back: it is not written. A record that seen() itself writes is not
    // shown to it again.
    virtual bool seen(const EvDebugRecord& record) = 0;

    // Writes a record that was kept back, where it would have gone.
    static void write(const EvDebugRecord& record);

protected:
    // Hands a record on to the watch that was there before this one, as if this one were not:
    // true when it is to be written now (there is none, or that one let it through). A watch
    // that looks only at some records thus leaves the others to the watch around it.
    bool forward(const EvDebugRecord& record);

private:
    EvDebugWatch* m_previous;
};
