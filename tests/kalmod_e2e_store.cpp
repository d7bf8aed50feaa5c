// kalmod's store on a real disk under the real kalmod, the simulator sending a record every
// 100 ms: a file system that fills up, a store the file system will no longer let it write and a
// write lock another program holds for 8 s. kalmod goes on, its status and /metrics say so, and
// once the store takes rows again every record is in it, in order, none lost and none made up.
// A store damaged before the start ends kalmod with status 1 and the remedy; a store of an
// earlier kalmod is made to give back the pages a prune frees.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>

#include "kalmo_runs.h"
#include "store.h"

namespace {

using namespace KalmoRuns;

constexpr int kPeriod_Ms = 100;
// The simulator's heartbeat, over and over.
const int kCounts[] = {2, 1, 0, 3, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};

std::string curl(const std::string& url) {
    Program p({"/usr/bin/curl", "-sS", "--max-time", "5", url}, 10s);
    return p.finish().out;
}

// The value of a /metrics sample `name{...} VALUE`; -1 when it is not there.
double sample(const std::string& metrics, const std::string& name) {
    std::smatch m;
    return std::regex_search(metrics, m, std::regex("\n" + name + "\\{[^}]*\\} ([0-9.e+]+)"))
               ? std::stod(m[1])
               : -1;
}

// kalmod on the simulator's line, started through `prefix` (a command that runs the rest).
class KalmodRun {
public:
    KalmodRun(const std::string& device, const std::string& data,
              const std::vector<std::string>& prefix = {},
              const std::vector<std::string>& extra = {"--period", std::to_string(kPeriod_Ms)})
        : run(command(prefix, kalmodCommand(device, data, extra)), 60s) {}

