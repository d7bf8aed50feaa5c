// Every command of the instrument against every way its line can fail: the operation's own result
// and code, the line usable again afterwards (or failing fast once it is gone), and never longer
// than the protocol's timeouts allow.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "driver_robust_drivers.h"
#include "pty_host.h"
#include "test_support.h"

using namespace KalmoLab;
using namespace RobustTest;
using DriverTest::countOf;

namespace {

enum class Fault { NoReply, OneByteShort, ExtraBytes, SlowByte, HangUp };

const char* faultName(Fault f) {
    switch (f) {
        case Fault::NoReply:
            return "NoReply";
        case Fault::OneByteShort:
            return "OneByteShort";
        case Fault::ExtraBytes:
            return "ExtraBytes";
        case Fault::SlowByte:
            return "SlowByte";
        case Fault::HangUp:
            return "HangUp";
    }
    return "Unknown";
}

const std::vector<Fault> kEveryFault = {Fault::NoReply, Fault::OneByteShort, Fault::ExtraBytes,
                                        Fault::SlowByte, Fault::HangUp};

// Fewer than the drain's ten, so the next exchange's drain takes them all.
constexpr std::size_t kStrayBytes = 4;
// Longer than the read timeout, shorter than two of them: exactly one read attempt finds nothing.
constexpr long kSlowByteMs = 700;
// The exerciser waits a second after switching the heartbeat on; the first record comes at 0.5 s.
constexpr auto kHeartbeatWait = std::chrono::milliseconds(1200);

// What the protocol lets one cell cost, in read timeouts: drains of a live line, reply bytes
// that never come; and the drains outside a window, each of which may take up to kTakeWaiting.
struct Cost {
    int drains;
    int timeouts;
    int drainsOutsideTheWindow = 0;
};
// A drain outside the window takes what waits and stops at 20 ms of quiet.
constexpr double kTakeWaiting = 0.05;

// An operation whose exchanges all drain first: `faulted` of them meet the fault, each expecting
// `length` bytes; a hang-up leaves `drainsToHangUp` drains on the live line.
Cost exchangeCost(Fault f, int exchanges, int faulted, int length, int drainsToHangUp) {
    switch (f) {
        case Fault::NoReply:
            return {exchanges, faulted * length};
        case Fault::OneByteShort:
        case Fault::SlowByte:
            return {exchanges, faulted};
        case Fault::ExtraBytes:
            return {exchanges, 0};
        case Fault::HangUp:
            return {drainsToHangUp, 0};
    }
    return {0, 0};
}

// One cell's line: the instrument, the driver on it, and the time its operation took. A fault
// whose walk takes minutes is split into `windows` cells that ctest runs side by side; this one
// covers the part `window` (0 for an unsplit cell).
struct Line {
    Fault fault;
    int window = 0;
    int windows = 1;
    double protocol = 0;  // seconds the operation must take
    KalmoSim::InstrumentState state;
    std::unique_ptr<KalmoSim::PtyHost> host;
    std::unique_ptr<LineDriver> driver;
    double elapsed = 0;

    // The faulted exchange got its whole reply (stray bytes after it do not count against it).
    bool complete() const { return fault == Fault::ExtraBytes; }
    bool lastWindow() const { return window + 1 == windows; }
    void timed(const std::function<void()>& op) {
        const auto start = Clock::now();
        op();
        elapsed = secondsSince(start);
    }
    // A window that is not the walk's last ends once its own timeouts have passed: the line goes
    // away, and the attempts after the window end at once.
    void timedToTheWindowsEnd(const std::function<void()>& op) {
        if (lastWindow()) {
            timed(op);
            return;
        }
        std::thread ender([this] {
            std::this_thread::sleep_for(
                std::chrono::duration<double>(protocol * kTimeoutOvershoot));
            host->hangUp();
        });
        timed(op);
        ender.join();
    }
    std::vector<std::string> framesNamed(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& f : host->frames())
            if (f.compare(0, prefix.size(), prefix) == 0)
                out.push_back(f);
        return out;
    }
};

