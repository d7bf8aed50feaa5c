// kalmod's store: every heartbeat record and every event, kept in one SQLite file,
// DIR/kalmod.sqlite, that a person may open with sqlite3 while kalmod runs (WAL mode).
//
// One Store object is one connection. The instrument loop holds the writer (Store::open: creates
// the file and its schema, appends, prunes); the HTTP side takes readers (Store::openReader:
// reads only) from a ReaderPool (readers.h), which WAL lets run while the writer commits. Every
// method is safe to call from several threads (one call at a time goes through the connection);
// another reader reads in parallel.
//
// Errors: open and openReader return nullptr and say why in `error`; every other method throws
// StoreError (what failed, the file, SQLite's reason) when the database fails.
//
// Both connections read the file through mmap (256 MiB), which halves the time of a long read.
//
// Durability: each append is one transaction, committed when append returns. With
// synchronous=NORMAL in WAL mode a committed record survives kalmod being killed; a power cut
// may lose what was committed since the last checkpoint (minutes of records), never the file.
//
// Schema (PRAGMA user_version = 3; a store of version 1 or 2 is brought to 3 when the writer opens
// it; a store made new has 1 KiB pages, so that a record's commit writes about 2.5 KiB):
//
//   records   time_ms INTEGER NOT NULL    host time, ms since the Unix epoch, UTC
//             id INTEGER NOT NULL         row id, shared with events (see last_id)
//             cps INTEGER                 counts in the second; NULL in a gap
//             cpm INTEGER                 sum of the last 60 records in a row; NULL unless known
//             gap TEXT                    why cps is NULL: missed, noise, paused, disconnected
//             primary key (time_ms, id), WITHOUT ROWID: kept in time order on disk
//             unique index records_id (id)
//   events    id INTEGER PRIMARY KEY      row id, shared with records
//             time_ms INTEGER NOT NULL
//             kind TEXT NOT NULL          connected, disconnected, config, clock
//             version TEXT, serial TEXT   connected: the instrument's version and serial number
//             detail TEXT                 disconnected: the reason; config, clock: what changed
//             index events_time (time_ms)
//   minutes   minute_ms INTEGER PRIMARY KEY   start of a UTC minute
//             records INTEGER, counts INTEGER records with a cps in that minute, sum of their cps
//             disconnected INTEGER            gaps in that minute while disconnected (version 2)
//             of the records up to mark_id (version 3; those after it are read from records)
//   counters  name TEXT PRIMARY KEY, value INTEGER
//             records_total, missed_records_total, line_errors_total, reconnects_total, and
//             last_id (the last row id given out), as they stood at the row mark_id (version 3);
//             and marks (setMark), such as mqtt_acked_id
//
// Records and events take their ids from last_id, one sequence for both, so the ids of the two
// tables together strictly increase in the order things were stored; they never depend on the
// host clock (which can step back) and are never reused, not even after pruning. The counters
// live apart from the rows, so pruning never lowers them. A row after mark_id adds what it shows
// itself (a cps: a record; a missed or noise gap: one of those) and carries its id: the counters
// table is written only when a row brings counts it does not show (strays carried on a record,
// a reconnect), every 60 rows, and before a prune, in that row's transaction, and the rows since
// the last mark go into their minutes then. So a record's commit touches the records and their
// id index only, and nothing committed is lost when kalmod is killed: the counters and minutes
// are the tables' plus the rows after the mark. The
// minutes table is kept with the records, so that buckets of whole minutes over a month read tens
// of thousands of rows instead of millions.
#ifndef KALMOD_STORE_H
#define KALMOD_STORE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace Kalmod {

// Why a record has no cps.
enum class Gap { None, Missed, Noise, Paused, Disconnected };

// "missed", "noise", "paused", "disconnected"; "" for None.
const char* gapName(Gap gap);

struct Record {
    std::int64_t id = 0;              // row id; given by the store, ignored by append
    std::int64_t timeMs = 0;          // host time, ms since the Unix epoch, UTC
    std::optional<std::int64_t> cps;  // absent exactly when gap is not None
    std::optional<std::int64_t> cpm;  // the caller's sum of the last 60 records in a row
    Gap gap = Gap::None;
};

enum class EventKind { Connected, Disconnected, Config, Clock };

// "connected", "disconnected", "config", "clock".
const char* eventName(EventKind kind);

struct Event {
    std::int64_t id = 0;  // row id; given by the store, ignored by append
    std::int64_t timeMs = 0;
    EventKind kind = EventKind::Connected;
    std::string version;  // connected
    std::string serial;   // connected
    std::string detail;   // disconnected: the reason; config, clock: what changed
};

// A row of either table, as since() and the live stream carry them.
using Entry = std::variant<Record, Event>;
std::int64_t idOf(const Entry& entry);

// What one record or event adds to the counters; they only ever grow.
struct CounterDelta {
    std::uint32_t records = 0;
    std::uint32_t missedRecords = 0;
    std::uint32_t lineErrors = 0;
    std::uint32_t reconnects = 0;
};

struct Counters {
    std::int64_t records = 0;
    std::int64_t missedRecords = 0;
    std::int64_t lineErrors = 0;
    std::int64_t reconnects = 0;
};

// Records in [timeMs, timeMs + step): those with a cps, the sum of their cps, and
// counts * 60 / records (absent when no record there had a cps); and the gaps in it while
// the instrument was disconnected.
struct Bucket {
    std::int64_t timeMs = 0;
    std::int64_t records = 0;
    std::int64_t counts = 0;
    std::optional<double> cpm;
    std::int64_t disconnected = 0;  // records that were gaps while disconnected
};

