// The store against real SQLite files in a temporary directory: what goes in comes out, ids and
// counters only grow, pruning and buckets, files it must refuse, and a writer killed mid-run.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "readers.h"
#include "store.h"
#include "test_support.h"

namespace {

using Kalmod::Bucket;
using Kalmod::CounterDelta;
using Kalmod::Entry;
using Kalmod::Event;
using Kalmod::EventKind;
using Kalmod::Gap;
using Kalmod::Record;
using Kalmod::Store;
using TestSupport::TempDir;

// 2026-12-20T10:00:00Z, a whole minute.
constexpr std::int64_t kStart_Ms = 1797760800000;

// A failed open is reported with EXPECT, since ASSERT can only return from a function that gives
// back nothing; the caller then holds a null pointer and the failure text carries the store's own
// reason. Called again on the same directory once the first store is gone, it reopens what was
// written there.
std::unique_ptr<Store> openStore(const TempDir& dir) {
    std::string error;
    auto store = Store::open(dir.path(), error);
    EXPECT_NE(store, nullptr) << error;
    return store;
}

// A record of a second that was counted: gap stays unset, because the store takes a record with
// exactly one of cps and gap. The id is left alone too; appendRecord returns the one the store
// gave.
Record counted(std::int64_t timeMs, std::int64_t cps, std::optional<std::int64_t> cpm = {}) {
    Record r;
    r.timeMs = timeMs;
    r.cps = cps;
    r.cpm = cpm;
    return r;
}

// The counterpart of counted(): cps stays unset, not 0, since a zero is a measured second and a
// gap is not.
Record gap(std::int64_t timeMs, Gap why) {
    Record r;
    r.timeMs = timeMs;
    r.gap = why;
    return r;
}

// Version and serial keep their defaults; the tests that look at them set them on the returned
// event.
Event event(std::int64_t timeMs, EventKind kind, std::string detail = "") {
    Event e;
    e.timeMs = timeMs;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
}

// The fields are records, missedRecords, lineErrors and reconnects, in that order, so {1, 1, 0, 0}
// elsewhere is one record that was also missed, and {0, 0, 0, 1} one reconnect.
const CounterDelta kOne_Record{1, 0, 0, 0};

// Sets PRAGMA user_version behind the store's back.
void setUserVersion(const std::string& file, int version) {
    // A plain connection of its own, so the version changes without any check by the store.
    // Callers close their store first.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string sql = "PRAGMA user_version = " + std::to_string(version);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST(KalmodStore, RecordsAndGapsReadBackAsAppended) {
    TempDir dir;
    auto store = openStore(dir);
    // One record for each kind of gap and three counted ones: without a cpm, with a cpm beside a
    // cps of 0, and with a cps of 65535. A zero must come back as a zero and an absent value as
    // absent.
    const std::vector<Record> in = {
        counted(kStart_Ms, 12),
        counted(kStart_Ms + 1000, 0, 700),
        gap(kStart_Ms + 2000, Gap::Missed),
        gap(kStart_Ms + 3000, Gap::Noise),
        gap(kStart_Ms + 4000, Gap::Paused),
        gap(kStart_Ms + 5000, Gap::Disconnected),
        counted(kStart_Ms + 6000, 65535, 123456),
    };
    for (const Record& r : in) {
        store->appendRecord(r, kOne_Record);
    }
    // The end of the range is exclusive, so it has to lie past the newest record, at 6000 ms, for
    // all seven to come back.
    const std::vector<Record> out = store->records(kStart_Ms, kStart_Ms + 7000);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(out[i].timeMs, in[i].timeMs) << i;
        EXPECT_EQ(out[i].cps, in[i].cps) << i;
        EXPECT_EQ(out[i].cpm, in[i].cpm) << i;
        EXPECT_EQ(out[i].gap, in[i].gap) << i;
    }
    // From 1000 to 3000 ms holds the records at 1000 and 2000; the one at 3000 sits on the
    // exclusive end and is left out.
    EXPECT_EQ(store->records(kStart_Ms + 1000, kStart_Ms + 3000).size(), 2u);
    ASSERT_TRUE(store->lastRecord());
    EXPECT_EQ(store->lastRecord()->cps, 65535);
}

TEST(KalmodStore, RecordWithBothOrNeitherCpsAndGapIsRefused) {
    TempDir dir;
    auto store = openStore(dir);
    // Starts as a valid record, so that the added gap is the one reason to refuse it.
    Record both = counted(kStart_Ms, 3);
    both.gap = Gap::Noise;
    EXPECT_THROW(store->appendRecord(both, kOne_Record), Kalmod::StoreError);
    Record neither;
    EXPECT_THROW(store->appendRecord(neither, kOne_Record), Kalmod::StoreError);
    // A refused append must leave no trace: its delta is not added and no id is used up. 0 is also
    // what lastId() gives for a store that has held no row.
    EXPECT_EQ(store->counters().records, 0);
    EXPECT_EQ(store->lastId(), 0);
}

TEST(KalmodStore, IdsIncreaseAcrossRecordsAndEventsAndAfterReopening) {
    TempDir dir;
    // Collects what each append returned, over two openings: indexes 0 to 3 from the first, 4 and
    // 5 from the second. Rows are pruned in between, so the ids cannot be derived from the rows
    // that remain.
    std::vector<std::int64_t> ids;
    {
        auto store = openStore(dir);
        Event connected = event(kStart_Ms, EventKind::Connected);
        connected.version = "KT-2.17";
        connected.serial = "0A1B2C";
        ids.push_back(store->appendEvent(connected, {0, 0, 0, 1}));
        ids.push_back(store->appendRecord(counted(kStart_Ms + 1000, 5), kOne_Record));
        ids.push_back(store->appendEvent(event(kStart_Ms + 1500, EventKind::Config, "cpm")));
        ids.push_back(store->appendRecord(counted(kStart_Ms + 2000, 6), kOne_Record));
    }
    {
        // Even with every row pruned and the host clock stepped back, ids go on from the last.
        auto store = openStore(dir);
        store->prune(kStart_Ms + 10000);
        // Its time is a minute before the first row's, so an id taken from the clock or from the
        // order of times would fall behind ids[3].
        ids.push_back(store->appendRecord(counted(kStart_Ms - 60000, 7), kOne_Record));
        ids.push_back(store->appendEvent(event(kStart_Ms - 59000, EventKind::Clock, "now")));
    }
    for (std::size_t i = 1; i < ids.size(); ++i) {
        EXPECT_LT(ids[i - 1], ids[i]) << i;
    }
    auto store = openStore(dir);
    // since() starts after the id it is given: from ids[3] it yields ids[4] and ids[5] and not
    // ids[3] itself, which is how a caller goes on from the last row it has seen.
    const std::vector<Entry> after = store->since(ids[3], 100);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(Kalmod::idOf(after[0]), ids[4]);
    EXPECT_TRUE(std::holds_alternative<Record>(after[0]));
    ASSERT_TRUE(std::holds_alternative<Event>(after[1]));
    EXPECT_EQ(std::get<Event>(after[1]).detail, "now");
    EXPECT_EQ(store->lastId(), ids.back());
}

