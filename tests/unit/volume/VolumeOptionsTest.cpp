// How a caller's KxVolumeOptions are read: members past its size at their defaults, and what
// this release does not know refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "KxNodeSteps.h"
#include "KxVolumeOptions.h"
#include "kxiscsi/KxVolume.h"

namespace {

using ::testing::HasSubstr;

// The members beyond the caller's size are read as their defaults: a caller built against an
// older header hands over fewer of them.
TEST(ReadOptions, MembersBeyondTheSizeKeepTheirDefaults) {
    const char* const ifaces[] = {"eth1-a", nullptr};
    KxVolumeOptions full;
    full.chapUser = "u";
    full.chapPassword = "p";
    full.ifaces = ifaces;
    full.allPortals = true;
    full.waitSeconds = 5;
    full.startup = KxStartupManual;
    full.check = true;
    full.bootVolume = true;
    full.replacementTimeout = 86400;
    struct Row {
        const char* name;
        std::uint32_t size;
        bool chap, withIfaces, allPortals, check;
    } rows[] = {
        {"all of it", sizeof(KxVolumeOptions), true, true, true, true},
        {"the 96 bytes before the replacement timeout", 96, true, true, true, true},
        {"up to the CHAP password", static_cast<std::uint32_t>(offsetof(KxVolumeOptions, chapUserIn)), true, false,
         false, false},
        {"half of the ifaces pointer", static_cast<std::uint32_t>(offsetof(KxVolumeOptions, ifaces) + 4), true, false,
         false, false},
        {"up to allPortals", static_cast<std::uint32_t>(offsetof(KxVolumeOptions, allPortals) + 1), true, true, true,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KxVolumeOptions given = full;
        given.size = row.size;
        KxVolumeOptions options;
        kxiscsi::detail::Fault error;
        ASSERT_TRUE(kxiscsi::detail::ReadOptions(given, options, error)) << error.message;
        EXPECT_EQ(options.chapUser != nullptr, row.chap);
        EXPECT_EQ(options.ifaces != nullptr, row.withIfaces);
        EXPECT_EQ(options.allPortals, row.allPortals);
        EXPECT_EQ(options.check, row.check);
        EXPECT_EQ(options.waitSeconds, row.check ? 5 : 30);
        EXPECT_EQ(options.startup, row.check ? KxStartupManual : KxStartupDefault);
        EXPECT_EQ(options.bootVolume, row.size > offsetof(KxVolumeOptions, bootVolume));
        EXPECT_EQ(options.replacementTimeout, row.size == sizeof(KxVolumeOptions) ? 86400 : 0);
        EXPECT_EQ(kxiscsi::detail::IfaceNames(options),
                  row.withIfaces ? std::vector<std::string>{"eth1-a"} : std::vector<std::string>{});
    }
}

// Structs as hosts lay them out, written by hand: what this release does not know is refused, not
// dropped, for a member past its size could be a safety flag that the host relies on.
TEST(ReadOptions, WhatThisReleaseDoesNotKnowIsRefused) {
    // A host built against a later header: today's members, then one of its own.
    struct Later {
        KxVolumeOptions today;
        std::uint64_t next = 0;
    };
    // A host of the layout before the holes had names: its padding is whatever its stack held.
    struct Unnamed {
        std::uint32_t size;
        const char* pointers[7];
        bool allPortals, deleteRecords, force;
        int waitSeconds;
        int startup;
        bool check;
    };
    static_assert(sizeof(Unnamed) == offsetof(KxVolumeOptions, record), "today's members, as they lay");
    struct Row {
        const char* name;
        std::function<void(unsigned char*, std::uint32_t&)> set;  // the bytes, the size
        std::uint32_t size;
        std::string refusal;  // empty: read
    } rows[] = {
        {"a later release's member, not set", [](unsigned char*, std::uint32_t&) {}, sizeof(Later), ""},
        {"a later release's member, set",
         [](unsigned char* bytes, std::uint32_t&) { bytes[offsetof(Later, next)] = 1; }, sizeof(Later),
         "set byte 104, past the 104 bytes"},
        {"its last byte set", [](unsigned char* bytes, std::uint32_t&) { bytes[sizeof(Later) - 1] = 0x80; },
         sizeof(Later), "set byte 111"},
        {"reserved0 set, as an old host's stack left it",
         [](unsigned char* bytes, std::uint32_t&) { bytes[offsetof(KxVolumeOptions, reserved0)] = 0xa5; },
         sizeof(KxVolumeOptions), "reserved member reserved0"},
        {"reserved1 set", [](unsigned char* bytes, std::uint32_t&) { bytes[offsetof(KxVolumeOptions, reserved1)] = 1; },
         sizeof(KxVolumeOptions), "reserved member reserved1"},
        {"reserved2 set",
         [](unsigned char* bytes, std::uint32_t&) { bytes[offsetof(KxVolumeOptions, reserved2) + 2] = 1; },
         sizeof(KxVolumeOptions), "reserved member reserved2"},
        {"reserved3 set, the byte after bootVolume",
         [](unsigned char* bytes, std::uint32_t&) { bytes[offsetof(KxVolumeOptions, reserved3) + 1] = 1; },
         sizeof(KxVolumeOptions), "reserved member reserved3"},
        {"reserved4 set, the hole after the replacement timeout",
         [](unsigned char* bytes, std::uint32_t&) { bytes[offsetof(KxVolumeOptions, replacementTimeout) + 4] = 1; },
         sizeof(KxVolumeOptions), "reserved member reserved4"},
        // Regression: a host of the options' 96 bytes (before the replacement timeout) hands over
        // no more; what its stack holds past them is not its.
        {"a host of 96 bytes, its stack past them",
         [](unsigned char* bytes, std::uint32_t&) {
             for (std::size_t at = 96; at < sizeof(KxVolumeOptions); ++at) bytes[at] = 0xee;
         },
         96, ""},
        {"a reserved byte past a short size is not read",
         [](unsigned char* bytes, std::uint32_t&) { bytes[offsetof(KxVolumeOptions, reserved2)] = 1; },
         static_cast<std::uint32_t>(offsetof(KxVolumeOptions, check) + 1), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Later later;
        later.today.waitSeconds = 7;
        auto* bytes = reinterpret_cast<unsigned char*>(&later);
        std::uint32_t size = row.size;
        row.set(bytes, size);
        later.today.size = size;
        KxVolumeOptions options;
        kxiscsi::detail::Fault error;
        const bool read = kxiscsi::detail::ReadOptions(later.today, options, error);
        if (row.refusal.empty()) {
            EXPECT_TRUE(read) << error.message;
            EXPECT_EQ(options.waitSeconds, 7);
            EXPECT_EQ(options.replacementTimeout, 0);
        } else {
            EXPECT_FALSE(read);
            EXPECT_THAT(error.message, HasSubstr(row.refusal));
        }
    }

    // An old host's struct whose padding is garbage is refused whole, before any member is used.
    union {
        Unnamed old;
        unsigned char bytes[sizeof(Unnamed)];
    } old;
    std::memset(old.bytes, 0xee, sizeof old.bytes);
    old.old.size = sizeof(Unnamed);
    for (const char*& pointer : old.old.pointers) pointer = nullptr;
    old.old.allPortals = old.old.deleteRecords = old.old.force = old.old.check = false;
    old.old.waitSeconds = 30;
    old.old.startup = 0;
    // Laid in storage of today's size, the bytes past the old struct garbage too: they are not the
    // host's, and only `size` bytes are read.
    alignas(KxVolumeOptions) unsigned char whole[sizeof(KxVolumeOptions)];
    std::memset(whole, 0xee, sizeof whole);
    std::memcpy(whole, old.bytes, sizeof old.bytes);
    KxVolumeOptions options;
    kxiscsi::detail::Fault error;
    EXPECT_FALSE(kxiscsi::detail::ReadOptions(*reinterpret_cast<const KxVolumeOptions*>(whole), options, error));
    EXPECT_THAT(error.message, HasSubstr("reserved member"));
    EXPECT_EQ(KxVolumeOptionsSize(), sizeof(KxVolumeOptions));
}

TEST(ReadOptions, InconsistentOptionsAreRefused) {
    struct Row {
        const char* name;
        std::function<void(KxVolumeOptions&)> set;
        std::string message;
    } rows[] = {
        {"no size", [](KxVolumeOptions& o) { o.size = 0; }, "the options' size is 0"},
        {"a CHAP user alone", [](KxVolumeOptions& o) { o.chapUser = "u"; }, "CHAP needs both"},
        {"a CHAP password alone", [](KxVolumeOptions& o) { o.chapPassword = "p"; }, "CHAP needs both"},
        {"the target's user alone",
         [](KxVolumeOptions& o) { o.chapUser = "u", o.chapPassword = "p", o.chapUserIn = "t"; },
         "mutual CHAP needs both"},
        {"mutual CHAP without CHAP", [](KxVolumeOptions& o) { o.chapUserIn = "t", o.chapPasswordIn = "q"; },
         "mutual CHAP needs CHAP too"},
        {"a discovery CHAP password alone", [](KxVolumeOptions& o) { o.discoveryChapPassword = "p"; },
         "discovery CHAP needs both"},
        {"a negative wait", [](KxVolumeOptions& o) { o.waitSeconds = -1; }, "the wait must be 0 to 3600 s"},
        {"a wait past an hour", [](KxVolumeOptions& o) { o.waitSeconds = 3601; }, "the wait must be 0 to 3600 s"},
        {"a startup choice off the list", [](KxVolumeOptions& o) { o.startup = static_cast<KxStartupChoice>(7); },
         "node.startup choice 7"},
        {"a negative replacement timeout", [](KxVolumeOptions& o) { o.replacementTimeout = -1; },
         "the replacement timeout must be 1 to 604800 s"},
        {"a replacement timeout past a week", [](KxVolumeOptions& o) { o.replacementTimeout = 604801; },
         "the replacement timeout must be 1 to 604800 s"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KxVolumeOptions given;
        row.set(given);
        KxVolumeOptions options;
        kxiscsi::detail::Fault error;
        EXPECT_FALSE(kxiscsi::detail::ReadOptions(given, options, error));
        EXPECT_THAT(error.message, HasSubstr(row.message));
    }
}

}  // namespace
