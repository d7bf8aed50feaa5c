// Random instruments behind random line faults (short, slow and noisy replies, hang-ups), driven
// through every operation from a fixed seed. A model of the line predicts each call: every call
// returns within the time its exchanges allow, fails exactly when its reply came short, decodes
// exactly what the instrument sent when it succeeds, and the instrument receives exactly the
// predicted commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "driver_robust_drivers.h"
#include "pty_host.h"
#include "test_support.h"

namespace {

using namespace KalmoLab;
using namespace RobustTest;
using DriverTest::countOf;
using DriverTest::frameOf;

// Each case seeds its generator with kSeed + shard * 1000 + index, so shard 2, case 3 draws from
// kSeed + 2003. Seeds stay distinct only while a shard has at most 1000 cases.
constexpr std::uint32_t kSeed = 0x4B54;
constexpr int kShards = 16;
constexpr int kCasesPerShard = 5;
// A full load drains before its first writes only; the model keeps the line clean for the rest.
constexpr std::uint32_t kLoadDrains = 3;
// Record 0 of the heartbeat comes half a second after it is switched on.
constexpr auto kHeartbeatWait = std::chrono::milliseconds(800);
const char kAck = static_cast<char>(KalmoSim::kAck);

using Rng = std::mt19937;

// Both ends are included, and lo must not exceed hi. The standard fixes the output of mt19937 but
// not of the distributions, so one seed can give other plans under another standard library.
int uniform(Rng& rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// Draws an int and narrows it, because the standard does not allow uniform_int_distribution to be
// instantiated with a byte type.
std::uint8_t randomByte(Rng& rng) {
    return static_cast<std::uint8_t>(uniform(rng, 0, 255));
}

// One command's misbehaviour for the whole session; one kind per command, so a short reply is
// never topped up by stray bytes into a whole one.
enum class Kind { None, Short, Extra, QuickGap, SlowGap };

// Only the fields that belong to `kind` carry meaning; the others keep their zeros. The same
// record drives both the simulated instrument (through simFaults) and LineModel, so a new kind
// needs handling in both.
struct LineFault {
    Kind kind = Kind::None;
    std::size_t limit = 0;     // Short: bytes sent
    std::size_t extra = 0;     // Extra: stray bytes after the reply
    std::size_t gapIndex = 0;  // gaps: the byte that waits
    long gapMs = 0;            // QuickGap well inside one read timeout, SlowGap between one and two
};

// Reply length of every command, as the instrument sends it (the history read's is the plan's).
const std::map<std::string, std::size_t> kReplyLength = {
    {"GETVER", 14},    {"GETCFG", 256},   {"GETSERIAL", 7}, {"GETCPM", 2},    {"GETCPS", 2},
    {"GETVOLT", 1},    {"ECFG", 1},       {"WCFG", 1},      {"CFGUPDATE", 1}, {"SETDATEMM", 1},
    {"SETDATEDD", 1},  {"SETDATEYY", 1},  {"SETTIMEHH", 1}, {"SETTIMEMM", 1}, {"SETTIMESS", 1},
    {"HEARTBEAT1", 0}, {"HEARTBEAT0", 0}, {"KEY", 0}};

// Versions whose characters 10 to 13 the driver reads as a number, and whether it is below 2.23.
const std::vector<std::pair<std::string, bool>> kVersions = {
    {"4.20", false}, {"2.23", false}, {"2.22", true},  {"9.99", false},
    {"0.50", true},  {"abcd", true},  {" 3.1", false}, {"-1.0", true}};

// The values run from 0 without gaps because randomPlan builds the call order by casting 0 to
// kOpCount - 1. A new operation goes before kOpCount and needs a case in RandomCase::run.
enum Op {
    kVersion,
    kConfig,
    kSerial,
    kCpm,
    kCps,
    kVolt,
    kHistory,
    kHeartbeat,
    kErase,
    kLoad,
    kUpdate,
    kDate,
    kTime,
    kKey,
    kOpCount
};

// Everything random about a case is drawn here before the line opens, so the instrument and the
// model work from the same facts. In refuseFrom, hangAt and saveType, -1 means that the event does
// not happen.
struct Plan {
    KalmoSim::InstrumentState state;
    bool olderFirmware = false;
    std::map<std::string, LineFault> faults;
    bool dropRecords = false;
    long refuseFrom = -1;
    // Zero-based index of the command at which the line hangs up, counted over the whole session:
    // the GETVER sent by openUSB is command 0.
    long hangAt = -1;
    std::uint32_t historyAddress = 0;
    std::uint32_t historyLength = 0;
    std::string date;
    std::string time;
    int key = 0;
    int saveType = -1;
    bool resetAddress = false;
    std::vector<Op> order;
};

// About half the calls return no fault. The number of draws depends on the branch taken, so
// adding, removing or reordering a draw changes the rest of the plan for every seed.
LineFault randomFault(Rng& rng, std::size_t length, std::size_t maxExtra, bool extraAllowed,
                      bool quickGapAllowed) {
    LineFault f;
    if (uniform(rng, 0, 1) == 0)
        return f;
    std::vector<Kind> kinds;
    if (extraAllowed)
        kinds.push_back(Kind::Extra);
    // A reply of no bytes has nothing to withhold or delay, so stray bytes are the only fault such
    // a command can meet.
    if (length > 0) {
        kinds.push_back(Kind::Short);
        kinds.push_back(Kind::SlowGap);
        if (quickGapAllowed)
            kinds.push_back(Kind::QuickGap);
    }
    // With no candidate the index range below would be 0 to -1, which the distribution does not
    // accept.
    if (kinds.empty())
        return f;
    f.kind = kinds[static_cast<std::size_t>(uniform(rng, 0, static_cast<int>(kinds.size()) - 1))];
    // This is -1 for an empty reply, which does no harm: the cases that use it were offered only
    // when length is above 0.
    const int last = static_cast<int>(length) - 1;
    switch (f.kind) {
        case Kind::Short:
            // Withholds one to three bytes, which caps the cost at three read timeouts. A 14-byte
            // reply has last = 13 and stops after 11, 12 or 13 bytes; a 1-byte reply can only stop
            // at 0.
            f.limit = static_cast<std::size_t>(uniform(rng, std::max(0, last - 2), last));
            break;
        case Kind::Extra:
            f.extra = static_cast<std::size_t>(uniform(rng, 1, static_cast<int>(maxExtra)));
            break;
        case Kind::QuickGap:
            f.gapIndex = static_cast<std::size_t>(uniform(rng, 0, last));
            f.gapMs = uniform(rng, 20, 200);
            break;
        case Kind::SlowGap:
            f.gapIndex = static_cast<std::size_t>(uniform(rng, 0, last));
            f.gapMs = uniform(rng, 700, 850);
            break;
        case Kind::None:
            break;
    }
    return f;
}

Plan randomPlan(Rng& rng) {
    Plan p;
    KalmoSim::InstrumentState& s = p.state;
    // The upper bound 7 is the last index of kVersions and has to follow the table if entries are
    // added or removed.
    const auto& version = kVersions[static_cast<std::size_t>(uniform(rng, 0, 7))];
    s.version.clear();
    // Ten arbitrary bytes, zeros included, come before the four version characters. Together they
    // make the 14 bytes that kReplyLength gives for GETVER.
    for (int i = 0; i < 10; ++i)
        s.version += static_cast<char>(randomByte(rng));
    s.version += version.first;
    p.olderFirmware = version.second;
    for (auto& b : s.serial)
        b = randomByte(rng);
    s.cpmRecord = {randomByte(rng), randomByte(rng)};
    // One to three records are loaded, but getCPS runs once in a case, so its expected value is
    // the first of them.
    s.cpsRecords.assign(static_cast<std::size_t>(uniform(rng, 1, 3)), {});
    for (auto& r : s.cpsRecords)
        r = {randomByte(rng), randomByte(rng)};
    s.voltage = randomByte(rng);
    for (auto& b : s.config)
        b = randomByte(rng);
    // Configuration writes land in `pending`, so it starts from the config just drawn and not from
    // the state's default.
    s.pending = s.config;
    for (auto& b : s.history)
        b = randomByte(rng);

    p.historyLength = static_cast<std::uint32_t>(uniform(rng, 0, 16));
    // Keeps the whole read below 65536. With a length of 16 the highest address is 65520 and the
    // last byte read is 65535, so the model's look at history[a + n - 1] stays in range.
    p.historyAddress =
        static_cast<std::uint32_t>(uniform(rng, 0, static_cast<int>(65536 - p.historyLength)));
    // One case in three refuses writes, starting at address 0 to 3. Addresses 0 to 2 are writes
    // that drain first, and 3 is the first that does not, so a refusal is met on both sides of
    // kLoadDrains.
    p.refuseFrom = uniform(rng, 0, 2) == 0 ? uniform(rng, 0, 3) : -1;
    // std::map iterates in name order, which keeps the draws repeatable. Adding a command to
    // kReplyLength shifts the draws of every command sorted after it and of everything below the
    // loop.
    for (const auto& [name, length] : kReplyLength) {
        // A quick gap leaves the acknowledgement valid, so the load goes on. Up to 200 ms on each
        // of 256 writes would add about 51 seconds, hence it is allowed only when a refusal ends
        // the load by address 3.
        if (name == "WCFG") {
            // Past the drained first writes a late or stray byte would pass for the next
            // acknowledgement, so a full load meets only faults that stop it at the first write.
            LineFault f = randomFault(rng, length, 0, false, p.refuseFrom >= 0);
            p.faults[name] = f;
        } else {
            p.faults[name] = randomFault(rng, length, length == 0 ? 3 : 6, true, true);
        }
    }
    // The history read is missing from kReplyLength because its length varies by plan, yet
    // exchange() looks up every command with at(), so its entry has to be added here even when the
    // fault is None.
    p.faults["SPIR"] = randomFault(rng, p.historyLength, 6, true, true);
    p.dropRecords = uniform(rng, 0, 1) == 1;
    p.hangAt = uniform(rng, 0, 2) == 0 ? uniform(rng, 0, 24) : -1;

    // The digits are not held to a calendar or a clock: "991387" is a possible date. clock()
    // expects each pair to go out as it stands.
    auto digits = [&rng] {
        std::string text;
        for (int i = 0; i < 6; ++i)
            text += static_cast<char>('0' + uniform(rng, 0, 9));
        return text;
    };
    p.date = digits();
    p.time = digits();
    p.key = uniform(rng, 0, 255);
    p.saveType = uniform(rng, 0, 1) == 0 ? uniform(rng, 0, 255) : -1;
    p.resetAddress = uniform(rng, 0, 1) == 1;
    // Each operation appears exactly once, and the shuffle varies which leftovers and which
    // hang-up index it meets.
    for (int op = 0; op < kOpCount; ++op)
        p.order.push_back(static_cast<Op>(op));
    std::shuffle(p.order.begin(), p.order.end(), rng);
    return p;
}

// Translates the plan into the simulator's terms. LineModel reads the plan directly, so a change
// to how a kind is mapped here must be matched in LineModel::exchange, or the predictions no
// longer fit the line.
KalmoSim::LineFaults simFaults(const Plan& p) {
    KalmoSim::LineFaults f;
    for (const auto& [name, fault] : p.faults) {
        switch (fault.kind) {
            case Kind::Short:
                f.shortReply[name] = fault.limit;
                break;
            case Kind::Extra:
                f.extra[name] = fault.extra;
                break;
            // Both gaps use the same simulator fault and differ only in milliseconds. Whether a
            // read attempt expires during the gap is what separates them, and the model accounts
            // for that.
            case Kind::QuickGap:
            case Kind::SlowGap:
                f.gap[name] = {fault.gapIndex, fault.gapMs};
                break;
            case Kind::None:
                break;
        }
    }
    // The model assumes that not one record arrives when dropRecords is set, so the dropped
    // numbers, 0 to 19, must outlast the time the heartbeat stays on.
    if (p.dropRecords)
        for (long n = 0; n < 20; ++n)
            f.dropHeartbeat.insert(n);
    f.hangupAfter = p.hangAt;
    return f;
}

std::string describe(const Plan& p) {
    // Indexed by the numeric value of Kind, so the texts must stay in the order of that enum.
    static const char* kinds[] = {"none", "short", "extra", "quick gap", "slow gap"};
    std::ostringstream out;
    out << "hang-up at command " << p.hangAt << ", refuse writes from " << p.refuseFrom
        << ", records dropped " << p.dropRecords << ", history " << p.historyAddress << "+"
        << p.historyLength << ";";
    for (const auto& [name, f] : p.faults) {
        if (f.kind == Kind::None)
            continue;
        out << " " << name << ":" << kinds[static_cast<int>(f.kind)] << "(" << f.limit << ","
            << f.extra << "," << f.gapIndex << "," << f.gapMs << ")";
    }
    return out.str();
}

// The line as the driver will see it: what reaches the instrument, what waits on the line, and
// the read timeouts each exchange costs (a lower and an upper figure, in seconds).
class LineModel {
public:
    // Keeps a reference and no copy: the plan must outlive the model and stay unchanged while it
    // is in use.
    explicit LineModel(const Plan& plan) : plan_(plan) {}

    struct Reply {
        bool complete;
        // Bytes that reach the driver's buffer, counted from the start of the reply. Callers use
        // it to tell which part of an image or history block is new.
        std::size_t arrived;
    };

    // One communicate(): drain (unless skipped), send, read `length` bytes of which `last` is
    // the final one.
    Reply exchange(const std::string& name, const std::string& frame, std::size_t length, char last,
                   bool drains = true) {
        // Writes past the first kLoadDrains of a load skip the drain. A byte still waiting there
        // would be read as the acknowledgement, so the model reports it as a fault in the plan,
        // not in the driver.
        if (drains) {
            drain();
        } else if (!queued_.empty()) {
            ADD_FAILURE() << "the plan left bytes on the line before an undrained read";
        }
        // One drain removes at most ten bytes, so something is left only if more had gathered.
        // That matters when a reply is read, since the leftovers would come first; a command with
        // length 0 reads nothing and may leave them.
        if (!queued_.empty() && length > 0)
            ADD_FAILURE() << "the plan left more than the drain takes before " << name;
        // On a line that is gone, or goes with this command, reads fail at once and add no
        // timeout. A command that expects no reply still counts as complete. The drain before the
        // fatal command has already been charged, because the line was alive then.
        if (!transmit(frame))
            return {length == 0, 0};
        // In "<WCFG" the characters take positions 0 to 4, so frame[5] is the address byte. The
        // cast keeps addresses from 0x80 up from turning negative where char is signed.
        const bool refused = name == "WCFG" && plan_.refuseFrom >= 0 &&
                             static_cast<unsigned char>(frame[5]) >= plan_.refuseFrom;
        if (refused) {
            // A refused write gets no acknowledgement, so its single expected byte costs one
            // timeout. Returning here also keeps the command's own line fault from being applied
            // to a reply that is not sent.
            wait(kTimeout, kTimeout);
            return {false, 0};
        }
        const LineFault& f = plan_.faults.at(name);
        switch (f.kind) {
            case Kind::None:
                break;
            case Kind::Extra:
                queued_.append(f.extra, static_cast<char>(KalmoSim::kStrayByte));
                break;
            case Kind::Short: {
                // Each missing byte costs one full read attempt: a 14-byte reply cut at 12 adds
                // two timeouts.
                const double missing = kTimeout * static_cast<double>(length - f.limit);
                wait(missing, missing);
                return {false, f.limit};
            }
            case Kind::QuickGap:
                wait(0, f.gapMs / 1000.0);
                break;
            case Kind::SlowGap:
                // One attempt times out; the rest arrive in time but for the last byte, left
                // waiting.
                wait(kTimeout, f.gapMs / 1000.0);
                // With 4 bytes and gapIndex 1, the first attempt takes byte 0, the second expires,
                // the third and fourth take bytes 1 and 2, and byte 3 stays on the line. Its value
                // is kept because getAutoCPS, which does not drain first, may read it as part of a
                // record.
                queued_ += last;
                return {false, length - 1};
        }
        return {true, length};
    }

    // A command sent with no drain before it and nothing read after it; true when answered.
    bool send(const std::string& frame) {
        const bool answered = transmit(frame);
        // Strips the leading "<" and the closing ">>": the 13 characters of "<HEARTBEAT1>>" give
        // the 10 of "HEARTBEAT1".
        const std::string name = frame.substr(1, frame.size() - 3);
        // POWEROFF has no entry in kReplyLength or in the planned faults, so this test keeps at()
        // from throwing. The commands that do pass have empty replies, for which Extra is the only
        // possible fault.
        if (answered && kReplyLength.count(name)) {
            const LineFault& f = plan_.faults.at(name);
            if (f.kind == Kind::Extra)
                queued_.append(f.extra, static_cast<char>(KalmoSim::kStrayByte));
        }
        return answered;
    }

    // The drain: true when all ten reads took a byte (eClear_USB).
    bool drain() {
        if (dead_)
            return false;
        // Ten or more waiting bytes satisfy all ten reads without any of them timing out, so no
        // time is added. With six waiting, six reads take a byte and the seventh expires, which
        // costs one timeout and leaves the line empty.
        if (queued_.size() >= 10) {
            queued_.erase(0, 10);
            return true;
        }
        queued_.clear();
        wait(kTimeout, kTimeout);
        return false;
    }

    // The heartbeat: records arrive unasked once it is on.
    void recordsArrive(std::size_t records) {
        // Nothing is queued if the line is gone, if the switch-on command was never answered, or
        // if the plan drops the records.
        if (dead_ || !heartbeatOn_ || plan_.dropRecords)
            return;
        for (std::size_t n = 0; n < records; ++n) {
            const std::vector<std::uint8_t> r = KalmoSim::heartbeatRecord(static_cast<long>(n));
            queued_.append(r.begin(), r.end());
        }
    }
    void heartbeat(bool on) { heartbeatOn_ = on; }

    // getAutoCPS: two attempts at the waiting bytes; the record when both came.
    Reply readRecord(std::string& record) {
        if (dead_)
            return {false, 0};
        // Takes the two oldest bytes whatever they are, so strays or a late reply byte ahead of
        // the record are decoded in its place. Anything beyond two stays for the drain in
        // turnOffCPS.
        if (queued_.size() >= 2) {
            record = queued_.substr(0, 2);
            queued_.erase(0, 2);
            return {true, 2};
        }
        // One waiting byte leaves one attempt to expire, and none leaves two. What did arrive is
        // consumed all the same, so the queue is empty afterwards.
        const double missing = kTimeout * static_cast<double>(2 - queued_.size());
        wait(missing, missing);
        const std::size_t got = queued_.size();
        queued_.clear();
        return {false, got};
    }

    double lo() const { return lo_; }
    double hi() const { return hi_; }
    const std::vector<std::string>& received() const { return received_; }

private:
    // True when the instrument answers this command.
    bool transmit(const std::string& frame) {
        const long index = sent_++;
        if (dead_)
            return false;
        // Recorded before the hang-up test: the command that ends the line still reaches the
        // instrument, which then does not answer. Later commands are not recorded at all.
        received_.push_back(frame);
        if (index == plan_.hangAt) {
            dead_ = true;
            queued_.clear();  // a hang-up discards what waited
            return false;
        }
        return true;
    }
    // The totals only grow over the session. A caller notes lo() and hi() before feeding a call to
    // the model, and timed() takes the difference.
    void wait(double lo, double hi) {
        lo_ += lo;
        hi_ += hi;
    }

    const Plan& plan_;
    // Holds the actual bytes and not just a count, because readRecord hands out their values.
    std::string queued_;
    std::vector<std::string> received_;
    long sent_ = 0;
    bool dead_ = false;
    bool heartbeatOn_ = false;
    double lo_ = 0;
    double hi_ = 0;
};

// Plays one plan on two sides. Each operation first goes through model_, which fixes the expected
// result, time and frames, and then through driver_ on the simulated line. Feeding them in
// different orders would put the hang-up index and the leftover bytes out of step.
class RandomCase {
public:
    RandomCase(int shard, int index)
        : rng_(kSeed + static_cast<std::uint32_t>(shard * 1000 + index)),
          plan_(randomPlan(rng_)),
          model_(plan_),
          driver_(true, {0, kLoadDrains}) {}

    void run() {
        SCOPED_TRACE(describe(plan_));
        KalmoSim::InstrumentFaults refusing;
        refusing.refuseCfgWriteFrom = plan_.refuseFrom;
        host_ = std::make_unique<KalmoSim::PtyHost>(plan_.state, simFaults(plan_), refusing);
        ASSERT_TRUE(host_->start()) << host_->error();
        // Comes before the shuffled operations, because all of them need the port that it opens.
        open();
        for (Op op : plan_.order) {
            // A call cut short hung the line up: what follows would only repeat its failure.
            if (cutShort_)
                return;
            switch (op) {
                case kVersion:
                    version();
                    break;
                case kConfig:
                    configuration();
                    break;
                case kSerial:
                    serial();
                    break;
                case kCpm:
                    counts("GETCPM", plan_.state.cpmRecord, eGet_CPM, &KalmoTesk::getCPM);
                    break;
                case kCps:
                    counts("GETCPS", plan_.state.cpsRecords.at(0), eGet_CPS, &KalmoTesk::getCPS);
                    break;
                case kVolt:
                    voltage();
                    break;
                case kHistory:
                    history();
                    break;
                case kHeartbeat:
                    heartbeat();
                    break;
                case kErase:
                    erase();
                    break;
                case kLoad:
                    load();
                    break;
                case kUpdate:
                    update();
                    break;
                case kDate:
                    clock("SETDATE", plan_.date, {"MM", "DD", "YY"}, 0);
                    break;
                case kTime:
                    clock("SETTIME", plan_.time, {"HH", "MM", "SS"}, 3);
                    break;
                case kKey:
                    key();
                    break;
                // Never appears in the order; the case only completes the switch over the enum.
                case kOpCount:
                    break;
            }
        }
        // Kept out of the shuffle and run last, since the instrument answers nothing once it is
        // off.
        powerOff();
        if (cutShort_)
            return;
        // turnOffPower reads nothing back, so its frame may still be on the way when the call
        // returns; the wait gives it up to 3 seconds. Comparing whole lists catches missing,
        // extra, altered and reordered commands alike.
        EXPECT_EQ(host_->waitForFrames(model_.received().size(), std::chrono::milliseconds(3000)),
                  model_.received());
        driver_.closeUSB();
    }

private:
    // Runs op and checks its time against what the model added for it.
    // The model has taken the call's exchanges already, so its bound is known before the call.
    void timed(const char* what, const std::function<void()>& op, double lo0, double hi0) {
        const double lo = model_.lo() - lo0;
        const double hi = model_.hi() - hi0;
        const auto start = Clock::now();
        {
            // If the call hangs, the watchdog drops the line so that blocked reads end. It allows
            // twice kSlack against once in the check below, so a call that is only a little late
            // fails that check without losing the line. expired() has to be read inside this
            // block, while the watchdog exists.
            const TestSupport::Watchdog watchdog(
                hi * kTimeoutOvershoot + 2 * kSlack, [this] { host_->hangUp(); }, what);
            op();
            cutShort_ = watchdog.expired();
        }
        const double took = secondsSince(start);
        // Allows 5 percent and 50 ms for timer error: two seconds of predicted timeouts must take
        // at least 1.85 s. A call that gives up early, or skips a drain, falls below this.
        EXPECT_GE(took, lo * 0.95 - 0.05) << what << ": fewer read timeouts than the line set";
        EXPECT_LE(took, hi * kTimeoutOvershoot + kSlack) << what << ": longer than its bound";
    }

    std::uint32_t imageAddress() const {
        return static_cast<std::uint32_t>(image_[38] << 16 | image_[39] << 8 | image_[40]);
    }
    // The getters expose only byte 32 and bytes 38 to 40 of the driver's image. The other bytes
    // are covered when a load sends them, because the predicted WCFG frames are built from image_.
    void expectImage(const char* what) {
        EXPECT_EQ(static_cast<int>(driver_.getSaveDataType()), image_[32]) << what;
        EXPECT_EQ(driver_.getDataSaveAddress(), imageAddress()) << what;
    }
    // Asks the running instrument and not the plan, since erasing and committing during the
    // session can change what it holds.
    std::array<std::uint8_t, 256> instrumentConfig() {
        std::array<std::uint8_t, 256> config{};
        host_->withState([&](KalmoSim::InstrumentState& s) { config = s.config; });
        return config;
    }
    // A short reply replaces only the front of the image. If 253 of 256 bytes came, bytes 253 to
    // 255 keep their earlier values, and a later load writes those old values out.
    void configurationArrives(const std::array<std::uint8_t, 256>& config, std::size_t arrived) {
        std::copy(config.begin(), config.begin() + static_cast<long>(arrived), image_.begin());
    }

    void open() {
        const double lo = model_.lo(), hi = model_.hi();
        const auto config = plan_.state.config;
        tesk_error_t expected = eGet_Version;
        const LineModel::Reply v =
            model_.exchange("GETVER", "<GETVER>>", 14, plan_.state.version.back());
        // Without a whole version reply openUSB does not ask for the configuration, so no GETCFG
        // is fed to the model and the image stays at zero.
        if (v.complete) {
            const LineModel::Reply c =
                model_.exchange("GETCFG", "<GETCFG>>", 256, static_cast<char>(config.back()));
            configurationArrives(config, c.arrived);
            // A failed configuration read takes precedence over the firmware verdict, so old
            // firmware is reported only after both replies came whole.
            expected = !c.complete           ? eGet_Cfg_Data
                       : plan_.olderFirmware ? eOlder_Firmware
                                             : eNo_Problem;
        }
        timed(
            "openUSB", [&] { driver_.openUSB(host_->path()); }, lo, hi);
        EXPECT_EQ(driver_.getErrorCode(), expected) << "openUSB";
        expectImage("openUSB");
    }

    void version() {
        const double lo = model_.lo(), hi = model_.hi();
        const LineModel::Reply r =
            model_.exchange("GETVER", "<GETVER>>", 14, plan_.state.version.back());
        std::string text;
        timed(
            "getVersion", [&] { text = driver_.getVersion(); }, lo, hi);
        EXPECT_EQ(text, r.complete ? plan_.state.version : "invalidinvalid");
        EXPECT_EQ(driver_.getErrorCode(), r.complete ? eNo_Problem : eGet_Version);
    }

    void configuration() {
        const double lo = model_.lo(), hi = model_.hi();
        // Fetched before the model sees the exchange, because the model needs the last byte in
        // case a slow reply leaves it waiting.
        const auto config = instrumentConfig();
        const LineModel::Reply r =
            model_.exchange("GETCFG", "<GETCFG>>", 256, static_cast<char>(config.back()));
        configurationArrives(config, r.arrived);
        timed(
            "getConfigurationData", [&] { driver_.getConfigurationData(); }, lo, hi);
        EXPECT_EQ(driver_.getErrorCode(), r.complete ? eNo_Problem : eGet_Cfg_Data);
        expectImage("getConfigurationData");
    }

    void serial() {
        const double lo = model_.lo(), hi = model_.hi();
        const LineModel::Reply r = model_.exchange("GETSERIAL", "<GETSERIAL>>", 7,
                                                   static_cast<char>(plan_.state.serial.back()));
        std::string text;
        timed(
            "getSerialNumber", [&] { text = driver_.getSerialNumber(); }, lo, hi);
        EXPECT_EQ(text, r.complete ? RobustTest::hexOf(plan_.state.serial) : "");
        EXPECT_EQ(driver_.getErrorCode(), r.complete ? eNo_Problem : eGet_Serial_Number);
    }

    void counts(const std::string& name, const std::vector<std::uint8_t>& record,
                tesk_error_t failure, std::uint16_t (KalmoTesk::*read)()) {
        const double lo = model_.lo(), hi = model_.hi();
        const LineModel::Reply r =
            model_.exchange(name, "<" + name + ">>", 2, static_cast<char>(record.at(1)));
        // Starts at a value that a failed read must replace: the driver has to return 0 on
        // failure, so a result it never assigned would show.
        std::uint16_t count = 0xFFFF;
        timed(
            name.c_str(), [&] { count = (driver_.*read)(); }, lo, hi);
        EXPECT_EQ(count, r.complete ? countOf(record.at(0), record.at(1)) : 0) << name;
        EXPECT_EQ(driver_.getErrorCode(), r.complete ? eNo_Problem : failure) << name;
    }

    void voltage() {
        const double lo = model_.lo(), hi = model_.hi();
        const LineModel::Reply r =
            model_.exchange("GETVOLT", "<GETVOLT>>", 1, static_cast<char>(plan_.state.voltage));
        float volts = 99.0f;
        timed(
            "getBatteryVoltage", [&] { volts = driver_.getBatteryVoltage(); }, lo, hi);
        // The byte is a signed number of tenths: 0xD6 is -42 as a signed byte, which gives -4.2.
        // The starting 99.0 lies outside the possible -12.8 to 12.7.
        const float sent = static_cast<std::int8_t>(plan_.state.voltage) / 10.0f;
        EXPECT_FLOAT_EQ(volts, r.complete ? sent : 0.0f);
        EXPECT_EQ(driver_.getErrorCode(), r.complete ? eNo_Problem : eGet_Battery_Voltage);
    }

    void history() {
        const double lo = model_.lo(), hi = model_.hi();
        const std::uint32_t a = plan_.historyAddress, n = plan_.historyLength;
        // With a length of 0 there is no last byte, and a + n - 1 would point before the block, or
        // wrap around at address 0.
        const char last = n > 0 ? static_cast<char>(plan_.state.history[a + n - 1]) : 0;
        const int ai = static_cast<int>(a), ni = static_cast<int>(n);
        // The address goes out as three bytes and the length as two, high byte first. The shifts
        // are not masked: address 0x1234 passes 0, 0x12 and 0x1234.
        const LineModel::Reply r =
            model_.exchange("SPIR", frameOf("SPIR", {ai >> 16, ai >> 8, ai, ni >> 8, ni}), n, last);
        const unsigned char* data = nullptr;
        timed(
            "getHistoryData", [&] { data = driver_.getHistoryData(a, n); }, lo, hi);
        EXPECT_EQ(driver_.getErrorCode(), r.complete ? eNo_Problem : eGet_History_Data);
        // On failure this leaves history() only, before the pointer is used; run() still goes on
        // with the next operation.
        ASSERT_NE(data, nullptr);
        for (std::size_t i = 0; i < r.arrived; ++i)
            EXPECT_EQ(data[i], plan_.state.history[a + i]) << "history byte " << i;
        // The rest of the buffer must be zero up to its full size, so bytes from an earlier,
        // longer read cannot pass for new data.
        std::size_t nonZero = 0;
        for (std::size_t i = r.arrived; i < kHistory_Data_Maxsize; ++i)
            nonZero += data[i] != 0;
        EXPECT_EQ(nonZero, 0u) << "history past the " << r.arrived << " bytes that arrived";
    }

    void heartbeat() {
        double lo = model_.lo(), hi = model_.hi();
        // The model's heartbeat starts only if the command was answered; on a dead line no records
        // are predicted, although turnOnCPS itself still reports no problem.
        if (model_.send("<HEARTBEAT1>>"))
            model_.heartbeat(true);
        timed(
            "turnOnCPS", [&] { driver_.turnOnCPS(); }, lo, hi);
        EXPECT_EQ(driver_.getErrorCode(), eNo_Problem) << "turnOnCPS";
        std::this_thread::sleep_for(kHeartbeatWait);
        // The sleep above outlasts the half second to record 0, so the model queues exactly one
        // record. It goes behind whatever the line already held, as turning the heartbeat on
        // drains nothing.
        model_.recordsArrive(1);

        lo = model_.lo(), hi = model_.hi();
        std::string record;
        const LineModel::Reply r = model_.readRecord(record);
        std::uint16_t count = 0xFFFF;
        timed(
            "getAutoCPS", [&] { count = driver_.getAutoCPS(); }, lo, hi);
        const std::uint16_t sent = r.complete ? countOf(static_cast<std::uint8_t>(record[0]),
                                                        static_cast<std::uint8_t>(record[1]))
                                              : 0;
        EXPECT_EQ(count, sent) << "getAutoCPS";
        EXPECT_EQ(driver_.getErrorCode(), r.complete ? eNo_Problem : eGet_Auto_CPS);

        lo = model_.lo(), hi = model_.hi();
        model_.send("<HEARTBEAT0>>");
        model_.heartbeat(false);
        // Here the drain follows the command, the reverse of exchange(). Say 6 strays were
        // waiting, HEARTBEAT1 added 3 and the record 2: getAutoCPS takes 2, HEARTBEAT0 adds 3, and
        // 12 remain. All ten reads then succeed, eClear_USB is expected, and 2 bytes are left for
        // the next drain.
        const bool noisy = model_.drain();
        timed(
            "turnOffCPS", [&] { driver_.turnOffCPS(); }, lo, hi);
        EXPECT_EQ(driver_.getErrorCode(), noisy ? eClear_USB : eNo_Problem) << "turnOffCPS";
    }

    void erase() {
        const double lo = model_.lo(), hi = model_.hi();
        const LineModel::Reply r = model_.exchange("ECFG", "<ECFG>>", 1, kAck);
        timed(
            "eraseConfigurationData", [&] { driver_.eraseConfigurationData(); }, lo, hi);
        EXPECT_EQ(driver_.getErrorCode(), r.complete ? eNo_Problem : eErase_Cfg_Data);
    }

    // The writes of one load as the model sees them; true when every one was acknowledged.
    bool loadThroughModel() {
        // Stops at the first write without an acknowledgement, as the driver must. If writes are
        // refused from address 3 and nothing else goes wrong, the frames for 0 to 3 are sent and
        // four timeouts pass: three drains and one missing reply.
        for (int a = 0; a < 256; ++a) {
            const LineModel::Reply r =
                model_.exchange("WCFG", frameOf("WCFG", {a, image_[static_cast<std::size_t>(a)]}),
                                1, kAck, static_cast<std::uint32_t>(a) < kLoadDrains);
            if (!r.complete)
                return false;
        }
        return true;
    }

    void load() {
        const double lo = model_.lo(), hi = model_.hi();
        const bool acknowledged = loadThroughModel();
        timed(
            "loadConfigurationData", [&] { driver_.loadConfigurationData(); }, lo, hi);
        EXPECT_EQ(driver_.getErrorCode(), acknowledged ? eNo_Problem : eWrite_Cfg_Data);
    }

    void update() {
        // The setters change the driver's image without any traffic, so image_ is changed by hand
        // here and the model is not involved. This has to come before loadThroughModel, which
        // builds its frames from image_.
        if (plan_.saveType >= 0) {
            driver_.setSaveDataType(static_cast<saveDataType_t>(plan_.saveType));
            image_[32] = static_cast<std::uint8_t>(plan_.saveType);
        }
        // Bytes 38 to 40 hold the address with the high byte first, so 00 00 10 is address 16.
        if (plan_.resetAddress) {
            driver_.resetDataSaveAddress();
            image_[38] = 0x00;
            image_[39] = 0x00;
            image_[40] = 0x10;
        }
        expectImage("setters");
        const double lo = model_.lo(), hi = model_.hi();
        const LineModel::Reply erased = model_.exchange("ECFG", "<ECFG>>", 1, kAck);
        // A failed erase does not stop the sequence: the load is still attempted, and its first
        // drain removes a late erase acknowledgement. The erase error outranks any later one, so
        // eWrite_Cfg_Data is expected only if the erase succeeded.
        tesk_error_t expected = erased.complete ? eWrite_Cfg_Data : eErase_Cfg_Data;
        if (loadThroughModel()) {
            // The commit is sent only after all 256 writes were acknowledged; a load that broke
            // off leaves no CFGUPDATE in the expected frames.
            const LineModel::Reply committed =
                model_.exchange("CFGUPDATE", "<CFGUPDATE>>", 1, kAck);
            expected = !erased.complete      ? eErase_Cfg_Data
                       : !committed.complete ? eUpdate_Cfg_Data
                                             : eNo_Problem;
        }
        timed(
            "updateConfigurationData", [&] { driver_.updateConfigurationData(); }, lo, hi);
        EXPECT_EQ(driver_.getErrorCode(), expected) << "updateConfigurationData";
    }

    // Serves both setDate and setTime. The instrument's clock has six slots, the date in 0 to 2
    // and the time in 3 to 5, and firstSlot picks the half to compare.
    void clock(const std::string& prefix, const std::string& text,
               const std::vector<std::string>& fields, std::size_t firstSlot) {
        static const std::map<std::string, tesk_error_t> failures = {
            {"SETDATEMM", eSet_Month}, {"SETDATEDD", eSet_Day},    {"SETDATEYY", eSet_Year},
            {"SETTIMEHH", eSet_Hour},  {"SETTIMEMM", eSet_Minute}, {"SETTIMESS", eSet_Second}};
        const double lo = model_.lo(), hi = model_.hi();
        tesk_error_t expected = eNo_Problem;
        std::vector<int> values;
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string name = prefix + fields[i];
            // Reads two decimal digits per field, so "171730" gives 17, 17 and 30. stoi works in
            // base 10 by default, so "08" is 8 and not a bad octal number.
            const int value = std::stoi(text.substr(2 * i, 2));
            values.push_back(value);
            const LineModel::Reply r = model_.exchange(name, frameOf(name, {value}), 1, kAck);
            // All three fields are sent even after one fails, and the first failure alone sets the
            // code. If day and year both go unanswered, eSet_Day is expected.
            if (!r.complete && expected == eNo_Problem)
                expected = failures.at(name);
        }
        timed(
            prefix.c_str(),
            [&] {
                if (prefix == "SETDATE") {
                    driver_.setDate(text);
                } else {
                    driver_.setTime(text);
                }
            },
            lo, hi);
        EXPECT_EQ(driver_.getErrorCode(), expected) << prefix << " " << text;
        // Compared only when every field was acknowledged: a missing acknowledgement does not tell
        // whether the instrument stored the value.
        if (expected == eNo_Problem) {
            std::array<std::uint8_t, 6> clock{};
            host_->withState([&](KalmoSim::InstrumentState& s) { clock = s.clock; });
            EXPECT_EQ(std::vector<int>(clock.begin() + static_cast<long>(firstSlot),
                                       clock.begin() + static_cast<long>(firstSlot) + 3),
                      values);
        }
    }

    void key() {
        const double lo = model_.lo(), hi = model_.hi();
        // The length 0 means no reply is read, so the final-byte argument is unused. Strays after
        // the key stay queued for the next exchange, and the result is eNo_Problem even on a dead
        // line.
        model_.exchange("KEY", frameOf("KEY", {plan_.key}), 0, 0);
        timed(
            "sendKey", [&] { driver_.sendKey(static_cast<softkey_t>(plan_.key)); }, lo, hi);
        EXPECT_EQ(driver_.getErrorCode(), eNo_Problem) << "sendKey";
    }

    void powerOff() {
        const double lo = model_.lo(), hi = model_.hi();
        // No drain and no read, so the model adds no time and the call has only kSlack to finish.
        model_.send("<POWEROFF>>");
        timed(
            "turnOffPower", [&] { driver_.turnOffPower(); }, lo, hi);
        EXPECT_EQ(driver_.getErrorCode(), eNo_Problem) << "turnOffPower";
    }

    // Members are initialised in this order, not in that of the constructor's list: the plan needs
    // the generator, and the model binds to the plan. Moving them would use one before it exists.
    Rng rng_;
    Plan plan_;
    LineModel model_;
    std::unique_ptr<KalmoSim::PtyHost> host_;
    LineDriver driver_;
    bool cutShort_ = false;                  // a watchdog ended a call that outlived its bound
    std::array<std::uint8_t, 256> image_{};  // what the driver's configuration image must hold
};

// Every case is a ctest case of its own, so they run side by side; a case keeps the seed it had
// as case `index` of shard `shard`.
struct SeedCase : TestSupport::Named {
    int shard;
    int index;
};

std::vector<SeedCase> seedCases() {
    // A deque does not move its elements on push_back, so the stored c_str() pointers stay valid;
    // a vector could relocate the strings as it grows. Being static, it also outlives this call,
    // as the test parameters need.
    static std::deque<std::string> names;  // the cases' names point here
    std::vector<SeedCase> out;
    for (int shard = 0; shard < kShards; ++shard) {
        for (int index = 0; index < kCasesPerShard; ++index) {
            names.push_back("Shard" + std::to_string(shard) + "Case" + std::to_string(index));
            out.push_back({{names.back().c_str()}, shard, index});
        }
    }
    return out;
}

class RandomLine : public ::testing::TestWithParam<SeedCase> {};

TEST_P(RandomLine, EveryCallEndsInBoundAndReportsExactlyWhatArrived) {
    RandomCase(GetParam().shard, GetParam().index).run();
}

INSTANTIATE_TEST_SUITE_P(RobustFixedSeed, RandomLine, ::testing::ValuesIn(seedCases()),
                         TestSupport::RowName());

}  // namespace
