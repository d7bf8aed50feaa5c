#include "store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "log.h"

namespace Kalmod {

namespace {

constexpr int kBusy_Timeout_Ms = 5000;
// kalmod serves within a second of its start, whatever the store's size: what the check does
// not reach, a read or write meets later, and that is a store fault kalmod lives through.
constexpr int kCheck_Ms = 500;
// Between two steps of a compaction: the loop's append meanwhile takes the lock.
constexpr std::chrono::milliseconds kCompact_Pause{10};
// The SQL texts for the upgrade and for prune spell the same 60000 out; all of them must agree.
constexpr std::int64_t kMinute_Ms = 60000;

const char* const kSchema[] = {
    // Kept in time order on disk, so that a day's records are one run of pages.
    "CREATE TABLE records ("
    " time_ms INTEGER NOT NULL,"
    " id INTEGER NOT NULL,"
    " cps INTEGER CHECK (cps >= 0),"
    " cpm INTEGER,"
    " gap TEXT CHECK (gap IN ('missed', 'noise', 'paused', 'disconnected')),"
    " CHECK ((cps IS NULL) = (gap IS NOT NULL)),"
    " PRIMARY KEY (time_ms, id)) WITHOUT ROWID",
    "CREATE UNIQUE INDEX records_id ON records (id)",
    "CREATE TABLE events ("
    " id INTEGER PRIMARY KEY,"
    " time_ms INTEGER NOT NULL,"
    " kind TEXT NOT NULL CHECK (kind IN ('connected', 'disconnected', 'config', 'clock')),"
    " version TEXT,"
    " serial TEXT,"
    " detail TEXT)",
    "CREATE INDEX events_time ON events (time_ms)",
    "CREATE TABLE minutes ("
    " minute_ms INTEGER PRIMARY KEY,"
    " records INTEGER NOT NULL,"
    " counts INTEGER NOT NULL,"
    " disconnected INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL)",
    "INSERT INTO counters (name, value) VALUES ('last_id', 0), ('records_total', 0),"
    " ('missed_records_total', 0), ('line_errors_total', 0), ('reconnects_total', 0),"
    " ('mark_id', 0)",
    "PRAGMA user_version = 3",
};

// A store of version 1 becomes one of version 2: its minutes learn their disconnected gaps.
const char* const kFrom_Version_1[] = {
    "ALTER TABLE minutes ADD COLUMN disconnected INTEGER NOT NULL DEFAULT 0",
    "INSERT INTO minutes (minute_ms, records, counts, disconnected)"
    " SELECT time_ms - time_ms % 60000, 0, 0, count(*) FROM records"
    " WHERE gap = 'disconnected' GROUP BY 1"
    " ON CONFLICT (minute_ms) DO UPDATE SET disconnected = excluded.disconnected",
    "PRAGMA user_version = 2",
};

// A store of version 2 becomes one of version 3: its counters, written with every row until
// now, hold for every row so far.
const char* const kFrom_Version_2[] = {
    "INSERT OR REPLACE INTO counters (name, value) SELECT 'mark_id', value FROM counters"
    " WHERE name = 'last_id'",
    "PRAGMA user_version = 3",
};

// The counters are written again after this many rows that they could be told from.
constexpr int kMark_Every = 60;

// What a row adds to the counters that the row itself shows.
CounterDelta shownBy(const Record& r) {
    CounterDelta d;
    d.records = r.cps ? 1 : 0;
    d.missedRecords = r.gap == Gap::Missed ? 1 : 0;
    d.lineErrors = r.gap == Gap::Noise ? 1 : 0;
    return d;
}

bool operator==(const CounterDelta& a, const CounterDelta& b) {
    return a.records == b.records && a.missedRecords == b.missedRecords &&
           a.lineErrors == b.lineErrors && a.reconnects == b.reconnects;
}

void add(Counters& c, const CounterDelta& d) {
    c.records += d.records;
    c.missedRecords += d.missedRecords;
    c.lineErrors += d.lineErrors;
    c.reconnects += d.reconnects;
}

// The largest multiple of step that is not above t. C++ division truncates towards zero, so a
// negative remainder needs one more step down: with step 60000, 90000 gives 60000 and -1 gives
// -60000.
std::int64_t floorTo(std::int64_t t, std::int64_t step) {
    const std::int64_t r = t % step;
    return r < 0 ? t - r - step : t - r;
}

// The smallest multiple not below t: with step 60000, 60001 gives 120000 and 60000 stays.
std::int64_t ceilTo(std::int64_t t, std::int64_t step) {
    const std::int64_t f = floorTo(t, step);
    return f == t ? t : f + step;
}

// Inverts gapName by trying each gap, so the spelling is kept in one place. NULL, the column's
// value beside a cps, means no gap.
Gap gapNamed(const unsigned char* text) {
    if (text == nullptr) {
        return Gap::None;
    }
    for (Gap g : {Gap::Missed, Gap::Noise, Gap::Paused, Gap::Disconnected}) {
        if (std::strcmp(reinterpret_cast<const char*>(text), gapName(g)) == 0) {
            return g;
        }
    }
    return Gap::None;
}

// Connected is missing from the list because it is the fallback; the table's CHECK admits no fifth
// name.
EventKind eventNamed(const unsigned char* text) {
    const std::string name = text == nullptr ? "" : reinterpret_cast<const char*>(text);
    for (EventKind k : {EventKind::Disconnected, EventKind::Config, EventKind::Clock}) {
        if (name == eventName(k)) {
            return k;
        }
    }
    return EventKind::Connected;
}

// Copies the text, since SQLite's pointer lasts only until the statement steps on or is reset.
// NULL comes back as an empty string, the reverse of binding with nullWhenEmpty.
std::string textAt(sqlite3_stmt* s, int column) {
    const unsigned char* t = sqlite3_column_text(s, column);
    return t == nullptr ? std::string() : reinterpret_cast<const char*>(t);
}

// The type is asked first because SQLite reads NULL as 0, and a cps of 0 is a real measurement,
// not a gap.
std::optional<std::int64_t> integerAt(sqlite3_stmt* s, int column) {
    if (sqlite3_column_type(s, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return sqlite3_column_int64(s, column);
}

// Columns id, time_ms, cps, cpm, gap.
Record recordAt(sqlite3_stmt* s) {
    Record r;
    r.id = sqlite3_column_int64(s, 0);
    r.timeMs = sqlite3_column_int64(s, 1);
    r.cps = integerAt(s, 2);
    r.cpm = integerAt(s, 3);
    r.gap = gapNamed(sqlite3_column_text(s, 4));
    return r;
}

// Columns id, time_ms, kind, version, serial, detail.
Event eventAt(sqlite3_stmt* s) {
    Event e;
    e.id = sqlite3_column_int64(s, 0);
    e.timeMs = sqlite3_column_int64(s, 1);
    e.kind = eventNamed(sqlite3_column_text(s, 2));
    e.version = textAt(s, 3);
    e.serial = textAt(s, 4);
    e.detail = textAt(s, 5);
    return e;
}

}  // namespace

// These words are stored in rows and listed in the schema's CHECK. Changing one makes inserts fail
// and old rows unreadable as that gap. None has no word: its column is NULL.
const char* gapName(Gap gap) {
    switch (gap) {
        case Gap::Missed:
            return "missed";
        case Gap::Noise:
            return "noise";
        case Gap::Paused:
            return "paused";
        case Gap::Disconnected:
            return "disconnected";
        case Gap::None:
            break;
    }
    return "";
}

// Stored and checked by the schema just as the gap names are.
const char* eventName(EventKind kind) {
    switch (kind) {
        case EventKind::Connected:
            return "connected";
        case EventKind::Disconnected:
            return "disconnected";
        case EventKind::Config:
            return "config";
        case EventKind::Clock:
            return "clock";
    }
    return "";
}

std::string remedy(const StoreError& e, const std::string& file) {
    switch (e.code() & 0xff) {
        case SQLITE_FULL:
            return "free space on the file system that holds it";
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "another program holds a write lock on it: end that program's transaction";
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_CANTOPEN:
            return "kalmod may no longer write it: make the file and its directory writable";
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return "the file is damaged: stop kalmod, then sqlite3 " + file +
                   " \".recover\" | sqlite3 NEW, and move NEW in its place";
        case SQLITE_IOERR:
            // SQLite does not keep the reason: a failing disk and one remounted read-only (as
            // the kernel does after errors) look the same from here.
            return "the disk failed a read or write, or no longer lets kalmod write (remounted "
                   "read-only, the file made immutable): check it (dmesg, mount, lsattr)";
        default:
            return "another program may have changed its tables: stop kalmod and check the file";
    }
}

// Works on either kind of entry, since both carry an id from the same sequence.
std::int64_t idOf(const Entry& entry) {
    return std::visit([](const auto& e) { return e.id; }, entry);
}

// Prepared once a connection, keyed by the statement's text, and reset after every use.
struct Store::Statements {
    explicit Statements(Store& store) : store(store) {}
    ~Statements() {
        for (auto& [sql, s] : cache) {
            sqlite3_finalize(s);
        }
    }

    // One use of a cached statement, from binding to reset. The statement is shared by all uses of
    // the same literal, so two of them must not be alive at once.
    class Use {
    public:
        Use(Store& store, sqlite3_stmt* s) : store(store), s(s) {}
        ~Use() {
            // Ends the read or write the statement still has open; left unreset, it could keep its
            // snapshot and hold up a checkpoint. The result is ignored because step has already
            // reported a failure.
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
        // A copy would reset the statement under the other's feet. use can still return one by
        // value, as C++17 builds it in the caller's place.
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        // Parameters count from 1, matching ?1 in the text. Each bind returns the object so that
        // calls chain up to step.
        Use& bind(int index, std::int64_t value) {
            check(sqlite3_bind_int64(s, index, value));
            return *this;
        }
        Use& bind(int index, const std::optional<std::int64_t>& value) {
            check(value ? sqlite3_bind_int64(s, index, *value) : sqlite3_bind_null(s, index));
            return *this;
        }
        // A literal, or nullptr for NULL.
        Use& bind(int index, const char* text) {
            // SQLITE_STATIC makes no copy, so the text must stay put until the bindings are
            // cleared. The names from gapName and eventName do.
            check(text == nullptr ? sqlite3_bind_null(s, index)
                                  : sqlite3_bind_text(s, index, text, -1, SQLITE_STATIC));
            return *this;
        }
        // SQLITE_TRANSIENT has SQLite copy the text at once, so a temporary string will do.
        Use& bind(int index, const std::string& text, bool nullWhenEmpty = false) {
            check(nullWhenEmpty && text.empty()
                      ? sqlite3_bind_null(s, index)
                      : sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()),
                                          SQLITE_TRANSIENT));
            return *this;
        }
        // True while there is a row to read.
        bool step() {
            // A statement that returns no rows does all its work in this one call and gives false.
            // A broken constraint also surfaces here, as an exception that carries the SQL text.
            const int rc = sqlite3_step(s);
            if (rc == SQLITE_ROW) {
                return true;
            }
            if (rc != SQLITE_DONE) {
                store.fail(sqlite3_sql(s));
            }
            return false;
        }
        sqlite3_stmt* row() const { return s; }

    private:
        void check(int rc) {
            if (rc != SQLITE_OK) {
                store.fail("binding a parameter");
            }
        }
        Store& store;
        sqlite3_stmt* s;
    };

    // sql is a string literal: its address is its key.
    Use use(const char* sql) {
        // The map compares addresses, not characters. A buffer reused for another text would find
        // the wrong statement, while equal literals at two addresses merely cost a second
        // preparation.
        auto found = cache.find(sql);
        if (found == cache.end()) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v3(store.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
                SQLITE_OK) {
                // Thrown before the cache is touched; a failed preparation leaves no statement
                // behind to finalize.
                store.fail(std::string("preparing ") + sql);
            }
            found = cache.emplace(sql, s).first;
        }
        return Use(store, found->second);
    }