// Where a record stands in the records table's order: (time_ms, id), its primary key.
struct RecordKey {
    std::int64_t timeMs = 0;
    std::int64_t id = 0;
};

class StoreError : public std::runtime_error {
public:
    explicit StoreError(const std::string& what, int code = 0)
        : std::runtime_error(what), sqliteCode(code) {}
    // SQLite's extended result code (SQLITE_FULL, SQLITE_BUSY, ...); 0 when SQLite did not fail.
    int code() const { return sqliteCode; }

private:
    int sqliteCode;
};

// What a person can do about a store that failed so, in a line.
std::string remedy(const StoreError& error, const std::string& file);

// A row to append with what it adds to the counters.
struct Row {
    Entry entry;
    CounterDelta delta;
};

class Store {
public:
    static constexpr int kSchema_Version = 3;

    // The writer: DIR/kalmod.sqlite, made with its schema when absent. nullptr and the reason
    // (a file that is no database, a newer schema, no permission) in error.
    static std::unique_ptr<Store> open(const std::string& dir, std::string& error);
    // A reader of a store the writer made; appends and prune throw on it.
    static std::unique_ptr<Store> openReader(const std::string& dir, std::string& error);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // --- writing (one transaction each; the row id given)
    std::int64_t appendRecord(const Record& record, const CounterDelta& delta);
    std::int64_t appendEvent(const Event& event, const CounterDelta& delta = {});
    // Records and events in one transaction, in order: all stored with their ids, or none.
    std::vector<std::int64_t> appendRows(const std::vector<Row>& rows);
    // Many records in one transaction, each counted as one record (and a missed one for a
    // Missed gap): for filling a store in bulk, as the benchmark does; the last id given.
    std::int64_t appendRecords(const std::vector<Record>& records);
    // Removes records and events older than olderThanMs; ids and counters stay as they were.
    void prune(std::int64_t olderThanMs);
    // One transaction of that: at most about `rows` records; true when nothing older is left.
    bool pruneStep(std::int64_t olderThanMs, std::size_t rows);
    // After a prune: freed pages given back (in a store made with auto_vacuum), the WAL emptied.
    void compact();
    // Whether compact gives pages back: a store made by a kalmod before auto_vacuum keeps them
    // (and reuses them) until it is rewritten once.
    bool givesPagesBack();
    // The file's pages in bytes: those that hold something (what a rewrite writes, once to a
    // copy and once to the WAL) and the free ones (what it gives back).
    struct Pages {
        std::int64_t used = 0;
        std::int64_t free = 0;
    };
    Pages pages();
    // The schema step for such a store: auto_vacuum INCREMENTAL, which takes a VACUUM of the
    // whole file to come into force. The writer is held meanwhile: appends wait for it.
    void switchToIncremental();

    // How long a write waits for another connection's lock before it fails (5 s at open).
    void busyTimeout(std::chrono::milliseconds wait);

    // --- reading
    // Records and events with an id after `id`, in id order, at most `limit`.
    std::vector<Entry> since(std::int64_t id, std::size_t limit);
    // Records with fromMs <= time < toMs, in time order (id order among equal times).
    std::vector<Record> records(std::int64_t fromMs, std::int64_t toMs);
    // Those of them whose key is `start` or after it (all, without one), at most `limit`: a
    // page, read from the primary key, however far into the range it starts.
    std::vector<Record> recordsPage(std::int64_t fromMs, std::int64_t toMs,
                                    std::optional<RecordKey> start, std::size_t limit);
    // The key of the record `offset` places after the first of that selection; none when it
    // holds no more than `offset` records. The next page's start, or a count bounded at offset.
    std::optional<RecordKey> recordKeyAt(std::int64_t fromMs, std::int64_t toMs,
                                         std::optional<RecordKey> start, std::size_t offset);
    // Buckets of stepSeconds (>= 1) aligned to the Unix epoch, covering [fromMs, toMs) and
    // counting only the records in it; every bucket, empty ones included.
    std::vector<Bucket> buckets(std::int64_t fromMs, std::int64_t toMs, std::int64_t stepSeconds);
    Counters counters();
    std::int64_t lastId();
    std::optional<Record> lastRecord();
    std::optional<Event> lastEvent(EventKind kind);

    // --- marks: a reader of the rows keeps its place among the counters (mqtt_acked_id), so
    // that it goes on after a restart; never one of the counters above.
    std::optional<std::int64_t> mark(const char* name);
    void setMark(const char* name, std::int64_t value);

    const std::string& path() const { return file; }

private:
    Store(sqlite3* db, std::string file, bool writer);
    struct Statements;
    // The counters and the last id given, as the rows and the counters table tell them.
    struct Tally {
        Counters totals;
        std::int64_t lastId = 0;
        int sinceMark = 0;   // rows stored since the counters table was last written
        bool dirty = false;  // a row since then carried counts it does not show
    };
    Tally readTally();
    // The writer's own tally, or a reader's read of the store (mu held).
    Tally tallyNow();
    void saveTally(const Tally& t);
    static void counted(Tally& t, const CounterDelta& delta, const CounterDelta& shown);
    void finish(Tally& t);
    std::int64_t appendRecordLocked(Tally& t, const Record& record, const CounterDelta& delta);
    std::int64_t appendEventLocked(Tally& t, const Event& event, const CounterDelta& delta);
    void exec(const char* sql);
    // The one number a PRAGMA reads; 0 when it reads none.
    std::int64_t pragmaValue(const char* sql);
    [[noreturn]] void fail(const std::string& what);
    void writable(const char* what) const;

    sqlite3* db;
    std::string file;
    bool writer;
    std::unique_ptr<Statements> statements;
    std::mutex mu;
    Tally tally;  // the writer's, as committed
};

}  // namespace Kalmod

#endif
