// kalmo udev-rule: the rule's text from given attributes (no hardware) against the real
// systemd-escape, and the real kalmo refusing what is no USB adapter, such as the simulator's
// pseudo-terminal. udevadm of systemd 252 cannot check a rule file offline (no verify; test reads
// only the system's rule directories, for a device), so the rule's syntax is not checked by it.
#include <gtest/gtest.h>

#include <regex>

#include "kalmo_runs.h"
#include "udev_rule.h"

namespace {

using namespace KalmoRuns;
using TestSupport::Named;
using TestSupport::RowName;

struct EscapeRow : Named {
    const char* path;
    const char* escaped;  // as systemd-escape --path writes it
};

class SystemdEscape : public ::testing::TestWithParam<EscapeRow> {};

// What the real systemd-escape --path writes for `path`, without its newline.
std::string realEscape(const std::string& path) {
    Program p({"/usr/bin/systemd-escape", "--path", "--", path}, 10s);
    const Outcome o = p.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out.substr(0, o.out.find('\n'));
}

TEST_P(SystemdEscape, GivesTheUnitNameFormOfThePath) {
    EXPECT_EQ(Kalmo::systemdEscapePath(GetParam().path), GetParam().escaped);
    EXPECT_EQ(realEscape(GetParam().path), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SystemdEscape,
    ::testing::Values(
        EscapeRow{{"KernelName"}, "/dev/ttyUSB0", "dev-ttyUSB0"},
        EscapeRow{{"DashIsEscaped"}, "/dev/kalmotesk-A1B2", "dev-kalmotesk\\x2dA1B2"},
        EscapeRow{{"StableNameNeedsNoEscape"}, "/dev/kalmotesk_A1B2.c", "dev-kalmotesk_A1B2.c"},
        EscapeRow{{"ByIdLink"},
                  "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
                  "dev-serial-by\\x2did-usb\\x2dFTDI_FT232R_USB_UART_A1B2C3\\x2dif00\\x2dport0"},
        EscapeRow{{"DoubleAndTrailingSlashesGo"}, "//dev//ttyACM0/", "dev-ttyACM0"},
        EscapeRow{{"LeadingDotIsEscaped"}, "/.x/y.z", "\\x2ex-y.z"},
        EscapeRow{{"SpaceAndBytesAsHex"}, "/dev/a b+\xc3\xbc", "dev-a\\x20b\\x2b\\xc3\\xbc"},
        EscapeRow{{"Root"}, "/", "-"}),
    RowName());

TEST(KalmoUdevRule, MatchesTheAdapterNamesItAndStartsKalmodForThatName) {
    const std::string rule = Kalmo::udevRule({"0403", "6001", "A1B2C3"});
    const std::string line =
        "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
        "ATTRS{serial}==\"A1B2C3\", SYMLINK+=\"kalmotesk_A1B2C3\", GROUP=\"dialout\", "
        "MODE=\"0660\", TAG+=\"systemd\", "
        "ENV{SYSTEMD_WANTS}+=\"kalmod@dev-kalmotesk_A1B2C3.service\"\n";
    ASSERT_GE(rule.size(), line.size());
    EXPECT_EQ(rule.substr(rule.size() - line.size()), line) << rule;
    // Everything before the rule line is comment, which udev skips.
    std::size_t start = 0;
    for (std::size_t end; (end = rule.find('\n', start)) != rule.size() - 1; start = end + 1) {
        EXPECT_EQ(rule[start], '#') << rule.substr(start, end - start);
    }
    EXPECT_NE(rule.find("/etc/udev/rules.d/70-kalmotesk-A1B2C3.rules"), std::string::npos);
}

struct SerialRow : Named {
    const char* serial;
    const char* link;  // the name below /dev
    const char* file;  // in /etc/udev/rules.d
};

class KalmoUdevRuleFor : public ::testing::TestWithParam<SerialRow> {};

// udev keeps a backslash in a value as it is and systemd reads SYSTEMD_WANTS as words with
// backslash escapes, so the instance must be what systemd-escape gives with no backslash at all.
TEST_P(KalmoUdevRuleFor, StartsTheInstanceSystemdEscapeGivesForTheLinkInAFileOfItsOwn) {
    const std::string rule = Kalmo::udevRule({"0403", "6001", GetParam().serial});
    std::smatch link;
    std::smatch unit;
    ASSERT_TRUE(std::regex_search(rule, link, std::regex("SYMLINK\\+=\"([^\"]*)\""))) << rule;
    ASSERT_TRUE(std::regex_search(
        rule, unit, std::regex("ENV\\{SYSTEMD_WANTS\\}\\+=\"kalmod@([^\"]*)\\.service\"")))
        << rule;
    EXPECT_EQ(link[1].str(), GetParam().link);
    EXPECT_EQ(unit[1].str(), realEscape("/dev/" + link[1].str()));
    EXPECT_EQ(unit[1].str().find('\\'), std::string::npos) << unit[1];
    EXPECT_EQ(Kalmo::udevRuleFileName({"0403", "6001", GetParam().serial}), GetParam().file);
    EXPECT_NE(rule.find(std::string("/etc/udev/rules.d/") + GetParam().file), std::string::npos)
        << rule;
}

INSTANTIATE_TEST_SUITE_P(
    Serials, KalmoUdevRuleFor,
    ::testing::Values(
        SerialRow{{"Plain"}, "A1B2C3", "kalmotesk_A1B2C3", "70-kalmotesk-A1B2C3.rules"},
        SerialRow{{"DashBecomesUnderscore"},
                  "A1-b2_c.3",
                  "kalmotesk_A1_b2_c.3",
                  "70-kalmotesk-A1-b2_c.3.rules"},
        SerialRow{{"LeadingDot"}, ".5", "kalmotesk_.5", "70-kalmotesk-.5.rules"}),
    RowName());

TEST(KalmoUdevRule, AnAdapterWithoutSerialOrWithPatternCharactersGetsNone) {
    EXPECT_EQ(Kalmo::udevRuleProblem({"0403", "6001", "A1B2-c3_d.4"}), "");
    EXPECT_NE(Kalmo::udevRuleProblem({"1a86", "7523", ""}).find("no serial number"),
              std::string::npos);
    // The first four hold characters with a meaning in udev patterns, and the double quote would
    // end the value early.
    for (const char* serial : {"A*", "A?", "A[1]", "A|B", "A\"B", "A B", "A\\B"}) {
        EXPECT_NE(Kalmo::udevRuleProblem({"0403", "6001", serial}), "") << serial;
    }
}

TEST(KalmoUdevRule, UsageNamesThePortAndWhatTheRuleDoes) {
    const Outcome o = kalmo({"udev-rule", "--help"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind("usage: kalmo udev-rule [--file-name] [PORT]\n", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("/dev/kalmotesk_SERIAL"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("kalmod@dev-kalmotesk_SERIAL.service"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("--file-name"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("70-kalmotesk-SERIAL.rules"), std::string::npos) << o.out;
    const Outcome all = kalmo({"--help"});
    EXPECT_NE(all.out.find("udev-rule"), std::string::npos) << all.out;
}

TEST(KalmoUdevRule, APseudoTerminalIsRefusedAsNoUsbDevice) {
    ServedSim sim;
    // As PORT, with --file-name, and named with -d as the other commands take it.
    const std::vector<std::vector<std::string>> forms{{"udev-rule", sim.path()},
                                                      {"udev-rule", "--file-name", sim.path()},
                                                      {"-d", sim.path(), "udev-rule"}};
    for (const std::vector<std::string>& args : forms) {
        const Outcome o = kalmo(args);
        EXPECT_EQ(o.status, 1) << args.back();
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "kalmo: udev-rule: " + sim.path() +
                             " is not a USB device, so no rule can tell it by its vendor, product "
                             "and serial; 'kalmo ports' lists those that are\n");
    }
    EXPECT_TRUE(sim.frames().empty()) << "udev-rule opened the device";
}

TEST(KalmoUdevRule, AMissingPortIsRefused) {
    E2e::TempDir dir;
    const Outcome o = kalmo({"udev-rule", dir.file("ttyUSB9")});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("there is no port " + dir.file("ttyUSB9")), std::string::npos) << o.err;
}

TEST(KalmoUdevRule, MoreThanOnePortIsAUsageError) {
    const Outcome o = kalmo({"udev-rule", "/dev/ttyUSB0", "/dev/ttyUSB1"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("give one port"), std::string::npos) << o.err;
    const Outcome both = kalmo({"-d", "/dev/ttyUSB0", "udev-rule", "/dev/ttyUSB1"});
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("name the port once"), std::string::npos) << both.err;
}

}  // namespace