    Store& store;
    std::map<const char*, sqlite3_stmt*> cache;
};

namespace {

// Rolls back unless committed: a failed append leaves neither the row nor its counters.
class Transaction {
public:
    explicit Transaction(std::function<void(const char*)> exec,
                         const char* begin = "BEGIN IMMEDIATE")
        : exec(std::move(exec)) {
        this->exec(begin);
    }
    ~Transaction() {
        if (!done) {
            try {
                exec("ROLLBACK");
            } catch (const StoreError&) {
                // The failure that brought us here is the one to report.
            }
        }
    }
    void commit() {
        exec("COMMIT");
        done = true;
    }

private:
    std::function<void(const char*)> exec;
    bool done = false;
};

// Also serves schemaVersion: SQLite does not read the file's header on opening, so a file of
// another format is noticed at the first query. A null db means SQLite could not even allocate the
// connection.
std::string openFailure(sqlite3* db, const std::string& file) {
    const int code = db == nullptr ? SQLITE_NOMEM : sqlite3_errcode(db);
    const std::string reason = db == nullptr ? "out of memory" : sqlite3_errmsg(db);
    if (code == SQLITE_NOTADB) {
        return file + " is not an SQLite database (" + reason +
               "): move it away and kalmod makes a new store there";
    }
    if (code == SQLITE_CANTOPEN) {
        return "cannot open " + file + " (" + reason +
               "): check that the directory exists and that kalmod may write there";
    }
    return "cannot open " + file + ": " + reason;
}

}  // namespace

// Takes over db. The statements keep a reference to this Store, so it has to stay at one address.
Store::Store(sqlite3* db, std::string file, bool writer)
    : db(db), file(std::move(file)), writer(writer), statements(new Statements(*this)) {}

// Statements go first: with any of them left, sqlite3_close_v2 would keep the connection open
// until they were finalized.
Store::~Store() {
    statements.reset();
    sqlite3_close_v2(db);
}

void Store::fail(const std::string& what) {
    throw StoreError(file + ": " + what + ": " + sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

// For SQL run once while opening; it is neither cached nor given parameters.
void Store::exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail(sql);
    }
}

// Called before a transaction begins, so a reader is refused with a clear reason rather than by
// SQLite's error on a read-only file.
void Store::writable(const char* what) const {
    if (!writer) {
        throw StoreError(file + ": " + what + " on a reader");
    }
}

namespace {

// Opens the file (not yet its schema); the reason on failure.
std::string openFile(const std::string& dir, bool writer, const std::string& file, sqlite3*& db) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return "cannot open the store in " + dir + ": " + std::strerror(errno) +
               "; make the directory or choose another one";
    }
    if (!S_ISDIR(st.st_mode)) {
        return "cannot open the store in " + dir + ": not a directory";
    }
    const int flags = writer ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        return openFailure(db, file);
    }
    sqlite3_busy_timeout(db, kBusy_Timeout_Ms);
    // No mapping of the file: every page a long read touched would count in kalmod's resident
    // memory, up to the whole store. Each connection reads through its own page cache, 1 MiB.
    sqlite3_exec(db, "PRAGMA mmap_size = 0", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA cache_size = -1024", nullptr, nullptr, nullptr);
    return "";
}