struct Row {
    std::string op;                    // names the cell
    std::vector<std::string> faulted;  // the commands that meet the fault
    int replyLength = 0;               // reply of each faulted command
    std::vector<Fault> faults = kEveryFault;
    long commandsBefore = 0;       // commands sent before the first faulted one
    bool recordsUnasked = false;   // the reply is the heartbeat, sent unasked
    std::map<Fault, int> windows;  // faults whose walk is split, into this many cells
    std::function<RobustTest::LoadDrains(const Line&)> loadDrains = [](const Line&) {
        return RobustTest::LoadDrains();
    };
    std::function<Cost(const Line&)> cost;
    std::function<void(Line&)> run;    // the operation, timed, and its documented result
    std::function<void(Line&)> probe;  // the next exchange on a line that still lives
};

// Distinct values, so a reading taken from the wrong reply shows.
KalmoSim::InstrumentState matrixState() {
    KalmoSim::InstrumentState s;
    s.cpmRecord = {0x41, 0x23};
    s.cpsRecords = {{0xC0, 0x2A}};
    s.voltage = 0xD6;
    return s;
}

void expectCpmWorks(Line& l) {
    EXPECT_EQ(l.driver->getCPM(), countOf(l.state.cpmRecord));
    EXPECT_EQ(l.driver->getErrorCode(), eNo_Problem);
}

// Arrived bytes of a faulted reply of `length` bytes; a window of a missing reply starts where
// the windows before it ended, so the bytes before it arrive.
std::size_t arrived(const Line& l, std::size_t length) {
    switch (l.fault) {
        case Fault::ExtraBytes:
            return length;
        case Fault::OneByteShort:
        case Fault::SlowByte:
            return length - 1;
        case Fault::NoReply:
            return length * static_cast<std::size_t>(l.window) /
                   static_cast<std::size_t>(l.windows);
        case Fault::HangUp:
            return 0;
    }
    return 0;
}

