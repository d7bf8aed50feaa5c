// The floor of a record's cost in kalmod: what SQLite alone takes to keep one row a period, as
// kalmod keeps its store (WAL, synchronous=NORMAL, each row its own committed transaction). One
// timer-woken INSERT and its COMMIT a period, nothing else, until SIGTERM; then the rows kept on
// standard output. Usage: kalmod-record-floor FILE PERIOD_MS [records|plain]
// (bench/kalmod_record.sh). `records` (the default): the row kalmod stores for a record, in a
// table laid out as kalmod's (its key and id index, 1 KiB pages); `plain`: a rowid table of two
// columns with SQLite's default pages, the least a row can cost.
#include <sqlite3.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

volatile std::sig_atomic_t stopping = 0;

void stop(int) {
    stopping = 1;
}

bool run(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "kalmod-record-floor: %s: %s\n", sql, sqlite3_errmsg(db));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string shape = argc == 4 ? argv[3] : "records";
    if (argc < 3 || argc > 4 || std::atol(argv[2]) < 1 ||
        (shape != "records" && shape != "plain")) {
        std::fprintf(stderr, "usage: kalmod-record-floor FILE PERIOD_MS [records|plain]\n");
        return 2;
    }
    const long periodMs = std::atol(argv[2]);
    const bool plain = shape == "plain";
    struct sigaction sa {};
    sa.sa_handler = stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    sqlite3* db = nullptr;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK) {
        std::fprintf(stderr, "kalmod-record-floor: %s: %s\n", argv[1], sqlite3_errmsg(db));
        return 1;
    }
    if ((!plain && !run(db, "PRAGMA page_size = 1024")) || !run(db, "PRAGMA journal_mode = WAL") ||
        !run(db, "PRAGMA synchronous = NORMAL")) {
        return 1;
    }
    if (plain
            ? !run(db, "CREATE TABLE IF NOT EXISTS records (time_ms INTEGER NOT NULL, cps INTEGER)")
            : !run(db,
                   "CREATE TABLE IF NOT EXISTS records (time_ms INTEGER NOT NULL,"
                   " id INTEGER NOT NULL, cps INTEGER, cpm INTEGER, gap TEXT,"
                   " PRIMARY KEY (time_ms, id)) WITHOUT ROWID;"
                   "CREATE UNIQUE INDEX IF NOT EXISTS records_id ON records (id)")) {
        return 1;
    }
    sqlite3_stmt* insert = nullptr;
    const char* sql = plain ? "INSERT INTO records (time_ms, cps) VALUES (?1, ?2)"
                            : "INSERT INTO records (time_ms, id, cps) VALUES (?1, ?3, ?2)";
    if (sqlite3_prepare_v2(db, sql, -1, &insert, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "kalmod-record-floor: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    itimerspec every{};
    every.it_interval.tv_sec = periodMs / 1000;
    every.it_interval.tv_nsec = (periodMs % 1000) * 1000000;
    every.it_value = every.it_interval;
    if (timer < 0 || timerfd_settime(timer, 0, &every, nullptr) != 0) {
        std::perror("kalmod-record-floor: timerfd");
        return 1;
    }
    long rows = 0;
    while (!stopping) {
        std::uint64_t ticks = 0;
        if (read(timer, &ticks, sizeof ticks) != sizeof ticks) {
            continue;  // a signal: look at stopping again
        }
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        sqlite3_bind_int64(insert, 1, std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000);
        sqlite3_bind_int64(insert, 2, rows % 40);
        if (!plain) {
            sqlite3_bind_int64(insert, 3, rows + 1);
        }
        // Outside a transaction the INSERT is its own, committed when the step returns.
        if (sqlite3_step(insert) != SQLITE_DONE) {
            std::fprintf(stderr, "kalmod-record-floor: insert: %s\n", sqlite3_errmsg(db));
            return 1;
        }
        sqlite3_reset(insert);
        ++rows;
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::printf("%ld\n", rows);
    return 0;
}