std::string newerSchema(const std::string& file, int version) {
    return file + " has schema version " + std::to_string(version) +
           ", newer than this kalmod knows (" + std::to_string(Store::kSchema_Version) +
           "): run the kalmod that wrote it, or move the file away to start anew";
}

std::string foreignDatabase(const std::string& file) {
    return file +
           " is an SQLite database of something else (it has tables but no kalmod schema "
           "version): move it away and kalmod makes a new store";
}

// PRAGMA user_version, or -1 with the reason in error.
int schemaVersion(sqlite3* db, const std::string& file, std::string& error) {
    // A new, empty file answers 0, so -1 is free to mark failure.
    sqlite3_stmt* s = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        version = sqlite3_column_int(s, 0);
    } else {
        // Before the finalize, while the connection still holds the message of the failed call.
        error = openFailure(db, file);
    }
    sqlite3_finalize(s);
    return version;
}

std::int64_t sqlCountOf(std::size_t n) {
    return static_cast<std::int64_t>(std::min<std::size_t>(n, INT64_MAX));
}

// PRAGMA quick_check, cut short after kCheck_Ms so that a store of years does not delay the
// start: "" when it found nothing (or ran out of time), else what it found with the remedy. The
// cut comes from a timer's sqlite3_interrupt: the check walks each b-tree within one step of its
// program, so a progress handler (called between steps) would let it run on for seconds.
std::string damage(sqlite3* db, const std::string& file) {
    std::mutex m;
    std::condition_variable over;
    bool done = false;
    std::thread timer([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!over.wait_for(lock, std::chrono::milliseconds(kCheck_Ms), [&] { return done; })) {
            sqlite3_interrupt(db);
        }
    });
    struct Stop {
        std::mutex& m;
        std::condition_variable& over;
        bool& done;
        std::thread& timer;
        ~Stop() {
            {
                std::lock_guard<std::mutex> lock(m);
                done = true;
            }
            over.notify_all();
            timer.join();
        }
    } stop{m, over, done, timer};
    sqlite3_stmt* s = nullptr;
    std::string found;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(5)", -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            const std::string line = textAt(s, 0);
            if (line != "ok") {
                found += (found.empty() ? "" : "; ") + line;
            }
        }
    }
    if (rc == SQLITE_INTERRUPT) {
        Log::warning("the check of " + file + " at start stopped after " +
                     std::to_string(kCheck_Ms) +
                     " ms, before its end: the part it did not reach is unchecked");
    } else if (rc != SQLITE_DONE && found.empty()) {
        found = sqlite3_errmsg(db);
    }
    sqlite3_finalize(s);
    if (found.empty()) {
        return "";
    }
    return file + " is damaged (" + found + "): stop anything using it, then recover what it " +
           "holds with sqlite3 " + file + " \".recover\" | sqlite3 NEW and move NEW in its " +
           "place, or move the file aside and kalmod makes a new store";
}