std::vector<Row> rows() {
    std::vector<Row> table;
    auto add = [&table](Row r) {
        if (!r.probe)
            r.probe = expectCpmWorks;
        table.push_back(std::move(r));
    };

    {
        Row r;
        r.op = "getVersion";
        r.faulted = {"GETVER"};
        r.replyLength = 14;
        r.cost = [](const Line& l) { return exchangeCost(l.fault, 1, 1, 14, 1); };
        r.run = [](Line& l) {
            std::string version;
            l.timed([&] { version = l.driver->getVersion(); });
            EXPECT_EQ(version, l.complete() ? l.state.version : "invalidinvalid");
            EXPECT_EQ(l.driver->getErrorCode(), l.complete() ? eNo_Problem : eGet_Version);
        };
        add(r);
    }
    {
        Row r;
        r.op = "getConfigurationData";
        r.faulted = {"GETCFG"};
        r.replyLength = 256;
        // 256 missing bytes are two minutes of timeouts: four windows of 64, side by side.
        r.windows = {{Fault::NoReply, 4}};
        r.cost = [](const Line& l) {
            Cost c = exchangeCost(l.fault, 1, 1, 256, 1);
            c.timeouts /= l.windows;
            return c;
        };
        r.run = [](Line& l) {
            l.timedToTheWindowsEnd([&] { l.driver->getConfigurationData(); });
            EXPECT_EQ(l.driver->getErrorCode(), l.complete() ? eNo_Problem : eGet_Cfg_Data);
            // The bytes that arrived replace the (zero) image; the rest keep their value.
            const bool kept = arrived(l, 256) > 40;
            const auto& c = l.state.config;
            EXPECT_EQ(l.driver->getSaveDataType(), kept ? c[32] : 0);
            EXPECT_EQ(l.driver->getDataSaveAddress(),
                      kept ? static_cast<std::uint32_t>(c[38] << 16 | c[39] << 8 | c[40]) : 0u);
        };
        add(r);
    }
    {
        Row r;
        r.op = "getSerialNumber";
        r.faulted = {"GETSERIAL"};
        r.replyLength = 7;
        r.cost = [](const Line& l) { return exchangeCost(l.fault, 1, 1, 7, 1); };
        r.run = [](Line& l) {
            std::string serial;
            l.timed([&] { serial = l.driver->getSerialNumber(); });
            EXPECT_EQ(serial, l.complete() ? RobustTest::hexOf(l.state.serial) : "");
            EXPECT_EQ(l.driver->getErrorCode(), l.complete() ? eNo_Problem : eGet_Serial_Number);
        };
        add(r);
    }
    {
        Row r;
        r.op = "getCPM";
        r.faulted = {"GETCPM"};
        r.replyLength = 2;
        r.cost = [](const Line& l) { return exchangeCost(l.fault, 1, 1, 2, 1); };
        r.run = [](Line& l) {
            std::uint16_t cpm = 0xFFFF;
            l.timed([&] { cpm = l.driver->getCPM(); });
            EXPECT_EQ(cpm, l.complete() ? countOf(l.state.cpmRecord) : 0);
            EXPECT_EQ(l.driver->getErrorCode(), l.complete() ? eNo_Problem : eGet_CPM);
        };
        // The fault stays on every "<GETCPM>>", so another reading shows the line works.
        r.probe = [](Line& l) {
            EXPECT_FLOAT_EQ(l.driver->getBatteryVoltage(),
                            static_cast<std::int8_t>(l.state.voltage) / 10.0f);
            EXPECT_EQ(l.driver->getErrorCode(), eNo_Problem);
        };
        add(r);
    }
    {
        Row r;
        r.op = "getCPS";
        r.faulted = {"GETCPS"};
        r.replyLength = 2;
        r.cost = [](const Line& l) { return exchangeCost(l.fault, 1, 1, 2, 1); };
        r.run = [](Line& l) {
            std::uint16_t cps = 0xFFFF;
            l.timed([&] { cps = l.driver->getCPS(); });
            EXPECT_EQ(cps, l.complete() ? countOf(l.state.cpsRecords.at(0)) : 0);
            EXPECT_EQ(l.driver->getErrorCode(), l.complete() ? eNo_Problem : eGet_CPS);
        };
        add(r);
    }
    {
        Row r;
        r.op = "getBatteryVoltage";
        r.faulted = {"GETVOLT"};
        r.replyLength = 1;
        r.cost = [](const Line& l) { return exchangeCost(l.fault, 1, 1, 1, 1); };
        r.run = [](Line& l) {
            float volts = 99.0f;
            l.timed([&] { volts = l.driver->getBatteryVoltage(); });
            EXPECT_FLOAT_EQ(
                volts, l.complete() ? static_cast<std::int8_t>(l.state.voltage) / 10.0f : 0.0f);
            EXPECT_EQ(l.driver->getErrorCode(), l.complete() ? eNo_Problem : eGet_Battery_Voltage);
        };
        add(r);
    }
    {
        // The records come unasked and whole: no fault of the line cuts one short or delays its
        // second byte, so the heartbeat meets silence, stray bytes ahead of it and a hang-up.
        Row r;
        r.op = "turnOnCPS_getAutoCPS";
        r.faulted = {"HEARTBEAT1"};
        r.recordsUnasked = true;
        r.faults = {Fault::NoReply, Fault::ExtraBytes, Fault::HangUp};
        r.cost = [](const Line& l) { return Cost{0, l.fault == Fault::NoReply ? 2 : 0}; };
        r.run = [](Line& l) {
            l.driver->turnOnCPS();
            EXPECT_EQ(l.driver->getErrorCode(), eNo_Problem);
            std::this_thread::sleep_for(kHeartbeatWait);
            std::uint16_t count = 0xFFFF;
            l.timed([&] { count = l.driver->getAutoCPS(); });
            // Stray bytes ahead of the records are taken as a record: nothing frames them.
            const std::uint16_t strays = countOf({KalmoSim::kStrayByte, KalmoSim::kStrayByte});
            EXPECT_EQ(count, l.complete() ? strays : 0);
            EXPECT_EQ(l.driver->getErrorCode(), l.complete() ? eNo_Problem : eGet_Auto_CPS);
        };
        r.probe = [](Line& l) {
            l.driver->turnOffCPS();
            EXPECT_EQ(l.driver->getErrorCode(), eNo_Problem);
            expectCpmWorks(l);
        };
        add(r);
    }
    {
        // Nothing is read after "<HEARTBEAT0>>" but the drain: only stray bytes and a hang-up
        // reach it.
        Row r;
        r.op = "turnOffCPS";
        r.faulted = {"HEARTBEAT0"};
        r.faults = {Fault::ExtraBytes, Fault::HangUp};
        r.commandsBefore = 1;
        r.cost = [](const Line& l) { return Cost{l.fault == Fault::ExtraBytes ? 1 : 0, 0}; };
        r.run = [](Line& l) {
            l.driver->turnOnCPS();
            std::this_thread::sleep_for(kHeartbeatWait);
            DriverTest::LineWatch watch(l.host->path());
            l.timed([&] { l.driver->turnOffCPS(); });
            EXPECT_EQ(l.driver->getErrorCode(), eNo_Problem);
            if (l.complete()) {
                EXPECT_EQ(watch.queued(), 0) << "its own drain takes what came";
            }
        };
        add(r);
    }
    {
        Row r;
        r.op = "getHistoryData";
        r.faulted = {"SPIR"};
        r.replyLength = 8;
        r.cost = [](const Line& l) { return exchangeCost(l.fault, 1, 1, 8, 1); };
        r.run = [](Line& l) {
            const std::uint32_t address = 0x1234;
            const unsigned char* data = nullptr;
            l.timed([&] { data = l.driver->getHistoryData(address, 8); });
            EXPECT_EQ(l.driver->getErrorCode(), l.complete() ? eNo_Problem : eGet_History_Data);
            ASSERT_NE(data, nullptr);
            const std::size_t got = arrived(l, 8);
            for (std::size_t i = 0; i < got; ++i)
                EXPECT_EQ(data[i], l.state.history[address + i]) << "byte " << i;
            std::size_t nonZero = 0;
            for (std::size_t i = got; i < kHistory_Data_Maxsize; ++i)
                nonZero += data[i] != 0;
            EXPECT_EQ(nonZero, 0u) << "past the " << got << " bytes that arrived";
        };
        add(r);
    }
    {
        Row r;
        r.op = "eraseConfigurationData";
        r.faulted = {"ECFG"};
        r.replyLength = 1;
        r.cost = [](const Line& l) { return exchangeCost(l.fault, 1, 1, 1, 1); };
        r.run = [](Line& l) {
            l.timed([&] { l.driver->eraseConfigurationData(); });
            EXPECT_EQ(l.driver->getErrorCode(), l.complete() ? eNo_Problem : eErase_Cfg_Data);
        };
        add(r);
    }
    {
        // A failure stops the load at the first write; stray bytes after every acknowledgement
        // must not pass for the next one, through all 256 writes (and their 256 drains). Those
        // drains are two minutes: four windows of 64 real drains, side by side, the other
        // writes taking only the strays that wait.
        Row r;
        r.op = "loadConfigurationData";
        r.faulted = {"WCFG"};
        r.replyLength = 1;
        r.windows = {{Fault::ExtraBytes, 4}};
        r.loadDrains = [](const Line& l) {
            const auto size = static_cast<std::uint32_t>(256 / l.windows);
            const auto from = size * static_cast<std::uint32_t>(l.window);
            return RobustTest::LoadDrains{from, from + size, l.windows > 1};
        };
        r.cost = [](const Line& l) {
            if (l.fault != Fault::ExtraBytes)
                return exchangeCost(l.fault, 1, 1, 1, 1);
            const int inWindow = 256 / l.windows;
            return Cost{inWindow, 0, 256 - inWindow};
        };
        r.run = [](Line& l) {
            l.driver->setSaveDataType(eSave_CPM);
            l.driver->resetDataSaveAddress();
            l.timed([&] { l.driver->loadConfigurationData(); });
            EXPECT_EQ(l.driver->getErrorCode(), l.complete() ? eNo_Problem : eWrite_Cfg_Data);
            std::array<std::uint8_t, 256> image{};
            image[32] = eSave_CPM;
            image[40] = 0x10;
            std::vector<std::string> expected;
            for (int a = 0; a < (l.complete() ? 256 : 1); ++a)
                expected.push_back(DriverTest::frameOf("WCFG", {a, image[a]}));
            EXPECT_EQ(l.framesNamed("<WCFG"), expected) << "nothing is written after a failure";
            if (l.complete()) {
                KalmoSim::InstrumentState now;
                l.host->withState([&](KalmoSim::InstrumentState& s) { now = s; });
                EXPECT_EQ(now.pending, image);
            }
        };
        add(r);
    }
    {
        Row r;
        r.op = "updateConfigurationData";
        r.faulted = {"CFGUPDATE"};
        r.replyLength = 1;
        r.commandsBefore = 1 + 256;
        // The load's own drains are the load row's subject.
        r.loadDrains = [](const Line&) { return RobustTest::LoadDrains{0, 1}; };
        r.cost = [](const Line& l) { return exchangeCost(l.fault, 3, 1, 1, 3); };
        r.run = [](Line& l) {
            l.driver->setSaveDataType(eSave_CPM);
            l.driver->resetDataSaveAddress();
            l.timed([&] { l.driver->updateConfigurationData(); });
            EXPECT_EQ(l.driver->getErrorCode(), l.complete() ? eNo_Problem : eUpdate_Cfg_Data);
            KalmoSim::InstrumentState now;
            l.host->withState([&](KalmoSim::InstrumentState& s) { now = s; });
            EXPECT_EQ(now.commits, l.fault == Fault::HangUp ? 0 : 1);
            if (l.complete()) {
                EXPECT_EQ(now.config[32], 2);
                EXPECT_EQ(now.config[40], 0x10);
            }
        };
        add(r);
    }
    {
        // The day and the year meet the fault: the code is the first field not acknowledged.
        Row r;
        r.op = "setDate";
        r.faulted = {"SETDATEDD", "SETDATEYY"};
        r.replyLength = 1;
        r.commandsBefore = 1;
        r.cost = [](const Line& l) { return exchangeCost(l.fault, 3, 2, 1, 2); };
        r.run = [](Line& l) {
            l.timed([&] { l.driver->setDate("030513"); });
            EXPECT_EQ(l.driver->getErrorCode(), l.complete() ? eNo_Problem : eSet_Day);
            if (l.complete()) {
                KalmoSim::InstrumentState now;
                l.host->withState([&](KalmoSim::InstrumentState& s) { now = s; });
                EXPECT_EQ(std::vector<int>(now.clock.begin(), now.clock.begin() + 3),
                          (std::vector<int>{3, 5, 13}));
            }
        };
        add(r);
    }
    {
        Row r;
        r.op = "setTime";
        r.faulted = {"SETTIMEMM", "SETTIMESS"};
        r.replyLength = 1;
        r.commandsBefore = 1;
        r.cost = [](const Line& l) { return exchangeCost(l.fault, 3, 2, 1, 2); };
        r.run = [](Line& l) {
            l.timed([&] { l.driver->setTime("171730"); });
            EXPECT_EQ(l.driver->getErrorCode(), l.complete() ? eNo_Problem : eSet_Minute);
            if (l.complete()) {
                KalmoSim::InstrumentState now;
                l.host->withState([&](KalmoSim::InstrumentState& s) { now = s; });
                EXPECT_EQ(std::vector<int>(now.clock.begin() + 3, now.clock.end()),
                          (std::vector<int>{17, 17, 30}));
            }
        };
        add(r);
    }
    {
        // No reply is read after a key, so silence, a short or a slow reply change nothing.
        Row r;
        r.op = "sendKey";
        r.faulted = {"KEY"};
        r.faults = {Fault::ExtraBytes, Fault::HangUp};
        r.cost = [](const Line&) { return Cost{1, 0}; };
        r.run = [](Line& l) {
            l.timed([&] { l.driver->sendKey(eKey_2); });
            EXPECT_EQ(l.driver->getErrorCode(), eNo_Problem);
            EXPECT_EQ(l.host->waitForFrames(1, std::chrono::milliseconds(2000)),
                      std::vector<std::string>{DriverTest::frameOf("KEY", {2})});
        };
        add(r);
    }
    {
        // Nothing is drained or read around a power-off, and the instrument answers nothing
        // after it: only its line going away with it is a fault.
        Row r;
        r.op = "turnOffPower";
        r.faulted = {"POWEROFF"};
        r.faults = {Fault::HangUp};
        r.cost = [](const Line&) { return Cost{0, 0}; };
        r.run = [](Line& l) {
            l.timed([&] { l.driver->turnOffPower(); });
            EXPECT_EQ(l.driver->getErrorCode(), eNo_Problem);
        };
        add(r);
    }
    return table;
}

