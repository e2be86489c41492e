// The OS identity on release files as the distributions ship them.
#include <string>

#include <gtest/gtest.h>

#include "KxPlatformCore.h"
#include "TempDir.h"
#include "kxplatform/KxOsIdentity.h"

namespace {

struct Row {
    const char* name;
    std::string text;
    int type;
    int version;
};

const char kRhel7[] = R"OS(NAME="Red Hat Enterprise Linux Server"
VERSION="7.9 (Maipo)"
ID="rhel"
ID_LIKE="fedora"
VARIANT="Server"
VARIANT_ID="server"
VERSION_ID="7.9"
PRETTY_NAME="Red Hat Enterprise Linux Server 7.9 (Maipo)"
ANSI_COLOR="0;31"
CPE_NAME="cpe:/o:redhat:enterprise_linux:7.9:GA:server"
HOME_URL="https://www.redhat.com/"
BUG_REPORT_URL="https://bugzilla.redhat.com/"

REDHAT_BUGZILLA_PRODUCT="Red Hat Enterprise Linux 7"
REDHAT_BUGZILLA_PRODUCT_VERSION=7.9
REDHAT_SUPPORT_PRODUCT="Red Hat Enterprise Linux"
REDHAT_SUPPORT_PRODUCT_VERSION="7.9"
)OS";

const char kRhel8[] = R"OS(NAME="Red Hat Enterprise Linux"
VERSION="8.8 (Ootpa)"
ID="rhel"
ID_LIKE="fedora"
VERSION_ID="8.8"
PLATFORM_ID="platform:el8"
PRETTY_NAME="Red Hat Enterprise Linux 8.8 (Ootpa)"
ANSI_COLOR="0;31"
CPE_NAME="cpe:/o:redhat:enterprise_linux:8::baseos"
HOME_URL="https://www.redhat.com/"
DOCUMENTATION_URL="https://access.redhat.com/documentation/en-us/red_hat_enterprise_linux/8"
BUG_REPORT_URL="https://bugzilla.redhat.com/"

REDHAT_BUGZILLA_PRODUCT="Red Hat Enterprise Linux 8"
REDHAT_BUGZILLA_PRODUCT_VERSION=8.8
REDHAT_SUPPORT_PRODUCT="Red Hat Enterprise Linux"
REDHAT_SUPPORT_PRODUCT_VERSION="8.8"
)OS";

const char kRhel9[] = R"OS(NAME="Red Hat Enterprise Linux"
VERSION="9.3 (Plow)"
ID="rhel"
ID_LIKE="fedora"
VERSION_ID="9.3"
PLATFORM_ID="platform:el9"
PRETTY_NAME="Red Hat Enterprise Linux 9.3 (Plow)"
ANSI_COLOR="0;31"
LOGO="fedora-logo-icon"
CPE_NAME="cpe:/o:redhat:enterprise_linux:9::baseos"
HOME_URL="https://www.redhat.com/"
DOCUMENTATION_URL="https://access.redhat.com/documentation/en-us/red_hat_enterprise_linux/9"
BUG_REPORT_URL="https://bugzilla.redhat.com/"

REDHAT_BUGZILLA_PRODUCT="Red Hat Enterprise Linux 9"
REDHAT_BUGZILLA_PRODUCT_VERSION=9.3
REDHAT_SUPPORT_PRODUCT="Red Hat Enterprise Linux"
REDHAT_SUPPORT_PRODUCT_VERSION="9.3"
)OS";

const char kRocky9[] = R"OS(NAME="Rocky Linux"
VERSION="9.3 (Blue Onyx)"
ID="rocky"
ID_LIKE="rhel centos fedora"
VERSION_ID="9.3"
PLATFORM_ID="platform:el9"
PRETTY_NAME="Rocky Linux 9.3 (Blue Onyx)"
ANSI_COLOR="0;32"
LOGO="fedora-logo-icon"
CPE_NAME="cpe:/o:rocky:rocky:9::baseos"
HOME_URL="https://rockylinux.org/"
BUG_REPORT_URL="https://bugs.rockylinux.org/"
SUPPORT_END="2032-05-31"
ROCKY_SUPPORT_PRODUCT="Rocky-Linux-9"
ROCKY_SUPPORT_PRODUCT_VERSION="9.3"
REDHAT_SUPPORT_PRODUCT="Rocky Linux"
REDHAT_SUPPORT_PRODUCT_VERSION="9.3"
)OS";