// Counts every entry of the schema, indexes and views included: each shows that the file is in use
// by something.
int tableCount(sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    int count = 0;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &s, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        count = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
    return count;
}

// What a store whose tables another program dropped lacks, with the remedy; "" when whole.
std::string missingTables(sqlite3* db, const std::string& file) {
    std::string missing;
    for (const char* table : {"records", "events", "minutes", "counters"}) {
        sqlite3_stmt* s = nullptr;
        bool there = false;
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1",
                               -1, &s, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(s, 1, table, -1, SQLITE_STATIC);
            there = sqlite3_step(s) == SQLITE_ROW;
        }
        sqlite3_finalize(s);
        if (!there) {
            missing += std::string(missing.empty() ? "" : ", ") + table;
        }
    }
    if (missing.empty()) {
        return "";
    }
    return file + " is damaged: its table " + missing + " is gone (dropped by another program?)" +
           ": stop anything using it and move it aside, and kalmod makes a new store (sqlite3 " +
           file + " \".recover\" | sqlite3 NEW keeps what the other tables hold)";
}

}  // namespace

std::unique_ptr<Store> Store::open(const std::string& dir, std::string& error) {
    const std::string file = dir + "/kalmod.sqlite";
    sqlite3* db = nullptr;
    error = openFile(dir, true, file, db);
    if (!error.empty()) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    std::unique_ptr<Store> store(new Store(db, file, true));
    // Read before anything is written, so a file that is no store is left as it was.
    const int found = schemaVersion(db, file, error);
    if (found < 0) {
        return nullptr;
    }
    if (found > kSchema_Version) {
        error = newerSchema(file, found);
        return nullptr;
    }
    if (found == 0 && tableCount(db) != 0) {
        error = foreignDatabase(file);
        return nullptr;
    }
    if (found > 0) {
        error = damage(db, file);
        if (!error.empty()) {
            return nullptr;
        }
    }
    try {
        // Only an empty file can take it: a new store gives freed pages back after a prune.
        if (found == 0) {
            // A record's commit writes a page of each b-tree it touches into the WAL: small
            // pages keep a record's writes to about 3 KiB (an SD card's wear) where 4 KiB pages
            // made them 16 KiB. Only an empty file takes it, and only before auto_vacuum.
            store->exec("PRAGMA page_size = 1024");
            store->exec("PRAGMA auto_vacuum = INCREMENTAL");
        }
        // WAL first, so the schema is written the way every later transaction is.
        sqlite3_stmt* s = nullptr;
        std::string mode;
        if (sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            mode = textAt(s, 0);
        }
        sqlite3_finalize(s);
        if (mode != "wal") {
            error = "cannot switch " + file + " to WAL mode (" + sqlite3_errmsg(db) +
                    "): is it on a file system without shared memory, such as NFS?";
            return nullptr;
        }
        store->exec("PRAGMA synchronous = NORMAL");
        // A WAL that a long read kept from being reset is cut back to this after a checkpoint.
        store->exec("PRAGMA journal_size_limit = 16777216");
        // Inside the writer's lock, so two kalmods starting at once make the schema once.
        Transaction t([&](const char* sql) { store->exec(sql); });
        const int version = schemaVersion(db, file, error);
        if (version < 0) {
            return nullptr;
        }
        if (version > kSchema_Version) {
            error = newerSchema(file, version);
            return nullptr;
        }
        if (version == 0) {
            if (tableCount(db) != 0) {
                error = foreignDatabase(file);
                return nullptr;
            }
            for (const char* sql : kSchema) {
                store->exec(sql);
            }
        } else {
            if (version == 1) {
                for (const char* sql : kFrom_Version_1) {
                    store->exec(sql);
                }
            }
            if (version <= 2) {
                for (const char* sql : kFrom_Version_2) {
                    store->exec(sql);
                }
            }
        }
        error = missingTables(db, file);
        if (!error.empty()) {
            return nullptr;
        }
        store->tally = store->readTally();
        t.commit();
    } catch (const StoreError& e) {
        error = std::string(e.what()) + "; " + remedy(e, file);
        return nullptr;
    }
    return store;
}