TEST(KalmodStore, SinceInterleavesRecordsAndEventsInIdOrderUpToTheLimit) {
    TempDir dir;
    auto store = openStore(dir);
    Event connected = event(kStart_Ms, EventKind::Connected);
    connected.version = "KT-2.17";
    connected.serial = "0A1B2C";
    store->appendEvent(connected);
    store->appendRecord(counted(kStart_Ms + 1000, 1), kOne_Record);
    store->appendRecord(gap(kStart_Ms + 2000, Gap::Missed), {1, 1, 0, 0});
    store->appendEvent(event(kStart_Ms + 2500, EventKind::Disconnected, "hang-up"));
    store->appendRecord(gap(kStart_Ms + 3000, Gap::Disconnected), kOne_Record);

    const std::vector<Entry> all = store->since(0, 100);
    ASSERT_EQ(all.size(), 5u);
    // What kind of row each id from 1 to 5 should be. Records and events draw on one sequence, so
    // the two kinds, read together by id, come back in the order they were appended.
    const bool isRecord[] = {false, true, true, false, true};
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(Kalmod::idOf(all[i]), static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(std::holds_alternative<Record>(all[i]), isRecord[i]) << i;
    }
    const Event& first = std::get<Event>(all[0]);
    EXPECT_EQ(first.version, "KT-2.17");
    EXPECT_EQ(first.serial, "0A1B2C");
    EXPECT_EQ(std::get<Event>(all[3]).detail, "hang-up");
    // The limit counts rows of both kinds together: 2 gives the Connected event and the first
    // record.
    EXPECT_EQ(store->since(0, 2).size(), 2u);
    // 5 is the newest id, and since() excludes the id it is given, so nothing follows.
    EXPECT_TRUE(store->since(5, 10).empty());
    ASSERT_TRUE(store->lastEvent(EventKind::Connected));
    EXPECT_EQ(store->lastEvent(EventKind::Connected)->id, 1);
    EXPECT_FALSE(store->lastEvent(EventKind::Clock));
}

TEST(KalmodStore, CountersSurviveReopeningAndPruning) {
    TempDir dir;
    {
        auto store = openStore(dir);
        // The four deltas add up to 3 records, 1 missed record, 2 + 3 = 5 line errors and 1
        // reconnect, the figures checked at the end. An event can carry a delta just as a record
        // does.
        store->appendEvent(event(kStart_Ms, EventKind::Connected), {0, 0, 0, 1});
        store->appendRecord(counted(kStart_Ms + 1000, 4), {1, 0, 2, 0});
        store->appendRecord(gap(kStart_Ms + 2000, Gap::Missed), {1, 1, 0, 0});
        store->appendRecord(gap(kStart_Ms + 3000, Gap::Noise), {1, 0, 3, 0});
    }
    auto store = openStore(dir);
    // The cut lies past every row, so from here the totals have to come from something other than
    // the rows.
    store->prune(kStart_Ms + 100000);
    EXPECT_TRUE(store->since(0, 10).empty());
    const Kalmod::Counters c = store->counters();
    EXPECT_EQ(c.records, 3);
    EXPECT_EQ(c.missedRecords, 1);
    EXPECT_EQ(c.lineErrors, 5);
    EXPECT_EQ(c.reconnects, 1);
}

// The counters table is written only now and then; the rows stored since tell the rest. Every
// kind of count (shown by its row or not) adds up the same from the writer, from a reader while
// the writer runs, after a reopen, and after a prune, across several of those writes.
TEST(KalmodStore, CountersToldFromTheRowsSinceTheirLastWriteAreEveryDeltaSummed) {
    TempDir dir;
    Kalmod::Counters sum;
    std::int64_t lastId = 0;
    // Compares a store's totals with the sums kept by hand in this test. It takes the store as an
    // argument so that the same check serves the writer, the reader and each reopened writer; who
    // tells them apart in a failure.
    auto expectSum = [&](Store& store, const char* who) {
        const Kalmod::Counters c = store.counters();
        EXPECT_EQ(c.records, sum.records) << who;
        EXPECT_EQ(c.missedRecords, sum.missedRecords) << who;
        EXPECT_EQ(c.lineErrors, sum.lineErrors) << who;
        EXPECT_EQ(c.reconnects, sum.reconnects) << who;
        EXPECT_EQ(store.lastId(), lastId) << who;
    };
    {
        auto store = openStore(dir);
        std::string error;
        // Opened before the first append and kept open throughout, so each check made through it
        // must pick up what the writer has committed since the previous one.
        auto reader = Store::openReader(dir.path(), error);
        ASSERT_NE(reader, nullptr) << error;
        // The 250 rows are a second apart and so run over five minutes of record time. They come
        // to 3 reconnects, 6 missed records, 5 noise gaps and 236 counted records. With the
        // strays, line errors total 5 + 4 * 2 = 13.
        for (int i = 0; i < 250; ++i) {
            const std::int64_t t = kStart_Ms + i * 1000;
            CounterDelta d;
            // The remainders differ so that the kinds fall at irregular distances from each other.
            // Reconnects come at i = 5, 102 and 199, missed records at 7, 48, 89, 130, 171 and
            // 212.
            if (i % 97 == 5) {
                d.reconnects = 1;
                lastId = store->appendEvent(event(t, EventKind::Connected), d);
            } else if (i % 41 == 7) {
                // Here records stays 0 although a row is stored, so the totals cannot be had by
                // counting rows.
                d.missedRecords = 1;
                lastId = store->appendRecord(gap(t, Gap::Missed), d);
            } else if (i % 53 == 9) {
                d.lineErrors = 1;
                lastId = store->appendRecord(gap(t, Gap::Noise), d);
            } else {
                // Strays before a record ride on it, a row that does not show them.
                d.records = 1;
                // True at i = 11, 82, 153 and 224. The row itself is an ordinary count, so the two
                // errors must be kept some other way than by the kind of row.
                d.lineErrors = i % 71 == 11 ? 2 : 0;
                lastId = store->appendRecord(counted(t, i % 5), d);
            }
            sum.records += d.records;
            sum.missedRecords += d.missedRecords;
            sum.lineErrors += d.lineErrors;
            sum.reconnects += d.reconnects;
            // The reader is checked at i = 36, 73, 110, 147, 184 and 221, each at a different
            // second of its minute, and so with a different number of rows behind it since the
            // last whole minute.
            if (i % 37 == 36) {
                expectSum(*reader, "a reader");
            }
        }
        expectSum(*store, "the writer");
        expectSum(*reader, "a reader");
    }
    {
        auto store = openStore(dir);
        expectSum(*store, "the writer reopened");
        // Every row goes, those stored since the counters' last write too.
        store->prune(kStart_Ms + 300000);
        EXPECT_TRUE(store->since(0, 10).empty());
        expectSum(*store, "the writer after a prune");
    }
    auto store = openStore(dir);
    expectSum(*store, "the writer after a prune, reopened");
}