const std::vector<Row>& table() {
    static const std::vector<Row> t = rows();
    return t;
}

// One cell: a row against a fault, or one window of a cell that is split.
struct CellParam : TestSupport::Named {
    std::size_t row;
    Fault fault;
    int window;
    int windows;
};

std::vector<CellParam> cells() {
    static std::deque<std::string> names;  // the cells' names point here
    std::vector<CellParam> out;
    for (std::size_t r = 0; r < table().size(); ++r) {
        const Row& row = table()[r];
        for (Fault f : row.faults) {
            const auto split = row.windows.find(f);
            const int windows = split == row.windows.end() ? 1 : split->second;
            for (int w = 0; w < windows; ++w) {
                std::string name = row.op + "_" + faultName(f);
                if (windows > 1)
                    name += "_Part" + std::to_string(w + 1) + "of" + std::to_string(windows);
                names.push_back(name);
                out.push_back({{names.back().c_str()}, r, f, w, windows});
            }
        }
    }
    return out;
}

KalmoSim::LineFaults faultsFor(const Row& row, const Line& line) {
    KalmoSim::LineFaults f;
    const std::size_t length = static_cast<std::size_t>(row.replyLength);
    for (const std::string& name : row.faulted) {
        switch (line.fault) {
            case Fault::NoReply:
                if (row.recordsUnasked) {
                    for (long n = 0; n < 10; ++n)
                        f.dropHeartbeat.insert(n);
                } else {
                    f.shortReply[name] = arrived(line, length);
                }
                break;
            case Fault::OneByteShort:
                f.shortReply[name] = length - 1;
                break;
            case Fault::ExtraBytes:
                f.extra[name] = kStrayBytes;
                break;
            case Fault::SlowByte:
                f.gap[name] = {length >= 2 ? 1u : 0u, kSlowByteMs};
                break;
            case Fault::HangUp:
                f.hangupAfter = row.commandsBefore;
                break;
        }
    }
    return f;
}