// Needs a store that open has already brought to the current version: a read-only connection can
// neither build nor upgrade a schema.
std::unique_ptr<Store> Store::openReader(const std::string& dir, std::string& error) {
    const std::string file = dir + "/kalmod.sqlite";
    sqlite3* db = nullptr;
    error = openFile(dir, false, file, db);
    if (!error.empty()) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    std::unique_ptr<Store> store(new Store(db, file, false));
    const int version = schemaVersion(db, file, error);
    if (version < 0) {
        return nullptr;
    }
    if (version > kSchema_Version) {
        error = newerSchema(file, version);
        return nullptr;
    }
    // Covers an empty file, at 0, and a store of version 1 that a writer has not upgraded yet.
    if (version < kSchema_Version) {
        error = file + " holds no kalmod store yet: the writer makes it when it starts";
        return nullptr;
    }
    return store;
}

Store::Tally Store::readTally() {
    Tally t;
    std::int64_t markId = 0;
    {
        auto u = statements->use("SELECT name, value FROM counters");
        while (u.step()) {
            const std::string name = textAt(u.row(), 0);
            const std::int64_t value = sqlite3_column_int64(u.row(), 1);
            if (name == "records_total") {
                t.totals.records = value;
            } else if (name == "missed_records_total") {
                t.totals.missedRecords = value;
            } else if (name == "line_errors_total") {
                t.totals.lineErrors = value;
            } else if (name == "reconnects_total") {
                t.totals.reconnects = value;
            } else if (name == "last_id") {
                t.lastId = value;
            } else if (name == "mark_id") {
                markId = value;
            }
        }
    }
    // The rows after the mark added what they show.
    {
        auto u = statements->use(
            "SELECT count(cps), count(*) FILTER (WHERE gap = 'missed'),"
            " count(*) FILTER (WHERE gap = 'noise'), count(*), coalesce(max(id), 0)"
            " FROM records WHERE id > ?1");
        u.bind(1, markId);
        if (u.step()) {
            t.totals.records += sqlite3_column_int64(u.row(), 0);
            t.totals.missedRecords += sqlite3_column_int64(u.row(), 1);
            t.totals.lineErrors += sqlite3_column_int64(u.row(), 2);
            t.sinceMark += static_cast<int>(sqlite3_column_int64(u.row(), 3));
            t.lastId = std::max<std::int64_t>(t.lastId, sqlite3_column_int64(u.row(), 4));
        }
    }
    {
        auto u = statements->use("SELECT count(*), coalesce(max(id), 0) FROM events WHERE id > ?1");
        u.bind(1, markId);
        if (u.step()) {
            t.sinceMark += static_cast<int>(sqlite3_column_int64(u.row(), 0));
            t.lastId = std::max<std::int64_t>(t.lastId, sqlite3_column_int64(u.row(), 1));
        }
    }
    return t;
}

void Store::saveTally(const Tally& t) {
    // The rows after the old mark go into their minutes, then the mark moves past them.
    statements
        ->use(
            "INSERT INTO minutes (minute_ms, records, counts, disconnected)"
            " SELECT time_ms - time_ms % 60000, count(cps), coalesce(sum(cps), 0),"
            " count(*) FILTER (WHERE gap = 'disconnected') FROM records"
            " WHERE id > (SELECT value FROM counters WHERE name = 'mark_id')"
            " AND (cps IS NOT NULL OR gap = 'disconnected') GROUP BY 1"
            " ON CONFLICT (minute_ms) DO UPDATE SET records = records + excluded.records,"
            " counts = counts + excluded.counts,"
            " disconnected = disconnected + excluded.disconnected")
        .step();
    const std::pair<const char*, std::int64_t> values[] = {
        {"records_total", t.totals.records},
        {"missed_records_total", t.totals.missedRecords},
        {"line_errors_total", t.totals.lineErrors},
        {"reconnects_total", t.totals.reconnects},
        {"last_id", t.lastId},
        {"mark_id", t.lastId},
    };
    for (const auto& [name, value] : values) {
        statements->use("UPDATE counters SET value = ?1 WHERE name = ?2")
            .bind(1, value)
            .bind(2, name)
            .step();
    }
}

void Store::counted(Tally& t, const CounterDelta& delta, const CounterDelta& shown) {
    add(t.totals, delta);
    // Counts a row does not show (strays carried on it, a reconnect) are written at once.
    t.dirty = t.dirty || !(delta == shown);
    ++t.sinceMark;
}

void Store::finish(Tally& t) {
    if (t.dirty || t.sinceMark >= kMark_Every) {
        saveTally(t);
        t.dirty = false;
        t.sinceMark = 0;
    }
}