// What a record's commit writes: a page of each b-tree it touches goes into the WAL. In a new
// store that is the records and their id index, 1 KiB pages each (the minutes and the counters
// once a minute): about 2.5 KiB a record, not the 16 KiB of four 4 KiB pages (an SD card's life).
TEST(KalmodStore, ARecordsCommitAddsAboutTwoSmallPagesToTheWal) {
    TempDir dir;
    // Stays open for the whole measurement: when the last connection to a database closes, SQLite
    // checkpoints the WAL and deletes it.
    auto store = openStore(dir);
    // One append before the first measurement, so that the growth measured later is that of
    // further records and not of what a first row brings with it.
    store->appendRecord(counted(kStart_Ms, 1), kOne_Record);
    const std::string wal = dir.file("kalmod.sqlite-wal");
    const auto sizeOf = [](const std::string& path) {
        // A missing file gives -1, which the ASSERT_GT on the first size catches; otherwise it
        // would enter the subtraction as if it were a size.
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
    };
    const long long before = sizeOf(wal);
    ASSERT_GT(before, 0);
    // Fewer frames than the checkpoint's 1000, so the WAL only grows meanwhile.
    constexpr int kRecords = 200;
    // 200 seconds of records cross three minute boundaries, so the average includes the rows
    // written once a minute as well as the plain appends.
    for (int i = 1; i <= kRecords; ++i) {
        store->appendRecord(counted(kStart_Ms + i * 1000, i % 9), kOne_Record);
    }
    // A WAL frame is a page and its 24-byte header; a page splits now and then as rows come.
    constexpr long long kFrame = 1024 + 24;
    // An average over the 200 records, rounded down. The bounds are 2 * 1048 = 2096 and 2096 + 524
    // = 2620 bytes, that is, two frames a record with half a frame to spare for page splits and
    // the writes made each minute.
    const long long perRecord = (sizeOf(wal) - before) / kRecords;
    EXPECT_GE(perRecord, 2 * kFrame);
    EXPECT_LE(perRecord, 2 * kFrame + kFrame / 2);
}

// A store that kalmod wrote before (version 2: its counters written with every row) keeps them.
TEST(KalmodStore, AStoreOfVersion2KeepsItsCountersAndIds) {
    TempDir dir;
    {
        auto store = openStore(dir);
        // Two rows, ids 1 and 2, with deltas of one record and one missed record. No delta
        // mentions line errors.
        store->appendRecord(counted(kStart_Ms, 3), {1, 0, 0, 0});
        store->appendRecord(gap(kStart_Ms + 1000, Gap::Missed), {0, 1, 0, 0});
    }
    // As version 2 left it: counters up to date, no mark.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("kalmod.sqlite").c_str(), &db), SQLITE_OK);
    // sqlite3_exec runs all the statements in turn and stops at the first that fails. The 7 line
    // errors are shown by no row here, so after reopening that figure can only have come from the
    // table.
    EXPECT_EQ(sqlite3_exec(db,
                           "DELETE FROM counters WHERE name = 'mark_id';"
                           "UPDATE counters SET value = 1 WHERE name = 'records_total';"
                           "UPDATE counters SET value = 1 WHERE name = 'missed_records_total';"
                           "UPDATE counters SET value = 7 WHERE name = 'line_errors_total';"
                           "UPDATE counters SET value = 2 WHERE name = 'last_id';"
                           "PRAGMA user_version = 2",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    // Closed before the store opens the file, so that the upgrade does not meet a second
    // connection.
    sqlite3_close(db);
    auto store = openStore(dir);
    const Kalmod::Counters c = store->counters();
    EXPECT_EQ(c.records, 1);
    EXPECT_EQ(c.missedRecords, 1);
    EXPECT_EQ(c.lineErrors, 7);
    // Id 3 follows the last_id of 2 that the file was left with, and the new record takes records
    // from 1 to 2: counting goes on from the old figures and neither restarts nor adds the old
    // rows twice.
    EXPECT_EQ(store->appendRecord(counted(kStart_Ms + 2000, 1), {1, 0, 0, 0}), 3);
    EXPECT_EQ(store->counters().records, 2);
}

TEST(KalmodStore, PruneRemovesOnlyWhatIsOlder) {
    TempDir dir;
    auto store = openStore(dir);
    // Two minutes of a record a second, 2 counts each. The cut at 90 s drops those at 0 to 89 s
    // and keeps the 30 from 90 to 119 s, the one exactly at the cut included.
    for (int i = 0; i < 120; ++i) {
        store->appendRecord(counted(kStart_Ms + i * 1000, 2), kOne_Record);
    }
    // Events go by their time, not by their id: both are appended after all the records, yet the
    // one at 500 ms is removed, and the one exactly at the cut stays.
    store->appendEvent(event(kStart_Ms + 500, EventKind::Clock, "old"));
    store->appendEvent(event(kStart_Ms + 90000, EventKind::Config, "kept"));
    // Cuts the second minute in half.
    store->prune(kStart_Ms + 90000);
    const std::vector<Record> left = store->records(kStart_Ms - 1000000, kStart_Ms + 1000000);
    ASSERT_EQ(left.size(), 30u);
    EXPECT_EQ(left.front().timeMs, kStart_Ms + 90000);
    EXPECT_FALSE(store->lastEvent(EventKind::Clock));
    EXPECT_TRUE(store->lastEvent(EventKind::Config));
    // The minute cut in half must be told anew from what is left of it: 30 records and 30 * 2 = 60
    // counts, not the 60 and 120 it had. The minute before it still gets a bucket, with no records
    // and no cpm.
    const std::vector<Bucket> b = store->buckets(kStart_Ms, kStart_Ms + 120000, 60);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].records, 0);
    EXPECT_FALSE(b[0].cpm);
    EXPECT_EQ(b[1].records, 30);
    EXPECT_EQ(b[1].counts, 60);
}