class FaultMatrix : public ::testing::TestWithParam<CellParam> {};

TEST_P(FaultMatrix, GivesTheDocumentedResultInBoundAndTheLineRecovers) {
    const CellParam& cell = GetParam();
    const Row& row = table()[cell.row];

    Line line;
    line.fault = cell.fault;
    line.window = cell.window;
    line.windows = cell.windows;
    line.state = matrixState();
    const Cost cost = row.cost(line);
    line.protocol = kTimeout * (cost.drains + cost.timeouts);
    const double outside = kTakeWaiting * cost.drainsOutsideTheWindow;
    line.host = std::make_unique<KalmoSim::PtyHost>(line.state, faultsFor(row, line));
    ASSERT_TRUE(line.host->start()) << line.host->error();
    // The operation's own bound, the heartbeat's wait and the probe's bound, each with its slack.
    const double bound = line.protocol * kTimeoutOvershoot + outside + kSlack +
                         std::chrono::duration<double>(kHeartbeatWait).count() + 2 * kTimeout +
                         2 * kSlack;
    const TestSupport::Watchdog watchdog(
        bound, [&line] { line.host->hangUp(); }, cell.name);
    line.driver = std::make_unique<LineDriver>(false, row.loadDrains(line));
    line.driver->openUSB(line.host->path());
    ASSERT_EQ(line.driver->getErrorCode(), eNo_Problem);

    row.run(line);

    EXPECT_LE(line.elapsed, line.protocol * kTimeoutOvershoot + outside + kSlack)
        << cost.drains << " drains and " << cost.timeouts << " missing bytes";
    EXPECT_GE(line.elapsed, line.protocol * 0.95 - 0.05)
        << "fewer read timeouts than " << cost.drains << " drains and " << cost.timeouts
        << " missing bytes";

    const auto start = Clock::now();
    if (cell.fault == Fault::HangUp || line.host->hungUp()) {
        // Gone for good: the next exchange must fail at once, not wait out its timeouts.
        EXPECT_EQ(line.driver->getCPM(), 0);
        EXPECT_EQ(line.driver->getErrorCode(), eGet_CPM);
        EXPECT_LT(secondsSince(start), kTimeout);
    } else {
        row.probe(line);
        EXPECT_LT(secondsSince(start), 2 * kTimeout + kSlack);
    }
    line.driver->closeUSB();
}

INSTANTIATE_TEST_SUITE_P(RobustEveryCommand, FaultMatrix, ::testing::ValuesIn(cells()),
                         TestSupport::RowName());

}  // namespace