std::int64_t Store::appendRecordLocked(Tally& t, const Record& r, const CounterDelta& delta) {
    if (r.cps.has_value() == (r.gap != Gap::None) || (r.cps && *r.cps < 0)) {
        throw StoreError(file + ": a record has either a cps (>= 0) or a gap, not both");
    }
    const std::int64_t id = ++t.lastId;
    // Its minute learns of it when the mark passes it (saveTally).
    statements->use("INSERT INTO records (id, time_ms, cps, cpm, gap) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, id)
        .bind(2, r.timeMs)
        .bind(3, r.cps)
        .bind(4, r.cpm)
        .bind(5, r.gap == Gap::None ? nullptr : gapName(r.gap))
        .step();
    counted(t, delta, shownBy(r));
    return id;
}

std::int64_t Store::appendRecord(const Record& record, const CounterDelta& delta) {
    return appendRows({Row{record, delta}}).front();
}

std::int64_t Store::appendRecords(const std::vector<Record>& records) {
    std::lock_guard<std::mutex> lock(mu);
    writable("appendRecords");
    Transaction t([this](const char* sql) { statements->use(sql).step(); });
    Tally after = tally;
    std::int64_t id = 0;
    for (const Record& r : records) {
        CounterDelta d;
        d.records = 1;
        d.missedRecords = r.gap == Gap::Missed ? 1 : 0;
        id = appendRecordLocked(after, r, d);
    }
    finish(after);
    t.commit();
    tally = after;
    return id;
}

std::int64_t Store::appendEventLocked(Tally& t, const Event& e, const CounterDelta& delta) {
    const std::int64_t id = ++t.lastId;
    statements
        ->use(
            "INSERT INTO events (id, time_ms, kind, version, serial, detail)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, id)
        .bind(2, e.timeMs)
        .bind(3, eventName(e.kind))
        .bind(4, e.version, true)
        .bind(5, e.serial, true)
        .bind(6, e.detail, true)
        .step();
    counted(t, delta, CounterDelta{});
    return id;
}

std::int64_t Store::appendEvent(const Event& e, const CounterDelta& delta) {
    return appendRows({Row{e, delta}}).front();
}

std::vector<std::int64_t> Store::appendRows(const std::vector<Row>& rows) {
    std::lock_guard<std::mutex> lock(mu);
    writable("appendRows");
    Tally after = tally;
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    if (rows.size() == 1 && !after.dirty && after.sinceMark + 1 < kMark_Every) {
        const Row& row = rows.front();
        const Record* r = std::get_if<Record>(&row.entry);
        if (row.delta == (r != nullptr ? shownBy(*r) : CounterDelta{})) {
            // One row that leaves the counters table as it is: its INSERT is a transaction of
            // its own, committed when it returns (the path of a record a second).
            ids.push_back(r != nullptr
                              ? appendRecordLocked(after, *r, row.delta)
                              : appendEventLocked(after, std::get<Event>(row.entry), row.delta));
            tally = after;
            return ids;
        }
    }
    Transaction t([this](const char* sql) { statements->use(sql).step(); });
    for (const Row& row : rows) {
        if (const Record* r = std::get_if<Record>(&row.entry)) {
            ids.push_back(appendRecordLocked(after, *r, row.delta));
        } else {
            ids.push_back(appendEventLocked(after, std::get<Event>(row.entry), row.delta));
        }
    }
    finish(after);
    t.commit();
    tally = after;
    return ids;
}

void Store::busyTimeout(std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> lock(mu);
    sqlite3_busy_timeout(db, static_cast<int>(wait.count()));
}

void Store::prune(std::int64_t olderThanMs) {
    while (!pruneStep(olderThanMs, SIZE_MAX)) {
    }
}

bool Store::pruneStep(std::int64_t olderThanMs, std::size_t rows) {
    std::lock_guard<std::mutex> lock(mu);
    writable("prune");
    Transaction t([this](const char* sql) { statements->use(sql).step(); });
    // The counters written whole first: no row they are told from goes.
    Tally after = tally;
    if (after.sinceMark > 0 || after.dirty) {
        saveTally(after);
        after.sinceMark = 0;
        after.dirty = false;
    }
    // The cut goes at most `rows` records in, on a time: every record before it goes.
    {
        auto u = statements->use(
            "SELECT time_ms FROM records WHERE time_ms < ?1 ORDER BY time_ms, id LIMIT 1 OFFSET "
            "?2");
        u.bind(1, olderThanMs).bind(2, sqlCountOf(rows));
        if (u.step()) {
            olderThanMs = sqlite3_column_int64(u.row(), 0);
        } else {
            rows = 0;
        }
    }
    if (rows != 0) {
        // So many records on one millisecond: the cut goes past it, so that each step removes some.
        auto u = statements->use("SELECT min(time_ms) FROM records");
        if (u.step() && sqlite3_column_int64(u.row(), 0) == olderThanMs) {
            ++olderThanMs;
        }
    }
    statements->use("DELETE FROM records WHERE time_ms < ?1").bind(1, olderThanMs).step();
    statements->use("DELETE FROM events WHERE time_ms < ?1").bind(1, olderThanMs).step();
    const std::int64_t cut = floorTo(olderThanMs, kMinute_Ms);
    statements->use("DELETE FROM minutes WHERE minute_ms < ?1").bind(1, cut).step();
    if (cut != olderThanMs) {
        // The minute the cut falls in keeps only what is left of it.
        statements
            ->use(
                "UPDATE minutes SET"
                " records = (SELECT count(*) FROM records WHERE time_ms >= ?1"
                "   AND time_ms < ?1 + 60000 AND cps IS NOT NULL),"
                " counts = (SELECT coalesce(sum(cps), 0) FROM records WHERE time_ms >= ?1"
                "   AND time_ms < ?1 + 60000),"
                " disconnected = (SELECT count(*) FROM records WHERE time_ms >= ?1"
                "   AND time_ms < ?1 + 60000 AND gap = 'disconnected')"
                " WHERE minute_ms = ?1")
            .bind(1, cut)
            .step();
        statements
            ->use("DELETE FROM minutes WHERE minute_ms = ?1 AND records = 0 AND disconnected = 0")
            .bind(1, cut)
            .step();
    }
    t.commit();
    tally = after;
    return rows == 0;
}

void Store::compact() {
    // Pages freed by the prune go back to the file system, a few hundred a transaction with the
    // lock let go between them: a year's pages moved in one go held every append for minutes.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu);
            writable("compact");
            exec("PRAGMA incremental_vacuum(256)");
            auto u = statements->use("PRAGMA freelist_count");
            if (!u.step() || sqlite3_column_int64(u.row(), 0) == 0) {
                break;
            }
        }
        std::this_thread::sleep_for(kCompact_Pause);
    }
    // And the WAL shrinks to nothing.
    std::lock_guard<std::mutex> lock(mu);
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

std::int64_t Store::pragmaValue(const char* sql) {
    auto u = statements->use(sql);
    return u.step() ? sqlite3_column_int64(u.row(), 0) : 0;
}

bool Store::givesPagesBack() {
    std::lock_guard<std::mutex> lock(mu);
    return pragmaValue("PRAGMA auto_vacuum") != 0;
}

Store::Pages Store::pages() {
    std::lock_guard<std::mutex> lock(mu);
    const std::int64_t size = pragmaValue("PRAGMA page_size");
    const std::int64_t free = pragmaValue("PRAGMA freelist_count");
    return Pages{(pragmaValue("PRAGMA page_count") - free) * size, free * size};
}

void Store::switchToIncremental() {
    std::lock_guard<std::mutex> lock(mu);
    writable("switchToIncremental");
    exec("PRAGMA auto_vacuum = INCREMENTAL");
    exec("VACUUM");
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The entries after id, oldest first. A caller goes on by passing the last id it received.
std::vector<Entry> Store::since(std::int64_t id, std::size_t limit) {
    std::lock_guard<std::mutex> lock(mu);
    // SQLite takes a negative LIMIT as no limit, so a huge size must not wrap when converted.
    const auto n = static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
    // Each table is asked for the full limit, because the next entries may all come from one of
    // them.
    std::vector<Entry> records, events, all;
    {
        auto u = statements->use(
            "SELECT id, time_ms, cps, cpm, gap FROM records WHERE id > ?1 ORDER BY id LIMIT ?2");
        u.bind(1, id).bind(2, n);
        while (u.step()) {
            records.emplace_back(recordAt(u.row()));
        }
    }
    {
        auto u = statements->use(
            "SELECT id, time_ms, kind, version, serial, detail FROM events"
            " WHERE id > ?1 ORDER BY id LIMIT ?2");
        u.bind(1, id).bind(2, n);
        while (u.step()) {
            events.emplace_back(eventAt(u.row()));
        }
    }
    // Both lists are sorted by id and share no id. Records 1, 2, 4 and events 3, 5 with a limit of
    // 3 merge to 1 to 5 and are cut to 1, 2, 3.
    std::merge(records.begin(), records.end(), events.begin(), events.end(),
               std::back_inserter(all),
               [](const Entry& a, const Entry& b) { return idOf(a) < idOf(b); });
    if (all.size() > limit) {
        all.resize(limit);
    }
    return all;
}

// The range includes fromMs but not toMs, so adjoining ranges share no record. The order is that
// of the primary key, so SQLite need not sort.
std::vector<Record> Store::records(std::int64_t fromMs, std::int64_t toMs) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Record> out;
    auto u = statements->use(
        "SELECT id, time_ms, cps, cpm, gap FROM records WHERE time_ms >= ?1 AND time_ms < ?2"
        " ORDER BY time_ms, id");
    u.bind(1, fromMs).bind(2, toMs);
    while (u.step()) {
        out.push_back(recordAt(u.row()));
    }
    return out;
}

namespace {

// The first key of a selection: the range's start, or `start` when it lies further on.
RecordKey lowestKey(std::int64_t fromMs, std::optional<RecordKey> start) {
    const RecordKey first{fromMs, INT64_MIN};
    if (!start || start->timeMs < fromMs) {
        return first;
    }
    return *start;
}

std::int64_t sqlCount(std::size_t n) {
    return static_cast<std::int64_t>(std::min<std::size_t>(n, INT64_MAX));
}

}  // namespace

// One range on the primary key, (time_ms, id) from the lowest key up to toMs, which SQLite
// searches rather than scans: a page deep into a month costs what the first one does.
std::vector<Record> Store::recordsPage(std::int64_t fromMs, std::int64_t toMs,
                                       std::optional<RecordKey> start, std::size_t limit) {
    std::vector<Record> out;
    if (limit == 0) {
        return out;
    }
    const RecordKey low = lowestKey(fromMs, start);
    std::lock_guard<std::mutex> lock(mu);
    auto u = statements->use(
        "SELECT id, time_ms, cps, cpm, gap FROM records WHERE (time_ms, id) >= (?1, ?2)"
        " AND time_ms < ?3 ORDER BY time_ms, id LIMIT ?4");
    u.bind(1, low.timeMs).bind(2, low.id).bind(3, toMs).bind(4, sqlCount(limit));
    while (u.step()) {
        out.push_back(recordAt(u.row()));
    }
    return out;
}

std::optional<RecordKey> Store::recordKeyAt(std::int64_t fromMs, std::int64_t toMs,
                                            std::optional<RecordKey> start, std::size_t offset) {
    const RecordKey low = lowestKey(fromMs, start);
    std::lock_guard<std::mutex> lock(mu);
    auto u = statements->use(
        "SELECT time_ms, id FROM records WHERE (time_ms, id) >= (?1, ?2) AND time_ms < ?3"
        " ORDER BY time_ms, id LIMIT 1 OFFSET ?4");
    u.bind(1, low.timeMs).bind(2, low.id).bind(3, toMs).bind(4, sqlCount(offset));
    if (!u.step()) {
        return std::nullopt;
    }
    return RecordKey{sqlite3_column_int64(u.row(), 0), sqlite3_column_int64(u.row(), 1)};
}

std::vector<Bucket> Store::buckets(std::int64_t fromMs, std::int64_t toMs,
                                   std::int64_t stepSeconds) {
    if (stepSeconds < 1) {
        throw StoreError(file + ": a bucket lasts at least one second");
    }
    std::vector<Bucket> out;
    if (toMs <= fromMs) {
        return out;
    }
    const std::int64_t stepMs = stepSeconds * 1000;
    const std::int64_t first = floorTo(fromMs, stepMs);
    out.resize(static_cast<std::size_t>((toMs - first + stepMs - 1) / stepMs));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].timeMs = first + static_cast<std::int64_t>(i) * stepMs;
    }
    const auto add = [&](std::int64_t t, std::int64_t records, std::int64_t counts,
                         std::int64_t disconnected) {
        Bucket& b = out[static_cast<std::size_t>((t - first) / stepMs)];
        b.records += records;
        b.counts += counts;
        b.disconnected += disconnected;
    };
    std::lock_guard<std::mutex> lock(mu);
    // One snapshot: the minutes and the mark that says which records they hold.
    Transaction t([this](const char* sql) { exec(sql); }, "BEGIN");
    const auto took = [&](Statements::Use& u) {
        while (u.step()) {
            const bool counted = sqlite3_column_type(u.row(), 1) != SQLITE_NULL;
            add(sqlite3_column_int64(u.row(), 0), counted ? 1 : 0, sqlite3_column_int64(u.row(), 1),
                counted ? 0 : 1);
        }
    };
    const auto scan = [&](std::int64_t from, std::int64_t to) {
        auto u = statements->use(
            "SELECT time_ms, cps, gap = 'disconnected' FROM records WHERE time_ms >= ?1"
            " AND time_ms < ?2 AND (cps IS NOT NULL OR gap = 'disconnected')");
        u.bind(1, from).bind(2, to);
        took(u);
    };
    // Whole minutes come from the minutes table when a bucket holds whole minutes; the ragged
    // ends of the range come from the records.
    const std::int64_t lo = ceilTo(fromMs, kMinute_Ms);
    const std::int64_t hi = floorTo(toMs, kMinute_Ms);
    if (stepMs % kMinute_Ms == 0 && lo < hi) {
        scan(fromMs, lo);
        auto u = statements->use(
            "SELECT minute_ms, records, counts, disconnected FROM minutes WHERE minute_ms >= ?1"
            " AND minute_ms < ?2");
        u.bind(1, lo).bind(2, hi);
        while (u.step()) {
            add(sqlite3_column_int64(u.row(), 0), sqlite3_column_int64(u.row(), 1),
                sqlite3_column_int64(u.row(), 2), sqlite3_column_int64(u.row(), 3));
        }
        // The records since the mark are not in their minutes yet: a minute's worth at most,
        // found by their ids (+time_ms: never through the time key, which would read them all).
        auto recent = statements->use(
            "SELECT time_ms, cps, gap = 'disconnected' FROM records"
            " WHERE id > (SELECT value FROM counters WHERE name = 'mark_id')"
            " AND +time_ms >= ?1 AND +time_ms < ?2 AND (cps IS NOT NULL OR gap = 'disconnected')");
        recent.bind(1, lo).bind(2, hi);
        took(recent);
        scan(hi, toMs);
    } else {
        scan(fromMs, toMs);
    }
    t.commit();
    for (Bucket& b : out) {
        if (b.records > 0) {
            b.cpm = static_cast<double>(b.counts) * 60.0 / static_cast<double>(b.records);
        }
    }
    return out;
}

