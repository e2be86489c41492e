// The focus scopes: nesting, restoring, one focus per thread.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kxplatform/KXPI_Focus.h"

namespace {

TEST(KXPI_Focus, ScopesNestAndRestore) {
    EXPECT_STREQ(KXPI_Focus::getFocus(), "");
    {
        KXPI_PlatformBase outer;
        outer.setFocus("host-a");
        EXPECT_STREQ(KXPI_Focus::getFocus(), "host-a");
        {
            // The way every operation opens its scope: the current focus handed back in.
            KXPI_PlatformBase inner;
            inner.setFocus(KXPI_Focus::getFocus());
            EXPECT_STREQ(KXPI_Focus::getFocus(), "host-a");
            KXPI_PlatformBase third;
            third.setFocus("host-b");
            third.setFocus("host-c");
            EXPECT_STREQ(KXPI_Focus::getFocus(), "host-c");
        }
        EXPECT_STREQ(KXPI_Focus::getFocus(), "host-a");
        KXPI_PlatformBase unset;  // never set: restores nothing
    }
    EXPECT_STREQ(KXPI_Focus::getFocus(), "");
    {
        KXPI_PlatformBase nullFocus;
        nullFocus.setFocus(nullptr);
        EXPECT_STREQ(KXPI_Focus::getFocus(), "");
    }
}

TEST(KXPI_Focus, ThreadsStartWithTheProcessFocusAndKeepTheirOwn) {
    KXPI_Focus::setProcessFocus("process");
    KXPI_PlatformBase scope;
    scope.setFocus("main thread");
    std::string seen, seenInScope;
    std::thread([&] {
        seen = KXPI_Focus::getFocus();
        KXPI_PlatformBase own;
        own.setFocus("worker");
        seenInScope = KXPI_Focus::getFocus();
    }).join();
    EXPECT_EQ(seen, "process");
    EXPECT_EQ(seenInScope, "worker");
    EXPECT_STREQ(KXPI_Focus::getFocus(), "main thread");
    KXPI_Focus::setProcessFocus(nullptr);
}

}  // namespace