    // The URL, once it serves (bounded); "" when it does not.
    std::string serving() {
        if (!run.waitForOutput("/\n", 10000ms)) {
            return "";
        }
        std::smatch m;
        const std::string out = run.outputSoFar();
        base = std::regex_search(out, m, std::regex("at (http://127\\.0\\.0\\.1:\\d+/)\n"))
                   ? m.str(1)
                   : "";
        return base;
    }
    // `check` on the status JSON as python prints it, once it says True (bounded).
    bool says(const std::string& check, std::chrono::milliseconds within) {
        const Clock::time_point until = Clock::now() + within;
        while (Clock::now() < until) {
            if (status(check) == "True\n") {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::string status(const std::string& expression) {
        return python("import json,sys; s=json.load(sys.stdin); print(" + expression + ")",
                      curl(base + "api/v1/status"));
    }
    std::string metrics() { return curl(base + "metrics"); }
    pid_t id() const { return run.id(); }
    std::string output() const { return run.outputSoFar(); }
    Outcome stop() {
        run.signal(SIGTERM);
        return run.finish();
    }

private:
    static std::vector<std::string> command(std::vector<std::string> prefix,
                                            const std::vector<std::string>& rest) {
        prefix.insert(prefix.end(), rest.begin(), rest.end());
        return prefix;
    }
    Program run;
    std::string base;
};

// One read-only look at the store: what its rows say about the recording.
struct Kept {
    std::vector<Kalmod::Record> records;  // in time order
    std::int64_t recordsTotal = -1;
    std::int64_t disconnects = -1;
    std::int64_t autoVacuum = -1;
    std::int64_t freePages = -1;
};

// python3's sqlite3 reads the store, run through `via` (nsenter into kalmod's namespaces, where
// its tmpfs is: SQLite resolves /proc/PID/root to this side's root).
const char* const kLook = R"(
import sqlite3, sys
db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True, timeout=5,
                     isolation_level=None)
# One read transaction: the rows and the counters as of one commit, while kalmod goes on.
db.execute('BEGIN')
for i, t, c in db.execute('SELECT id, time_ms, cps FROM records ORDER BY time_ms, id'):
    print('r', i, t, -1 if c is None else c)
# The counters as they stood at the row mark_id, and each record after it counted once more.
c = dict(db.execute('SELECT name, value FROM counters'))
m = c.get('mark_id', 0)
print('n', c['records_total'] +
      db.execute('SELECT count(*) FROM records WHERE id > ? AND cps IS NOT NULL', (m,)).fetchone()[0],
      db.execute("SELECT count(*) FROM events WHERE kind = 'disconnected'").fetchone()[0],
      db.execute('PRAGMA auto_vacuum').fetchone()[0],
      db.execute('PRAGMA freelist_count').fetchone()[0])
)";

Kept look(const std::string& file, std::vector<std::string> via = {}) {
    via.insert(via.end(), {KALMO_PYTHON3, "-c", kLook, file});
    Program p(via, 30s);
    const Outcome o = p.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    Kept k;
    std::istringstream lines(o.out);
    std::string kind;
    while (lines >> kind) {
        if (kind == "r") {
            Kalmod::Record r;
            std::int64_t cps = 0;
            lines >> r.id >> r.timeMs >> cps;
            if (cps >= 0) {
                r.cps = cps;
            } else {
                r.gap = Kalmod::Gap::Missed;  // any gap: the checks want none
            }
            k.records.push_back(r);
        } else {
            lines >> k.recordsTotal >> k.disconnects >> k.autoVacuum >> k.freePages;
        }
    }
    return k;
}

// Every record the simulator sent while kalmod was connected is there once, in order: its
// counts follow the heartbeat's cycle with none skipped or added, each a period after the last,
// ids growing with time, and the counter agrees.
void expectWholeRecording(const Kept& k, std::size_t atLeast) {
    ASSERT_GE(k.records.size(), atLeast);
    EXPECT_EQ(k.recordsTotal, static_cast<std::int64_t>(k.records.size()));
    EXPECT_EQ(k.disconnects, 0);
    std::size_t phase = 0;
    while (phase < 15 && !(k.records[0].cps == kCounts[phase] && k.records[1].cps &&
                           *k.records[1].cps == kCounts[(phase + 1) % 15])) {
        ++phase;
    }
    int wrong = 0;
    for (std::size_t i = 0; i < k.records.size() && wrong < 5; ++i) {
        const Kalmod::Record& r = k.records[i];
        const bool counted = r.cps && *r.cps == kCounts[(phase + i) % 15];
        bool onTime = true;
        if (i > 0) {
            const std::int64_t step = r.timeMs - k.records[i - 1].timeMs;
            onTime =
                step >= kPeriod_Ms / 2 && step <= kPeriod_Ms * 3 / 2 && r.id > k.records[i - 1].id;
        }
        if (!counted || !onTime) {
            ++wrong;
            ADD_FAILURE() << "record " << i << " of " << k.records.size() << " (id " << r.id
                          << "): " << (r.cps ? std::to_string(*r.cps) : "a gap") << " where "
                          << kCounts[(phase + i) % 15] << " was due"
                          << (i > 0 ? ", " + std::to_string(r.timeMs - k.records[i - 1].timeMs) +
                                          " ms after the one before, id " +
                                          std::to_string(k.records[i - 1].id) + " before"
                                    : "");
        }
    }
}

// A way the store stops taking rows under a running kalmod, and the way back.
struct Fault : TestSupport::Named {
    // Whether it can be made here; else the reason.
    std::string (*possible)(const std::string& data);
    // What kalmod is started through.
    std::vector<std::string> (*prefix)(const std::string& data);
    // Where the store is seen from here while kalmod runs (pid): its data directory, and what a
    // program that opens it is run through.
    std::string (*seen)(const std::string& data, pid_t kalmod);
    std::vector<std::string> (*reader)(pid_t kalmod);
    std::function<void()> (*inflict)(const std::string& dir);  // returns the mending
    const char* says;                                          // in store_error
    const char* remedy;                                        // in store_error
    std::chrono::milliseconds held;                            // at least, from inflict
};

// A tmpfs over the data directory in kalmod's own mount namespace: as root, or in a user
// namespace where root is not to be had.
std::vector<std::string> tmpfsPrefix(const std::string& data, bool user) {
    return {"/usr/bin/unshare",
            user ? "-rm" : "-m",
            "/bin/sh",
            "-c",
            "mount -t tmpfs -o size=16m kalmod-test \"$0\" || exit 97; exec \"$@\"",
            data};
}

bool tmpfsAsRoot(const std::string& data) {
    std::vector<std::string> argv = tmpfsPrefix(data, false);
    argv.emplace_back("/bin/true");
    Program p(argv, 10s);
    return p.finish().status == 0;
}

std::string tmpfsPossible(const std::string& data) {
    if (tmpfsAsRoot(data)) {
        return "";
    }
    std::vector<std::string> argv = tmpfsPrefix(data, true);
    argv.emplace_back("/bin/true");
    Program p(argv, 10s);
    const Outcome o = p.finish();
    return o.status == 0 ? "" : "no mount namespace with a tmpfs to be had here: " + o.out + o.err;
}

// Fills the file system that holds dir to its last block; removing the filler mends it.
std::function<void()> fill(const std::string& dir) {
    const std::string filler = dir + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << filler << ": " << std::strerror(errno);
    const std::string block(65536, 'f');
    std::size_t written = 0;
    for (int i = 0; fd >= 0 && i < 1024; ++i) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n <= 0) {
            EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // The last page too: a short write leaves a few bytes, which the next byte takes.
    while (fd >= 0 && ::write(fd, "f", 1) == 1) {
    }
    EXPECT_GT(written, 0u);
    ::close(fd);
    return [filler] { EXPECT_EQ(::unlink(filler.c_str()), 0) << std::strerror(errno); };
}

bool setImmutable(const std::string& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// The file system must refuse a write through a descriptor opened before the file was made
// immutable, as ext4 does (tmpfs and overlayfs let it through, or take no such flag).
std::string immutablePossible(const std::string& data) {
    const std::string probe = data + "/probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return probe + ": " + std::strerror(errno);
    }
    std::string why;
    if (!setImmutable(probe, true)) {
        why =
            "the file system of " + data + " takes no immutable flag here: " + std::strerror(errno);
    } else if (::write(fd, "x", 1) == 1) {
        why = "the file system of " + data + " lets an open descriptor write an immutable file";
    }
    setImmutable(probe, false);
    ::close(fd);
    ::unlink(probe.c_str());
    return why;
}

std::function<void()> makeImmutable(const std::string& dir) {
    const std::vector<std::string> files{dir + "/kalmod.sqlite", dir + "/kalmod.sqlite-wal"};
    for (const std::string& f : files) {
        EXPECT_TRUE(setImmutable(f, true)) << f << ": " << std::strerror(errno);
    }
    return [files] {
        for (const std::string& f : files) {
            EXPECT_TRUE(setImmutable(f, false)) << f << ": " << std::strerror(errno);
        }
    };
}

// Another program's transaction, holding the store's write lock until it commits.
std::function<void()> holdWriteLock(const std::string& dir) {
    sqlite3* db = nullptr;
    const std::string file = dir + "/kalmod.sqlite";
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 2000);
    EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    std::shared_ptr<sqlite3> held(db, [](sqlite3* d) {
        sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(d);
    });
    return [held]() mutable { held.reset(); };
}

std::string always(const std::string&) {
    return "";
}
std::vector<std::string> directly(const std::string&) {
    return {};
}
std::string asGiven(const std::string& data, pid_t) {
    return data;
}
std::vector<std::string> nothing(pid_t) {
    return {};
}

class KalmodE2eStoreFault : public ::testing::TestWithParam<Fault> {};

TEST_P(KalmodE2eStoreFault, HoldsEveryRecordUntilTheStoreTakesRowsThenStoresThemInOrder) {
    const Fault& f = GetParam();
    E2e::TempDir data;
    if (const std::string why = f.possible(data.path()); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ServedSim sim({"--heartbeat-period", std::to_string(kPeriod_Ms)});
    KalmodRun k(sim.path(), data.path(), f.prefix(data.path()));
    ASSERT_FALSE(k.serving().empty()) << k.output();
    ASSERT_TRUE(k.says("s['records_total'] >= 10", 8000ms)) << k.output();
    const std::string dir = f.seen(data.path(), k.id());
    const Clock::time_point inflicted = Clock::now();
    std::function<void()> mend = f.inflict(dir);
    struct Mend {
        std::function<void()>& mend;
        ~Mend() {
            if (mend) {
                std::exchange(mend, nullptr)();
            }
        }
    } mendAtLast{mend};

    ASSERT_TRUE(k.says("s['store_ok'] == False and s['store_pending_rows'] >= 5", 10000ms))
        << k.status("s") << k.output();
    const std::string error = k.status("s['store_error']");
    EXPECT_NE(error.find(f.says), std::string::npos) << error;
    EXPECT_NE(error.find(f.remedy), std::string::npos) << error;
    EXPECT_EQ(k.status("s['connected'], s['store_errors_total'] >= 1"), "True True\n");
    const std::string metrics = k.metrics();
    EXPECT_GE(sample(metrics, "kalmotesk_store_errors_total"), 1) << metrics;
    EXPECT_GE(sample(metrics, "kalmotesk_store_pending_rows"), 5) << metrics;
    EXPECT_EQ(sample(metrics, "kalmotesk_store_lost_rows_total"), 0) << metrics;

    std::this_thread::sleep_until(inflicted + f.held);
    std::exchange(mend, nullptr)();
    ASSERT_TRUE(k.says("s['store_ok'] and s['store_pending_rows'] == 0", 8000ms))
        << k.status("s") << k.output();
    const std::string before = k.status("s['records_total']");
    ASSERT_TRUE(k.says("s['records_total'] >= " + std::to_string(std::stol(before) + 5), 5000ms));
    EXPECT_EQ(k.status("s['store_lost_rows'], s['connected']"), "0 True\n");
    const auto held =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - inflicted);
    // Read while kalmod runs: its tmpfs goes with it.
    const Kept kept = look(data.file("kalmod.sqlite"), f.reader(k.id()));
    const Outcome o = k.stop();
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find("the store takes no rows"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("takes rows again"), std::string::npos) << o.out;
    expectWholeRecording(kept, 10 + static_cast<std::size_t>(held.count() / kPeriod_Ms) * 3 / 4);
}

INSTANTIATE_TEST_SUITE_P(RealDisk, KalmodE2eStoreFault,
                         ::testing::Values(Fault{{"AFullTmpfs"},
                                                 tmpfsPossible,
                                                 [](const std::string& data) {
                                                     return tmpfsPrefix(data, !tmpfsAsRoot(data));
                                                 },
                                                 [](const std::string& data, pid_t kalmod) {
                                                     return "/proc/" + std::to_string(kalmod) +
                                                            "/root" + data;
                                                 },
                                                 [](pid_t kalmod) {
                                                     return std::vector<std::string>{
                                                         "/usr/bin/nsenter", "-a", "-t",
                                                         std::to_string(kalmod)};
                                                 },
                                                 fill,
                                                 "database or disk is full",
                                                 "free space on the file system",
                                                 3000ms},
                                           Fault{{"AStoreMadeImmutable"},
                                                 immutablePossible,
                                                 directly,
                                                 asGiven,
                                                 nothing,
                                                 makeImmutable,
                                                 "disk I/O error",
                                                 "no longer lets kalmod write",
                                                 3000ms},
                                           Fault{{"AWriteLockHeldFor8s"},
                                                 always,
                                                 directly,
                                                 asGiven,
                                                 nothing,
                                                 holdWriteLock,
                                                 "database is locked",
                                                 "another program holds a write lock",
                                                 8000ms}),
                         TestSupport::RowName());

// Stores damaged before kalmod starts.
struct Damage : TestSupport::Named {
    void (*spoil)(const std::string& file);
    const char* says;
};

void overwriteTwoPages(const std::string& file) {
    std::string pages = E2e::readFile(file);
    ASSERT_GT(pages.size(), 100000u);
    const std::size_t middle = pages.size() / 2 / 4096 * 4096;
    pages.replace(middle, 2 * 4096, std::string(2 * 4096, '\x5a'));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << pages;
}

void dropRecords(const std::string& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE records", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

class KalmodE2eStoreDamaged : public ::testing::TestWithParam<Damage> {};

TEST_P(KalmodE2eStoreDamaged, EndsWithStatus1TheFileAndTheRemedy) {
    E2e::TempDir data;
    const std::string file = data.file("kalmod.sqlite");
    {
        std::string error;
        auto store = Kalmod::Store::open(data.path(), error);
        ASSERT_NE(store, nullptr) << error;
        std::vector<Kalmod::Record> many(20000);
        for (std::size_t i = 0; i < many.size(); ++i) {
            many[i].timeMs = 1797760800000 + static_cast<std::int64_t>(i) * 1000;
            many[i].cps = static_cast<std::int64_t>(i % 7);
        }
        store->appendRecords(many);
    }
    GetParam().spoil(file);
    ServedSim sim;
    Program k(kalmodCommand(sim.path(), data.path()), 20s);
    const Outcome o = k.finish();
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.out.find(file + " is damaged"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(GetParam().says), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("sqlite3 " + file + " \".recover\" | sqlite3 NEW"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("move"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("serving"), std::string::npos) << o.out;
}

INSTANTIATE_TEST_SUITE_P(
    Start, KalmodE2eStoreDamaged,
    ::testing::Values(Damage{{"TwoPagesOverwritten"}, overwriteTwoPages, "("},
                      Damage{{"ATableDropped"}, dropRecords, "its table records is gone"}),
    TestSupport::RowName());

// A table that another program gave another shape passes the checks at open (the pages are
// sound, the tables there) and fails the first read: the start ends as plainly, not in an abort.
TEST(KalmodE2eStore, ATableOfAnotherShapeEndsTheStartWithTheRemedy) {
    E2e::TempDir data;
    const std::string file = data.file("kalmod.sqlite");
    {
        std::string error;
        ASSERT_NE(Kalmod::Store::open(data.path(), error), nullptr) << error;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE counters; CREATE TABLE counters (name TEXT)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    ServedSim sim;
    Program k(kalmodCommand(sim.path(), data.path()), 20s);
    const Outcome o = k.finish();
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.out.find("kalmod: " + file + ": "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("another program may have changed its tables"), std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("serving"), std::string::npos) << o.out;
}

// A store of a kalmod before auto_vacuum, holding two days of records, half of them older than
// the retention of one day: after the prune it is rewritten once, and gives its pages back.
TEST(KalmodE2eStore, AStoreOfAnEarlierKalmodGivesBackWhatThePruneFreed) {
    E2e::TempDir data;
    const std::string file = data.file("kalmod.sqlite");
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    {
        std::string error;
        auto store = Kalmod::Store::open(data.path(), error);
        ASSERT_NE(store, nullptr) << error;
        std::vector<Kalmod::Record> days(172800 / 2);
        for (std::size_t i = 0; i < days.size(); ++i) {
            days[i].timeMs = now - 172800000 + static_cast<std::int64_t>(i) * 2000;
            days[i].cps = static_cast<std::int64_t>(i % 7);
        }
        store->appendRecords(days);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA auto_vacuum = NONE; VACUUM", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    ASSERT_EQ(look(file).autoVacuum, 0);
    const std::int64_t sizeBefore = static_cast<std::int64_t>(E2e::readFile(file).size());

    ServedSim sim;
    KalmodRun k(sim.path(), data.path(), {}, {"--retention", "1"});
    ASSERT_FALSE(k.serving().empty()) << k.output();
    ASSERT_TRUE(k.says("s['records_total'] >= 1", 8000ms));
    const Clock::time_point until = Clock::now() + 20s;
    while (k.output().find("gives freed pages back now") == std::string::npos &&
           Clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(k.output().find("gives freed pages back now"), std::string::npos) << k.output();
    // The prune's own compacting after the rewrite: nothing free is left in the file.
    const Clock::time_point compacted = Clock::now() + 10s;
    Kept kept = look(file);
    while (kept.freePages != 0 && Clock::now() < compacted) {
        std::this_thread::sleep_for(100ms);
        kept = look(file);
    }
    EXPECT_EQ(kept.autoVacuum, 2);
    EXPECT_EQ(kept.freePages, 0);
    const std::int64_t sizeAfter = static_cast<std::int64_t>(E2e::readFile(file).size());
    EXPECT_LT(sizeAfter, sizeBefore * 3 / 5) << sizeBefore << " bytes before";
    // A day of the records is kept, and the ones kalmod added.
    EXPECT_GE(kept.records.size(), 43000u);
    EXPECT_LE(kept.records.size(), 43300u);
    const Outcome o = k.stop();
    EXPECT_EQ(o.status, 0) << o.out;
}

}  // namespace