TEST(KalmodStore, BucketsCountRecordsWithCpsAndLeaveEmptyOnesWithoutCpm) {
    TempDir dir;
    auto store = openStore(dir);
    // Minute 0: 60 records of 3; minute 1: nothing; minute 2: 30 records of 1, 30 gaps.
    for (int i = 0; i < 60; ++i) {
        store->appendRecord(counted(kStart_Ms + i * 1000, 3), kOne_Record);
    }
    for (int i = 0; i < 60; ++i) {
        const std::int64_t t = kStart_Ms + 120000 + i * 1000;
        store->appendRecord(i % 2 == 0 ? counted(t, 1) : gap(t, Gap::Missed), kOne_Record);
    }
    // A bucket comes back for each step of the range, with or without records, so the silent
    // minute shows as the second of three.
    const std::vector<Bucket> b = store->buckets(kStart_Ms, kStart_Ms + 180000, 60);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].timeMs, kStart_Ms);
    EXPECT_EQ(b[0].records, 60);
    EXPECT_EQ(b[0].counts, 180);
    // The rate is per second that has a count: 180 counts in 60 records is 3 a second, so 180 a
    // minute.
    EXPECT_EQ(b[0].cpm, 180.0);
    EXPECT_EQ(b[1].timeMs, kStart_Ms + 60000);
    EXPECT_EQ(b[1].records, 0);
    EXPECT_EQ(b[1].counts, 0);
    EXPECT_FALSE(b[1].cpm);
    EXPECT_EQ(b[2].records, 30);
    EXPECT_EQ(b[2].counts, 30);
    // 30 counts over the 30 records with a cps are 1 a second, so 60 a minute. Dividing by the
    // whole minute would give 30 and make the gaps look like a fall in the rate.
    EXPECT_EQ(b[2].cpm, 60.0);
}

TEST(KalmodStore, AStoreOfVersion1LearnsItsDisconnectedMinutesWhenOpened) {
    TempDir dir;
    // Kept outside the block to outlive the store: the buckets as told while the column still
    // existed, which the upgraded store must match.
    std::vector<Bucket> before;
    {
        auto store = openStore(dir);
        // Minute 0: counted; minute 1: unplugged for 40 s; minute 2: counted again.
        for (int i = 0; i < 180; ++i) {
            const std::int64_t t = kStart_Ms + i * 1000;
            // Seconds 70 to 109 are gaps, all 40 of them within the second minute (60 to 119),
            // which leaves it 20 counted records.
            store->appendRecord(i >= 70 && i < 110 ? gap(t, Gap::Disconnected) : counted(t, 2),
                                kOne_Record);
        }
        before = store->buckets(kStart_Ms, kStart_Ms + 180000, 60);
    }
    // As the kalmod before this one left it: no disconnected column, version 1.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("kalmod.sqlite").c_str(), &db), SQLITE_OK);
    // Dropping the column takes away the figures themselves, so the open that follows can get the
    // disconnected seconds only from the records.
    EXPECT_EQ(
        sqlite3_exec(db, "ALTER TABLE minutes DROP COLUMN disconnected; PRAGMA user_version = 1",
                     nullptr, nullptr, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    auto store = openStore(dir);
    const std::vector<Bucket> after = store->buckets(kStart_Ms, kStart_Ms + 180000, 60);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].disconnected, 0);
    // The 40 gaps come back, and the other two minutes must get 0 and not an absent value.
    EXPECT_EQ(after[1].disconnected, 40);
    EXPECT_EQ(after[1].records, 20);
    EXPECT_EQ(after[2].disconnected, 0);
    for (std::size_t k = 0; k < after.size(); ++k) {
        EXPECT_EQ(after[k].records, before[k].records) << k;
        EXPECT_EQ(after[k].counts, before[k].counts) << k;
        EXPECT_EQ(after[k].disconnected, before[k].disconnected) << k;
    }
    // And it goes on counting them.
    store->appendRecord(gap(kStart_Ms + 180000, Gap::Disconnected), kOne_Record);
    EXPECT_EQ(store->buckets(kStart_Ms + 180000, kStart_Ms + 240000, 60)[0].disconnected, 1);
    EXPECT_EQ(store->records(kStart_Ms, kStart_Ms + 240000).size(), 181u);
}

struct BucketCase : TestSupport::Named {
    // fromMs and toMs bound a range without its end, while step is in seconds. A negative start or
    // an end past 600000 reaches beyond the ten minutes of records that the test stores.
    std::int64_t fromMs;  // from kStart_Ms
    std::int64_t toMs;
    std::int64_t step;
};

class KalmodStoreBuckets : public ::testing::TestWithParam<BucketCase> {};

// Whatever path the store takes (whole minutes from the minutes table, ragged ends from the
// records), the buckets equal a plain count of the records.
TEST_P(KalmodStoreBuckets, EqualAPlainCountOfTheRecords) {
    const BucketCase& c = GetParam();
    TempDir dir;
    auto store = openStore(dir);
    std::vector<Record> all;
    // Ten minutes of records, each at its own offset of (i * 37) % 1000 ms within its second, so
    // times still rise while records seldom fall on a whole second.
    for (int i = 0; i < 600; ++i) {
        const std::int64_t t = kStart_Ms + i * 1000 + (i * 37) % 1000;
        // Noise comes first, at every i with i % 7 == 3. Then, in the third block of 40 out of
        // each 160, whatever is not a multiple of 3 is a disconnected gap. So 80 is noise, 82
        // disconnected and 81 counted, with a cps of 81 * 13 % 11 = 8.
        all.push_back(i % 7 == 3                   ? gap(t, Gap::Noise)
                      : (i / 40) % 4 == 2 && i % 3 ? gap(t, Gap::Disconnected)
                                                   : counted(t, (i * 13) % 11));
    }
    // The first in bulk, the rest one by one as the loop stores them, counts each row shows:
    // the last of them are not in the minutes table yet.
    store->appendRecords({all.begin(), all.begin() + 500});
    for (std::size_t i = 500; i < all.size(); ++i) {
        const Record& r = all[i];
        // The delta says what the row itself shows: a record for a cps, a line error for noise,
        // and nothing for a disconnected gap, for which the delta has no field.
        store->appendRecord(r, {r.cps ? 1u : 0u, 0, r.gap == Gap::Noise ? 1u : 0u, 0});
    }
    std::string error;
    // A second connection, opened after the last append, has to give the same buckets without
    // being able to write anything itself.
    auto reader = Store::openReader(dir.path(), error);
    ASSERT_NE(reader, nullptr) << error;
    const std::int64_t from = kStart_Ms + c.fromMs, to = kStart_Ms + c.toMs;
    const std::vector<Bucket> got = store->buckets(from, to, c.step);
    EXPECT_EQ(reader->buckets(from, to, c.step).size(), got.size());
    const std::int64_t stepMs = c.step * 1000;
    // Buckets start at multiples of the step since the epoch, not at from, so the first may begin
    // before the range does. With from at 12345 ms and a step of 60 s it begins at kStart_Ms.
    const std::int64_t first = from / stepMs * stepMs;
    // Rounded up, so that a part of a step at the end gets a bucket too: a range ending at 543210
    // ms gives (543210 + 59999) / 60000 = 10 buckets. The ASSERT also keeps the loop below from
    // running over a wrong number of them.
    ASSERT_EQ(got.size(), static_cast<std::size_t>((to - first + stepMs - 1) / stepMs));
    for (std::size_t k = 0; k < got.size(); ++k) {
        Bucket want;
        want.timeMs = first + static_cast<std::int64_t>(k) * stepMs;
        for (const Record& r : all) {
            // A record has to lie in the range as well as in the bucket: starting at 12345 ms, the
            // first bucket is stamped kStart_Ms but leaves out the records before 12345 ms.
            if (r.timeMs >= from && r.timeMs < to && r.timeMs >= want.timeMs &&
                r.timeMs < want.timeMs + stepMs) {
                want.records += r.cps ? 1 : 0;
                want.counts += r.cps.value_or(0);
                want.disconnected += r.gap == Gap::Disconnected ? 1 : 0;
            }
        }
        EXPECT_EQ(got[k].timeMs, want.timeMs) << k;
        EXPECT_EQ(got[k].records, want.records) << k;
        EXPECT_EQ(got[k].counts, want.counts) << k;
        EXPECT_EQ(got[k].disconnected, want.disconnected) << k;
        // A bucket with nothing but gaps has no rate, just like an empty one; with a cps of 0 in
        // it, it has one.
        EXPECT_EQ(got[k].cpm.has_value(), want.records > 0) << k;
        // at() throws if the reader gave fewer buckets, where an index would read past the end;
        // the comparison of sizes above is an EXPECT and does not stop the test.
        const Bucket read = reader->buckets(from, to, c.step).at(k);
        EXPECT_EQ(read.records, want.records) << "a reader's " << k;
        EXPECT_EQ(read.counts, want.counts) << "a reader's " << k;
        EXPECT_EQ(read.disconnected, want.disconnected) << "a reader's " << k;
    }
}