Store::Tally Store::tallyNow() {
    if (writer) {
        return tally;
    }
    // One snapshot: the counters and the rows after their mark as one commit left them.
    Transaction t([this](const char* sql) { exec(sql); }, "BEGIN");
    const Tally now = readTally();
    t.commit();
    return now;
}

Counters Store::counters() {
    std::lock_guard<std::mutex> lock(mu);
    return tallyNow().totals;
}

std::int64_t Store::lastId() {
    std::lock_guard<std::mutex> lock(mu);
    return tallyNow().lastId;
}

// The latest by id, thus the last one written, even if the clock was set back and an earlier
// record has a later time.
std::optional<Record> Store::lastRecord() {
    std::lock_guard<std::mutex> lock(mu);
    auto u =
        statements->use("SELECT id, time_ms, cps, cpm, gap FROM records ORDER BY id DESC LIMIT 1");
    if (!u.step()) {
        return std::nullopt;
    }
    return recordAt(u.row());
}

// Again by order of writing and not by time; empty when no event of that kind is stored.
std::optional<Event> Store::lastEvent(EventKind kind) {
    std::lock_guard<std::mutex> lock(mu);
    auto u = statements->use(
        "SELECT id, time_ms, kind, version, serial, detail FROM events WHERE kind = ?1"
        " ORDER BY id DESC LIMIT 1");
    u.bind(1, eventName(kind));
    if (!u.step()) {
        return std::nullopt;
    }
    return eventAt(u.row());
}

std::optional<std::int64_t> Store::mark(const char* name) {
    std::lock_guard<std::mutex> lock(mu);
    auto u = statements->use("SELECT value FROM counters WHERE name = ?1");
    u.bind(1, name);
    if (!u.step()) {
        return std::nullopt;
    }
    return sqlite3_column_int64(u.row(), 0);
}

void Store::setMark(const char* name, std::int64_t value) {
    writable("setting a mark");
    std::lock_guard<std::mutex> lock(mu);
    auto u = statements->use(
        "INSERT INTO counters (name, value) VALUES (?1, ?2)"
        " ON CONFLICT (name) DO UPDATE SET value = excluded.value");
    u.bind(1, name).bind(2, value);
    u.step();
}

}  // namespace Kalmod