const char kAlma8[] = R"OS(NAME="AlmaLinux"
VERSION="8.9 (Midnight Oncilla)"
ID="almalinux"
ID_LIKE="rhel centos fedora"
VERSION_ID="8.9"
PLATFORM_ID="platform:el8"
PRETTY_NAME="AlmaLinux 8.9 (Midnight Oncilla)"
ANSI_COLOR="0;34"
LOGO="fedora-logo-icon"
CPE_NAME="cpe:/o:almalinux:almalinux:8::baseos"
HOME_URL="https://almalinux.org/"
DOCUMENTATION_URL="https://wiki.almalinux.org/"
BUG_REPORT_URL="https://bugs.almalinux.org/"

ALMALINUX_MANTISBT_PROJECT="AlmaLinux-8"
ALMALINUX_MANTISBT_PROJECT_VERSION="8.9"
REDHAT_SUPPORT_PRODUCT="AlmaLinux"
REDHAT_SUPPORT_PRODUCT_VERSION="8.9"
)OS";

const char kCentosStream9[] = R"OS(NAME="CentOS Stream"
VERSION="9"
ID="centos"
ID_LIKE="rhel fedora"
VERSION_ID="9"
PLATFORM_ID="platform:el9"
PRETTY_NAME="CentOS Stream 9"
ANSI_COLOR="0;31"
LOGO="fedora-logo-icon"
CPE_NAME="cpe:/o:centos:centos:9"
HOME_URL="https://centos.org/"
BUG_REPORT_URL="https://issues.redhat.com/"
REDHAT_SUPPORT_PRODUCT="Red Hat Enterprise Linux 9"
REDHAT_SUPPORT_PRODUCT_VERSION="CentOS Stream"
)OS";

const char kCentos7[] = R"OS(NAME="CentOS Linux"
VERSION="7 (Core)"
ID="centos"
ID_LIKE="rhel fedora"
VERSION_ID="7"
PRETTY_NAME="CentOS Linux 7 (Core)"
ANSI_COLOR="0;31"
CPE_NAME="cpe:/o:centos:centos:7"
HOME_URL="https://www.centos.org/"
BUG_REPORT_URL="https://bugs.centos.org/"

CENTOS_MANTISBT_PROJECT="CentOS-7"
CENTOS_MANTISBT_PROJECT_VERSION="7"
REDHAT_SUPPORT_PRODUCT="centos"
REDHAT_SUPPORT_PRODUCT_VERSION="7"

)OS";

const char kOracle8[] = R"OS(NAME="Oracle Linux Server"
VERSION="8.9"
ID="ol"
ID_LIKE="fedora"
VARIANT="Server"
VARIANT_ID="server"
VERSION_ID="8.9"
PLATFORM_ID="platform:el8"
PRETTY_NAME="Oracle Linux Server 8.9"
ANSI_COLOR="0;31"
CPE_NAME="cpe:/o:oracle:linux:8:9:server"
HOME_URL="https://linux.oracle.com/"
BUG_REPORT_URL="https://github.com/oracle/oracle-linux"

ORACLE_BUGZILLA_PRODUCT="Oracle Linux 8"
ORACLE_BUGZILLA_PRODUCT_VERSION=8.9
ORACLE_SUPPORT_PRODUCT="Oracle Linux"
ORACLE_SUPPORT_PRODUCT_VERSION=8.9
)OS";

const char kFedora38[] = R"OS(NAME="Fedora Linux"
VERSION="38 (Server Edition)"
ID=fedora
VERSION_ID=38
VERSION_CODENAME=""
PLATFORM_ID="platform:f38"
PRETTY_NAME="Fedora Linux 38 (Server Edition)"
ANSI_COLOR="0;38;2;60;110;180"
LOGO=fedora-logo-icon
CPE_NAME="cpe:/o:fedoraproject:fedora:38"
HOME_URL="https://fedoraproject.org/"
DOCUMENTATION_URL="https://docs.fedoraproject.org/en-US/fedora/f38/system-administrators-guide/"
SUPPORT_URL="https://ask.fedoraproject.org/"
BUG_REPORT_URL="https://bugzilla.redhat.com/"
REDHAT_BUGZILLA_PRODUCT="Fedora"
REDHAT_BUGZILLA_PRODUCT_VERSION=38
REDHAT_SUPPORT_PRODUCT="Fedora"
REDHAT_SUPPORT_PRODUCT_VERSION=38
SUPPORT_END=2024-05-14
VARIANT="Server Edition"
VARIANT_ID=server
)OS";