// The ranges vary in where they begin and end within a minute, and in whether the step is made of
// whole minutes: 1 and 45 s are not, and 61500 to 119000 ms holds no whole minute at all.
INSTANTIATE_TEST_SUITE_P(Ranges, KalmodStoreBuckets,
                         ::testing::Values(BucketCase{{"WholeMinutes"}, 0, 600000, 60},
                                           BucketCase{{"RaggedEnds"}, 12345, 543210, 60},
                                           BucketCase{{"RaggedEndsHours"}, 12345, 543210, 3600},
                                           BucketCase{{"InsideOneMinute"}, 61500, 119000, 60},
                                           BucketCase{{"SecondsStep"}, 1000, 30500, 1},
                                           BucketCase{{"OddStep"}, 7000, 590000, 45},
                                           BucketCase{{"BeyondTheRecords"}, -120000, 720000, 120}),
                         TestSupport::RowName());

// Records for paging in [kStart_Ms, kStart_Ms + 3000): runs of equal times (a host clock that
// stands still for a millisecond, or steps back, gives them), ids out of time order, and a record
// on each side of the range. In (time, id) order the range holds ids 2, 10, 3, 4, 5, 6, 7, 9, 8.
class KalmodStorePages : public ::testing::Test {
protected:
    void SetUp() override {
        store = openStore(dir);
        // Ids follow the order of this list, from 1: five equal times are ids 3 to 7, the 2000 is
        // 8, another 1000 is 9, and the 500 is 10. Ids 1 and 11 lie outside the range, the latter
        // exactly on its exclusive end.
        const std::int64_t times[] = {-1000, 0,    1000, 1000, 1000, 1000,
                                      1000,  2000, 1000, 500,  3000};
        for (std::int64_t t : times) {
            store->appendRecord(counted(kStart_Ms + t, 1), kOne_Record);
        }
    }

    static std::vector<std::int64_t> idsOf(const std::vector<Record>& records) {
        std::vector<std::int64_t> ids;
        for (const Record& r : records) {
            ids.push_back(r.id);
        }
        return ids;
    }

    const std::int64_t from = kStart_Ms;
    const std::int64_t to = kStart_Ms + 3000;
    // By time and then by id, so 10 comes second for its 500 ms, and 9 comes before 8.
    const std::vector<std::int64_t> inOrder = {2, 10, 3, 4, 5, 6, 7, 9, 8};
    // Declared before store and so destroyed after it: the database is closed before its directory
    // goes.
    TempDir dir;
    std::unique_ptr<Store> store;
};

struct PageCase : TestSupport::Named {
    std::size_t size;
    // Checked against what the walk saw, so that a case meant to split the run of equal times
    // cannot pass without having done so.
    bool splitsEqualTimes;  // some page ends inside the run of records at kStart_Ms + 1000
};

class KalmodStorePaging : public KalmodStorePages,
                          public ::testing::WithParamInterface<PageCase> {};

// Page after page, each starting at the key recordKeyAt gave for it, as a client follows `next`.
TEST_P(KalmodStorePaging, LosesAndRepeatsNothingOverEqualTimes) {
    const PageCase& c = GetParam();
    std::vector<std::int64_t> walked;
    std::optional<Kalmod::RecordKey> start;
    bool split = false;
    // The walk needs nine pages at most, one a record. The bound of ten ends it if the keys ever
    // stop moving forward, and the comparison with inOrder then fails.
    for (std::size_t pages = 0; pages <= inOrder.size(); ++pages) {
        const std::vector<Record> page = store->recordsPage(from, to, start, c.size);
        // Asks for the record c.size places after start, which is the first one this page does not
        // hold. With pages of two, the first page is {2, 10} and the key is that of id 3.
        const std::optional<Kalmod::RecordKey> next = store->recordKeyAt(from, to, start, c.size);
        // A key stands for a record that exists, so following it must not lead to an empty page.
        ASSERT_FALSE(page.empty());
        if (start) {
            EXPECT_EQ(page.front().timeMs, start->timeMs);
            EXPECT_EQ(page.front().id, start->id);
        }
        const std::vector<std::int64_t> ids = idsOf(page);
        walked.insert(walked.end(), ids.begin(), ids.end());
        if (!next) {
            EXPECT_LE(page.size(), c.size);
            break;
        }
        ASSERT_EQ(page.size(), c.size);
        // True when this page's last record and the next page's first share a time. With pages of
        // two, {3, 4} is followed by 5, all at 1000 ms; a next page found by time alone would
        // repeat or skip records here.
        split = split || page.back().timeMs == next->timeMs;
        start = next;
    }
    EXPECT_EQ(walked, inOrder);
    EXPECT_EQ(split, c.splitsEqualTimes);
}

