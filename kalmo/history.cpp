// history: downloading the instrument's history memory, block by block, with retries.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "commands.h"
#include "device.h"
#include "output.h"

namespace Kalmo {

using namespace KalmoLab;

namespace {

// Two more tries for a block that failed: a line that hiccups once costs one block's time.
constexpr int kAttempts = 3;
// Before a retry the rest of a broken reply must have ended: a reply counts as short once a byte
// was more than the 0.5 s timeout late, so quiet for longer than that means it is over.
constexpr std::chrono::milliseconds kSettle_Quiet{600};
constexpr std::chrono::milliseconds kSettle_Bound{3000};

struct Request {
    std::uint32_t from = 0;
    std::uint32_t length = kHistory_Data_Maxsize;
    std::string file;
};

Request parseRequest(const std::vector<std::string>& args) {
    Request r;
    bool all = false;
    bool from = false;
    bool length = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&] { return optionValue(args, i, "history"); };
        if (a == "--from") {
            r.from = parseNumber(value(), "--from", kHistory_Addr_Maxsize - 1, "history");
            from = true;
        } else if (a == "--length") {
            r.length = parseNumber(value(), "--length", kHistory_Addr_Maxsize, "history");
            length = true;
        } else if (a == "--all") {
            all = true;
        } else if (a == "-o" || a == "--output") {
            r.file = value();
            if (r.file.empty()) {
                throw UsageError{"history: -o needs a file name", "history"};
            }
        } else {
            throw UsageError{"history: unknown argument '" + a + "'", "history"};
        }
    }
    if (all && (from || length)) {
        throw UsageError{"history: --all reads the whole memory; leave out --from and --length",
                         "history"};
    }
    if (all) {
        r.from = 0;
        r.length = kHistory_Addr_Maxsize;
    }
    if (r.length == 0) {
        throw UsageError{"history: --length must be at least 1", "history"};
    }
    if (static_cast<std::uint64_t>(r.from) + r.length > kHistory_Addr_Maxsize) {
        throw UsageError{"history: --from " + std::to_string(r.from) + " with --length " +
                             std::to_string(r.length) + " runs past the end of the " +
                             std::to_string(kHistory_Addr_Maxsize) + "-byte memory",
                         "history"};
    }
    return r;
}

// bytes done, rate and time left, redrawn in place; only on a terminal.
class Progress {
public:
    explicit Progress(std::uint32_t total)
        : total(total), shown(::isatty(STDERR_FILENO) == 1), start(Clock::now()) {}
    void update(std::uint32_t done) {
        if (!shown) {
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double rate = seconds > 0 ? done / seconds : 0;
        const int width = 30;
        const int filled = static_cast<int>(static_cast<double>(done) / total * width);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(width, '.');
        const double left = rate > 0 ? (total - done) / rate : 0;
        std::fprintf(stderr, "\r[%s] %u/%u bytes  %.0f B/s  %d:%02d left ", bar.c_str(), done,
                     total, rate, static_cast<int>(left) / 60, static_cast<int>(left) % 60);
        std::fflush(stderr);
    }
    void end() {
        if (shown) {
            std::fprintf(stderr, "\n");
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    std::uint32_t total;
    bool shown;
    Clock::time_point start;
};

}  // namespace

int runHistory(const Invocation& inv) {
    const Request r = parseRequest(inv.args);
    // Opened before the device, so a file that cannot be written costs no exchange.
    const std::string part = r.file + ".part";
    std::ofstream out;
    if (!r.file.empty()) {
        out.open(part, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw Failure{kExit_Failed, "cannot write " + part + ": " + std::strerror(errno) +
                                            "; nothing was sent"};
        }
    }
    Session s(inv);
    QuickKalmoTesk& t = s.driver();
    Progress progress(r.length);
    std::uint32_t done = 0;
    while (done < r.length) {
        const std::uint32_t address = r.from + done;
        const std::uint32_t length = std::min(kHistory_Data_Maxsize, r.length - done);
        const unsigned char* block = nullptr;
        tesk_error_t result = eNo_Problem;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (attempt > 0) {
                t.settle(kSettle_Quiet, kSettle_Bound);
            }
            block = t.getHistoryData(address, length);
            result = t.getErrorCode();
            if (result == eNo_Problem) {
                break;
            }
        }
        if (result != eNo_Problem) {
            progress.end();
            char where[16];
            std::snprintf(where, sizeof where, "0x%04x", static_cast<unsigned>(address));
            std::string message =
                "reading history block at " + std::string(where) + " (" + std::to_string(length) +
                " bytes) failed " + std::to_string(kAttempts) + " times: " + errorWords(t, result) +
                "; " + std::to_string(done) + " bytes from " + std::to_string(r.from) + " are good";
            if (!r.file.empty()) {
                message += " and are in " + part + " (" + r.file + " was not written)";
            }
            throw Failure{kExit_Failed, message};
        }
        if (out.is_open()) {
            out.write(reinterpret_cast<const char*>(block), length);
            out.flush();
        } else if (!emit(hexDump(block, length, address))) {
            return kExit_Failed;
        }
        done += length;
        progress.update(done);
    }
    progress.end();
    if (out.is_open()) {
        out.close();
        if (!out || std::rename(part.c_str(), r.file.c_str()) != 0) {
            throw Failure{kExit_Failed, "cannot complete " + r.file + " from " + part};
        }
    }
    return kExit_Done;
}

}  // namespace Kalmo