const char kDebian12[] = R"OS(PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
VERSION_CODENAME=bookworm
ID=debian
HOME_URL="https://www.debian.org/"
SUPPORT_URL="https://www.debian.org/support"
BUG_REPORT_URL="https://bugs.debian.org/"
)OS";

const char kUbuntu2204[] = R"OS(PRETTY_NAME="Ubuntu 22.04.3 LTS"
NAME="Ubuntu"
VERSION_ID="22.04"
VERSION="22.04.3 LTS (Jammy Jellyfish)"
VERSION_CODENAME=jammy
ID=ubuntu
ID_LIKE=debian
HOME_URL="https://www.ubuntu.com/"
SUPPORT_URL="https://help.ubuntu.com/"
BUG_REPORT_URL="https://bugs.launchpad.net/ubuntu/"
PRIVACY_POLICY_URL="https://www.ubuntu.com/legal/terms-and-policies/privacy-policy"
UBUNTU_CODENAME=jammy
)OS";

const char kSles15[] = R"OS(NAME="SLES"
VERSION="15-SP5"
VERSION_ID="15.5"
PRETTY_NAME="SUSE Linux Enterprise Server 15 SP5"
ID="sles"
ID_LIKE="suse"
ANSI_COLOR="0;32"
CPE_NAME="cpe:/o:suse:sles:15:sp5"
DOCUMENTATION_URL="https://documentation.suse.com/"
)OS";