// Sizes 1 to 4 each end a page within the six equal times. A size of 9 fills one page exactly and
// must yield no key for another.
INSTANTIATE_TEST_SUITE_P(
    Sizes, KalmodStorePaging,
    ::testing::Values(PageCase{{"OneARecord"}, 1, true}, PageCase{{"TwoAPage"}, 2, true},
                      PageCase{{"ThreeAPage"}, 3, true}, PageCase{{"FourAPage"}, 4, true},
                      PageCase{{"ExactlyAll"}, 9, false}, PageCase{{"MoreThanAll"}, 100, false}),
    TestSupport::RowName());

TEST_F(KalmodStorePages, KeyAtTheLastRecordAndNonePastIt) {
    // The last argument is an offset from the start, counted from 0: of the nine records in the
    // range, 0 is the first and 8 the last.
    const std::optional<Kalmod::RecordKey> first = store->recordKeyAt(from, to, std::nullopt, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 2);
    EXPECT_EQ(first->timeMs, kStart_Ms);
    const std::optional<Kalmod::RecordKey> last = store->recordKeyAt(from, to, std::nullopt, 8);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->id, 8);
    EXPECT_EQ(last->timeMs, kStart_Ms + 2000);
    EXPECT_FALSE(store->recordKeyAt(from, to, std::nullopt, 9));
    // Turned into a signed 64-bit number, a 64-bit SIZE_MAX is -1, and SQLite reads a negative
    // OFFSET as 0, which would give the first record. The answer here has to be none.
    EXPECT_FALSE(store->recordKeyAt(from, to, std::nullopt, SIZE_MAX));
    // Starting at the last record, an offset of 1 is already past the range.
    EXPECT_FALSE(store->recordKeyAt(from, to, last, 1));
    EXPECT_TRUE(store->recordsPage(from, to, std::nullopt, 0).empty());
}

struct StartCase : TestSupport::Named {
    // The table is easier to read with times from 0; the test adds kStart_Ms before it uses the
    // key.
    std::optional<Kalmod::RecordKey> start;  // its time from kStart_Ms
    std::vector<std::int64_t> ids;           // what a page from it holds
};

class KalmodStorePageStart : public KalmodStorePages,
                             public ::testing::WithParamInterface<StartCase> {};

TEST_P(KalmodStorePageStart, BeginsAtTheFirstKeyNotBeforeIt) {
    const StartCase& c = GetParam();
    std::optional<Kalmod::RecordKey> start = c.start;
    if (start) {
        // Only the time is shifted. The INT64_MIN in one case is an id, so the sum does not
        // overflow.
        start->timeMs += kStart_Ms;
    }
    EXPECT_EQ(idsOf(store->recordsPage(from, to, start, 100)), c.ids);
    // With an offset of 0 the key is that of the page's own first record, so the two calls must
    // agree on where a start leads, also when it leads to nothing.
    const std::optional<Kalmod::RecordKey> key = store->recordKeyAt(from, to, start, 0);
    EXPECT_EQ(key.has_value(), !c.ids.empty());
    if (key && !c.ids.empty()) {
        EXPECT_EQ(key->id, c.ids.front());
    }
}

// A start need not be the key of a record. {1000, 8} is none, since id 8 has the time 2000, so the
// page begins at the next key in order, {1000, 9}, and goes on to id 8 at its own place.
INSTANTIATE_TEST_SUITE_P(
    Starts, KalmodStorePageStart,
    ::testing::Values(
        StartCase{{"None"}, std::nullopt, {2, 10, 3, 4, 5, 6, 7, 9, 8}},
        StartCase{{"BeforeTheRange"}, Kalmod::RecordKey{-5000, 99}, {2, 10, 3, 4, 5, 6, 7, 9, 8}},
        StartCase{{"AtAKeyAmongEqualTimes"}, Kalmod::RecordKey{1000, 5}, {5, 6, 7, 9, 8}},
        // Stored after the ones that follow it, as a clock stepped back gives.
        StartCase{{"AtAKeyOfAHigherIdThanTheNext"},
                  Kalmod::RecordKey{500, 10},
                  {10, 3, 4, 5, 6, 7, 9, 8}},
        // The key of a record pruned since the page before: the page goes on after it.
        StartCase{{"BetweenTwoKeys"}, Kalmod::RecordKey{1000, 8}, {9, 8}},
        StartCase{{"AtTheRangesEnd"}, Kalmod::RecordKey{3000, INT64_MIN}, {}},
        StartCase{{"BeyondTheRange"}, Kalmod::RecordKey{1000000, 1}, {}}),
    TestSupport::RowName());

// pool->take() on a thread of its own, so that a take that waits for ever costs the test its
// bound and not the run: the store it was given (returned at once), or the error it threw.
struct Taken {
    // Good for comparing addresses only: by the time a test sees it, the lease has ended and the
    // pool may lend the store to someone else. Null after a take that threw.
    const Store* store = nullptr;
    std::string error;
};

std::future<Taken> takeAside(std::shared_ptr<Kalmod::ReaderPool> pool) {
    // Shared with the thread, as the pool is, so that both outlive a test that has stopped
    // waiting. A future from std::async would not do, since its destructor waits for the thread.
    auto promise = std::make_shared<std::promise<Taken>>();
    std::future<Taken> taken = promise->get_future();
    std::thread([pool, promise] {
        Taken t;
        try {
            // The lease ends with the try block, before the promise is set, so once the future is
            // ready the reader is already back in the pool.
            const Kalmod::ReaderPool::Lease lease = pool->take();
            t.store = &*lease;
        } catch (const Kalmod::StoreError& e) {
            t.error = e.what();
        }
        promise->set_value(t);
    }).detach();
    return taken;
}

