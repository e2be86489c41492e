// Which target each iSCSI session of the host belongs to, kept between calls, so that finding one
// target's sessions on a host of thousands costs one listing of the session class instead of a
// read of every session's targetname (a path through a link, an open, a read and a close each).
// Not installed.
//
// The index holds, for each entry of /sys/class/iscsi_session, its name ("session12"), its inode
// number as the directory lists it, and its session's target name. An entry is taken from the
// index only where the directory lists that name with that inode number now, and the index only
// where it was made in this boot for this very class directory (its inode number and change
// time): the kernel never gives one session's number to another within a boot but where the
// iSCSI transport module is loaded again, which makes the class directory anew. Everything else
// is read from sysfs. The index is a file of root's in a directory of root's (/run/kxiscsi),
// refused as a whole where another user could have planted or changed it, and written anew, under
// another name and then renamed over it, by root only.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kxplatform {

struct SessionIndexEntry {
    unsigned long long inode = 0;
    std::string target;
};

// The index kept in directory `dir` (its file "session-targets") when it is trusted and was made
// under `key`; empty otherwise.
std::map<std::string, SessionIndexEntry> readSessionIndex(const std::string& dir, const std::string& key);
// Writes `entries` as the index of `key` into `dir` (made by root where it is missing), when the
// caller is root and the directory is trusted; quietly nothing otherwise: the index only saves
// reads.
void writeSessionIndex(const std::string& dir, const std::string& key,
                       const std::map<std::string, SessionIndexEntry>& entries);

}  // namespace kxplatform