TEST(KxOsIdentity, OsReleaseTable) {
    const Row rows[] = {
        {"RHEL 7", kRhel7, KX_OS_REDHAT, 7},
        {"RHEL 8", kRhel8, KX_OS_REDHAT, 8},
        {"RHEL 9", kRhel9, KX_OS_REDHAT, 9},
        {"Rocky Linux 9", kRocky9, KX_OS_REDHAT, 9},
        {"AlmaLinux 8", kAlma8, KX_OS_REDHAT, 8},
        {"CentOS Stream 9", kCentosStream9, KX_OS_REDHAT, 9},
        {"CentOS 7", kCentos7, KX_OS_REDHAT, 7},
        {"Oracle Linux 8 (ID ol, like fedora only)", kOracle8, KX_OS_REDHAT, 8},
        {"Fedora 38 is like nothing", kFedora38, KX_OS_OTHER_LINUX, 38},
        {"Debian 12", kDebian12, KX_OS_OTHER_LINUX, 12},
        {"Ubuntu 22.04", kUbuntu2204, KX_OS_OTHER_LINUX, 22},
        {"SLES 15", kSles15, KX_OS_OTHER_LINUX, 15},
        {"Red Hat without a VERSION_ID", "ID=rhel\n", KX_OS_REDHAT, 0},
        {"single quotes and CRLF line ends", "ID='rhel'\r\nVERSION_ID='8.2'\r\n", KX_OS_REDHAT, 8},
        {"blanks around the value", "ID= \"centos\" \nID_LIKE=\"rhel fedora\"\nVERSION_ID=\"7\"\n", KX_OS_REDHAT, 7},
        {"rhel must be a whole word of ID_LIKE", "ID=x\nID_LIKE=\"rhelish fedora\"\n", KX_OS_OTHER_LINUX, 0},
        {"a commented-out ID counts for nothing", "#ID=rhel\nID=debian\n", KX_OS_OTHER_LINUX, 0},
        {"the upper-case ID of a sloppy rebuild", "ID=RHEL\nVERSION_ID=9\n", KX_OS_REDHAT, 9},
        {"a VERSION_ID of hostile length", "ID=rhel\nVERSION_ID=" + std::string(400, '9') + "\n", KX_OS_REDHAT, 0},
        {"empty", "", KX_OS_UNKNOWN, 0},
        {"an empty ID", "ID=\nVERSION_ID=9\n", KX_OS_UNKNOWN, 0},
        {"garbage",
         "\x7f"
         "ELF\x02\x01\x01\0\0\nrandom = words\n",
         KX_OS_UNKNOWN, 0},
        {"prose", "This is not a release file.\n", KX_OS_UNKNOWN, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const kxplatform::OsIdentity id = kxplatform::parseOsRelease(row.text);
        EXPECT_EQ(id.type, row.type);
        EXPECT_EQ(id.version, row.version);
    }
}

TEST(KxOsIdentity, RedhatReleaseTable) {
    const Row rows[] = {
        {"RHEL 5", "Red Hat Enterprise Linux Server release 5.11 (Tikanga)\n", KX_OS_REDHAT, 5},
        {"RHEL 6", "Red Hat Enterprise Linux Server release 6.10 (Santiago)\n", KX_OS_REDHAT, 6},
        {"RHEL 4 (refused later by the version gate)", "Red Hat Enterprise Linux AS release 4 (Nahant Update 9)\n",
         KX_OS_REDHAT, 4},
        {"CentOS 5", "CentOS release 5.11 (Final)\n", KX_OS_REDHAT, 5},
        {"CentOS 6", "CentOS release 6.10 (Final)\n", KX_OS_REDHAT, 6},
        {"CentOS 7", "CentOS Linux release 7.9.2009 (Core)\n", KX_OS_REDHAT, 7},
        {"Oracle Linux 5", "Enterprise Linux Enterprise Linux Server release 5.11 (Carthage)\n", KX_OS_REDHAT, 5},
        {"Oracle Linux 6", "Oracle Linux Server release 6.10\n", KX_OS_REDHAT, 6},
        {"Scientific Linux 6", "Scientific Linux release 6.10 (Carbon)\n", KX_OS_REDHAT, 6},
        {"Fedora", "Fedora release 38 (Thirty Eight)\n", KX_OS_OTHER_LINUX, 38},
        {"only the first line counts", "Fedora release 38\nRed Hat Enterprise Linux release 9\n", KX_OS_OTHER_LINUX,
         38},
        {"no release number", "Red Hat Enterprise Linux Server release (Tikanga)\n", KX_OS_UNKNOWN, 0},
        {"empty", "", KX_OS_UNKNOWN, 0},
        {"garbage", "\x01\x02 release", KX_OS_UNKNOWN, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const kxplatform::OsIdentity id = kxplatform::parseRedhatRelease(row.text);
        EXPECT_EQ(id.type, row.type);
        EXPECT_EQ(id.version, row.version);
    }
}

TEST(KxOsIdentity, WhichFileDecides) {
    struct FileRow {
        const char* name;
        const char* osRelease;      // null: no such file
        const char* usrOsRelease;   // null: no such file
        const char* redhatRelease;  // null: no such file
        int type;
        int version;
    };
    const char* rhel5 = "Red Hat Enterprise Linux Server release 5.11 (Tikanga)\n";
    const FileRow rows[] = {
        {"os-release wins over redhat-release", kRocky9, nullptr, "CentOS release 6.10 (Final)\n", KX_OS_REDHAT, 9},
        {"RHEL 5 has only redhat-release", nullptr, nullptr, rhel5, KX_OS_REDHAT, 5},
        {"/usr/lib/os-release when /etc has none", nullptr, kRhel8, nullptr, KX_OS_REDHAT, 8},
        {"/etc/os-release hides /usr/lib/os-release", kDebian12, kRhel8, nullptr, KX_OS_OTHER_LINUX, 12},
        {"an os-release naming nothing does not hide redhat-release", "junk\n", nullptr, rhel5, KX_OS_REDHAT, 5},
        {"no release file at all", nullptr, nullptr, nullptr, KX_OS_UNKNOWN, 0},
    };
    for (const FileRow& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir root;
        if (row.osRelease) root.write("etc/os-release", row.osRelease);
        if (row.usrOsRelease) root.write("usr/lib/os-release", row.usrOsRelease);
        if (row.redhatRelease) root.write("etc/redhat-release", row.redhatRelease);
        const kxplatform::OsIdentity id = kxplatform::detectOsIdentityAt((root.path().string() + "/").c_str());
        EXPECT_EQ(id.type, row.type);
        EXPECT_EQ(id.version, row.version);
    }
}

TEST(KxOsIdentity, DetectOSTypeSetsTheGlobalsFromThisHost) {
    g_iOsType = -7;
    g_iOsVersion = -7;
    const kxplatform::OsIdentity host = kxplatform::detectOsIdentityAt("/");
    EXPECT_EQ(detectOSType(), host.type);
    EXPECT_EQ(g_iOsType, host.type);
    EXPECT_EQ(g_iOsVersion, host.version);
}

}  // namespace