TEST(KalmodStoreReaders, TakeWaitsWhileAllAreOutAndGetsTheOneGivenBack) {
    TempDir dir;
    // The writer comes first because it creates the store; a reader cannot open one that does not
    // exist.
    auto writer = openStore(dir);
    writer->appendRecord(counted(kStart_Ms, 3), kOne_Record);
    auto pool = std::make_shared<Kalmod::ReaderPool>(dir.path(), 2);
    // Held in an optional so that the test can give it back halfway; b stays out to the end, which
    // leaves a as the only one that can come free.
    std::optional<Kalmod::ReaderPool::Lease> a(pool->take());
    const Kalmod::ReaderPool::Lease b = pool->take();
    const Store* first = &**a;
    EXPECT_NE(first, &*b);
    EXPECT_EQ((*a)->records(kStart_Ms, kStart_Ms + 1).size(), 1u);
    std::future<Taken> third = takeAside(pool);
    // With both readers out the third take has to wait, so running out of time is the result
    // wanted here.
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    a.reset();
    ASSERT_EQ(third.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The same address as the reader just returned: the pool lends it again and does not open a
    // third.
    EXPECT_EQ(third.get().store, first);
}

TEST(KalmodStoreReaders, OneThatCannotBeOpenedLeavesItsPlace) {
    TempDir dir;
    // A single place, so if the failed open kept it taken, the second take would wait for ever and
    // run into its five seconds.
    auto pool = std::make_shared<Kalmod::ReaderPool>(dir.path(), 1);
    std::future<Taken> before = takeAside(pool);
    ASSERT_EQ(before.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const Taken refused = before.get();
    EXPECT_EQ(refused.store, nullptr);
    // The error names the database file, not just the directory the pool was given.
    EXPECT_NE(refused.error.find(dir.file("kalmod.sqlite")), std::string::npos) << refused.error;
    auto writer = openStore(dir);
    std::future<Taken> after = takeAside(pool);
    ASSERT_EQ(after.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const Taken taken = after.get();
    EXPECT_NE(taken.store, nullptr) << taken.error;
}

TEST(KalmodStore, ReaderSeesTheWriterAndCannotWrite) {
    TempDir dir;
    auto writer = openStore(dir);
    std::string error;
    // Opened while the store is empty: the record appended after it must be visible to it without
    // reopening.
    auto reader = Store::openReader(dir.path(), error);
    ASSERT_NE(reader, nullptr) << error;
    writer->appendRecord(counted(kStart_Ms, 9), kOne_Record);
    ASSERT_EQ(reader->records(kStart_Ms, kStart_Ms + 1).size(), 1u);
    EXPECT_EQ(reader->counters().records, 1);
    EXPECT_THROW(reader->appendRecord(counted(kStart_Ms + 1000, 1), kOne_Record),
                 Kalmod::StoreError);
    // kStart_Ms is the time of the only record, so there is nothing older to remove. The refusal
    // has to come from the reader being unable to write, not from what there is to prune.
    EXPECT_THROW(reader->prune(kStart_Ms), Kalmod::StoreError);
}

struct RefusedCase : TestSupport::Named {
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing. It leaves a kalmod.sqlite in the directory and must not keep it open.
    void (*prepare)(const TempDir& dir);
    const char* message;  // a part of the error
};

class KalmodStoreRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(KalmodStoreRefuses, WithAReasonAndLeavesTheFileAlone) {
    TempDir dir;
    GetParam().prepare(dir);
    // The file's bytes before anything tries to open it. They are compared after both the writer
    // and the reader were refused, so that neither may upgrade, repair or create anything on the
    // way.
    const std::string before = TestSupport::readFile(dir.file("kalmod.sqlite"));
    std::string error;
    EXPECT_EQ(Store::open(dir.path(), error), nullptr);
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    std::string readerError;
    EXPECT_EQ(Store::openReader(dir.path(), readerError), nullptr);
    // The reader has to give some reason; the exact words are checked for the writer alone.
    EXPECT_FALSE(readerError.empty());
    EXPECT_EQ(TestSupport::readFile(dir.file("kalmod.sqlite")), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, KalmodStoreRefuses,
    ::testing::Values(RefusedCase{{"NewerSchema"},
                                  [](const TempDir& dir) {
                                      // Opened and dropped at once: this leaves a complete, valid
                                      // store whose version is then the single thing wrong with
                                      // it.
                                      openStore(dir).reset();
                                      setUserVersion(dir.file("kalmod.sqlite"), 4);
                                  },
                                  "has schema version 4, newer than this kalmod knows (3)"},
                      RefusedCase{{"NotADatabase"},
                                  [](const TempDir& dir) {
                                      // 200 lines of 38 bytes, 7600 in all, so the file is long
                                      // enough to have a database header and its first bytes are
                                      // not SQLite's.
                                      std::ofstream(dir.file("kalmod.sqlite"))
                                          << TestSupport::repeat(
                                                 "these are not the pages of a database\n", 200);
                                  },
                                  "is not an SQLite database"},
                      RefusedCase{{"SomeoneElsesDatabase"},
                                  [](const TempDir& dir) {
                                      sqlite3* db = nullptr;
                                      sqlite3_open(dir.file("kalmod.sqlite").c_str(), &db);
                                      // Sound SQLite with a user_version of 0, the same as in a
                                      // new database, so the version alone does not show that the
                                      // file belongs to another program.
                                      sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr,
                                                   nullptr);
                                      sqlite3_close(db);
                                  },
                                  "an SQLite database of something else"}),
    TestSupport::RowName());

TEST(KalmodStore, AStoreWithPagesOverwrittenInTheMiddleIsRefusedWithTheRemedy) {
    TempDir dir;
    {
        auto store = openStore(dir);
        std::vector<Record> many;
        for (int i = 0; i < 20000; ++i) {
            many.push_back(counted(kStart_Ms + i * 1000, i % 7));
        }
        // The block ends the store before the file is read: closing the last connection moves the
        // WAL into the database, so the pages overwritten next are the ones that count.
        store->appendRecords(many);
    }
    const std::string file = dir.file("kalmod.sqlite");
    std::string pages = TestSupport::readFile(file);
    ASSERT_GT(pages.size(), 100000u);
    // Rounded down to a multiple of 4096, which is a page boundary for smaller page sizes too. A
    // file of 1000000 bytes would give 122 * 4096 = 499712.
    const std::size_t middle = pages.size() / 2 / 4096 * 4096;
    // 16384 bytes are replaced by as many, so the file keeps its length and its header and only
    // the content is wrong. 16384 / 11 + 1 = 1490 repeats make 16390 bytes, just enough to cut
    // from.
    pages.replace(middle, 4 * 4096, TestSupport::repeat("overwritten", 4 * 4096 / 11 + 1), 0,
                  4 * 4096);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << pages;
    std::string error;
    EXPECT_EQ(Store::open(dir.path(), error), nullptr);
    EXPECT_NE(error.find(file + " is damaged"), std::string::npos) << error;
    // The message carries a command the user can run as it stands, apart from NEW, with the real
    // path filled in.
    EXPECT_NE(error.find("sqlite3 " + file + " \".recover\" | sqlite3 NEW"), std::string::npos)
        << error;
}

// A compaction goes on in steps until no page is free, and the file shrinks with it.
TEST(KalmodStore, CompactGivesEveryFreedPageBack) {
    TempDir dir;
    auto store = openStore(dir);
    std::vector<Record> many;
    for (int i = 0; i < 40000; ++i) {
        many.push_back(counted(kStart_Ms + i * 1000, i % 7));
    }
    store->appendRecords(many);
    const std::string file = dir.file("kalmod.sqlite");
    const auto sizeOf = [&] {
        // Measures the database file alone, without the WAL, so the shrinking shows only once it
        // has reached that file.
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
    };
    // Run before anything is pruned, so that the size to compare with has no free pages in it.
    store->compact();
    const long long before = sizeOf();
    // Keeps the last 2000 of 40000 records, a twentieth, so the file should end well below the
    // fifth asked for, fixed parts included.
    store->prune(kStart_Ms + 38000 * 1000LL);
    store->compact();
    EXPECT_LT(sizeOf(), before / 5) << before;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // Read through a separate connection, so the number is what the database itself holds and not
    // what the store reports.
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA freelist_count", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(s, 0), 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    EXPECT_EQ(store->records(kStart_Ms, kStart_Ms + 40000 * 1000LL).size(), 2000u);
}

TEST(KalmodStore, PruneInStepsLeavesWhatOnePruneLeaves) {
    TempDir whole;
    TempDir stepped;
    auto one = openStore(whole);
    auto steps = openStore(stepped);
    // Both stores get the same rows, so any difference at the end comes from how they were pruned.
    for (Store* s : {one.get(), steps.get()}) {
        for (int i = 0; i < 300; ++i) {
            s->appendRecord(i % 50 == 7 ? gap(kStart_Ms + i * 500, Gap::Disconnected)
                                        : counted(kStart_Ms + i * 500, i % 5),
                            kOne_Record);
        }
        s->appendEvent(event(kStart_Ms + 1000, EventKind::Clock, "old"));
    }
    // Falls between the records at 130000 and 130500 ms, and inside the third minute, so that
    // minute has to be told anew from the records kept.
    const std::int64_t cut = kStart_Ms + 130250;
    one->prune(cut);
    int taken = 0;
    // pruneStep answers true once nothing older is left. The 261 records before the cut, at 7 a
    // step, need 38 steps; the step that answers true is not counted, hence the bounds of 30 and
    // 40. The limit of 1000 ends the loop if it is never done.
    while (!steps->pruneStep(cut, 7) && taken < 1000) {
        ++taken;
    }
    steps->compact();
    EXPECT_GT(taken, 30);
    EXPECT_LT(taken, 40);
    const auto all = [](Store& s) { return s.records(kStart_Ms - 1000000, kStart_Ms + 1000000); };
    // An ASSERT, because the next line takes front() of the records, which must not be empty.
    ASSERT_EQ(all(*one).size(), all(*steps).size());
    EXPECT_EQ(all(*steps).front().timeMs, kStart_Ms + 130500);
    EXPECT_FALSE(steps->lastEvent(EventKind::Clock));
    const auto b1 = one->buckets(kStart_Ms, kStart_Ms + 150000, 60);
    const auto b2 = steps->buckets(kStart_Ms, kStart_Ms + 150000, 60);
    ASSERT_EQ(b1.size(), b2.size());
    // The minutes touched by many small steps must come out as after a single prune, disconnected
    // seconds included.
    for (std::size_t i = 0; i < b1.size(); ++i) {
        EXPECT_EQ(b1[i].records, b2[i].records) << i;
        EXPECT_EQ(b1[i].counts, b2[i].counts) << i;
        EXPECT_EQ(b1[i].disconnected, b2[i].disconnected) << i;
    }
}

TEST(KalmodStore, MissingDirectoryIsNamed) {
    TempDir dir;
    std::string error;
    // open() does not create the directory; it gives the path and the system's own text for the
    // failure.
    EXPECT_EQ(Store::open(dir.file("absent"), error), nullptr);
    EXPECT_NE(error.find(dir.file("absent")), std::string::npos) << error;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// A child appends and reports every id that append returned; killed without warning, it must
// have lost none of them.
TEST(KalmodStore, WriterKilledRightAfterAppendsLosesNothingAppendReturned) {
    TempDir dir;
    // Creates the store and closes it before the fork, because an SQLite connection must not be
    // carried into a child process. The child opens its own.
    openStore(dir).reset();
    int ids[2];
    ASSERT_EQ(::pipe(ids), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ids[0]);
        std::string error;
        auto store = Store::open(dir.path(), error);
        // Far more rows than the parent waits for, so the child is still appending when the kill
        // comes.
        for (int i = 0; store != nullptr && i < 100000; ++i) {
            const std::int64_t id =
                store->appendRecord(counted(kStart_Ms + i * 1000, i % 50), kOne_Record);
            // The id is sent only after appendRecord has returned, so each id the parent reads
            // stands for an append that was promised. Eight bytes go through a pipe in one piece.
            if (::write(ids[1], &id, sizeof id) != sizeof id) {
                break;
            }
        }
        ::_exit(0);
    }
    ::close(ids[1]);
    std::int64_t last = 0;
    std::size_t reported = 0;
    const auto started = TestSupport::Clock::now();
    // 200 ids are enough; the 20 seconds bound a child that is stuck or very slow.
    while (reported < 200 && TestSupport::secondsSince(started) < 20) {
        pollfd p{ids[0], POLLIN, 0};
        // The wait of one second at a time lets the loop look at its own time limit even when the
        // child sends nothing.
        if (::poll(&p, 1, 1000) <= 0) {
            continue;
        }
        std::int64_t id = 0;
        // A read of 0 means the child has gone. That can show only because the parent closed its
        // own copy of the writing end.
        if (::read(ids[0], &id, sizeof id) != sizeof id) {
            break;
        }
        last = id;
        ++reported;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ids[0]);
    ASSERT_GE(reported, 200u) << "the child reported too few appends";
    // Shows that the signal ended the child, and not its own exit after a failed open or a
    // finished loop. A kill leaves the host running, so this tests the loss of the process and not
    // of power.
    EXPECT_TRUE(WIFSIGNALED(status));

    auto store = openStore(dir);
    ASSERT_NE(store, nullptr);
    const std::vector<Entry> kept = store->since(0, 200000);
    // There may be more rows than ids read: some were appended while their ids were still in the
    // pipe, or just before the kill.
    ASSERT_GE(kept.size(), reported);
    EXPECT_GE(Kalmod::idOf(kept.back()), last);
    // The child had no chance to close the store, so the total must be right from what its commits
    // left behind.
    EXPECT_GE(store->counters().records, static_cast<std::int64_t>(reported));
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // The ids run from 1 without a hole, so no append was lost in the middle either, which the
        // count and the last id alone would not show.
        EXPECT_EQ(Kalmod::idOf(kept[i]), static_cast<std::int64_t>(i + 1));
    }
}

}  // namespace
