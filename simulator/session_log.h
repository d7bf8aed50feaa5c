// A recorded conversation between a program and an instrument, as text a person can read, trim
// and diff: a header, then one event a line.
//
//   kalmotesk-sim session log 1
//   command: kalmotesk {}
//   device: /dev/ttyUSB0
//   recorded: 2026-12-21 14:03:07 +0000
//   program: kalmotesk-sim 0.1.0
//   0.000412 host->device <GETVER>>
//   0.001893 device->host 4b 61 6c 6d 6f 54 65 73 6b 20 34 2e 32 30
//   7.250000 hangup
//
// Time is seconds since the recording started, with microseconds. Bytes towards the device show
// each whole command in a chunk as its frame (parameter bytes as \xHH), every other byte as two
// hex digits. "hangup" says the device hung up, "end" that the recording ended normally. Lines
// starting with # and blank lines are ignored.
#ifndef KALMOSIM_SESSION_LOG_H
#define KALMOSIM_SESSION_LOG_H

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace KalmoSim {

using Micros = long long;  // microseconds since the recording (or the replay) started

enum class EventKind { HostToDevice, DeviceToHost, HangUp, End };

struct LogEvent {
    Micros time = 0;
    EventKind kind = EventKind::HostToDevice;
    std::string bytes;  // empty for HangUp and End

    bool operator==(const LogEvent& o) const {
        return time == o.time && kind == o.kind && bytes == o.bytes;
    }
};

struct LogHeader {
    std::string command;             // what was recorded, as it was given ({} for the device path)
    std::string device;              // the device the relay talked to
    std::string recorded;            // when, as local wall-clock time with its offset
    std::string program;             // the recording program and its version
    std::vector<std::string> notes;  // free text, one "note:" line each

    bool operator==(const LogHeader& o) const {
        return command == o.command && device == o.device && recorded == o.recorded &&
               program == o.program && notes == o.notes;
    }
};

struct SessionLog {
    LogHeader header;
    std::vector<LogEvent> events;
};

// The first line of every log.
extern const char* const kSession_Log_Magic;

std::string formatHeader(const LogHeader& header);  // the header's lines, each ending in \n
std::string formatEvent(const LogEvent& event);     // one line, without its \n
std::string formatTime(Micros time);                // "12.000345"

struct LogParseError {
    std::size_t line = 0;  // 1 = the first line
    std::string what;
};

// Parses a whole log; false, with the first problem in error, when it does not parse.
bool parseSessionLog(const std::string& text, SessionLog& log, LogParseError& error);
// Reads and parses a file; false with "FILE:LINE: what" (or "FILE: why") in error.
bool readSessionLog(const std::string& file, SessionLog& log, std::string& error);

// Writes a log as the conversation happens. Every event is one write() of one whole line, so a
// relay that dies leaves a file that parses up to its last event. Thread-safe: each event takes
// its time under the writer's lock, so times in the file never go backwards.
class SessionLogWriter {
public:
    SessionLogWriter() = default;
    ~SessionLogWriter();
    SessionLogWriter(const SessionLogWriter&) = delete;
    SessionLogWriter& operator=(const SessionLogWriter&) = delete;

    // Creates (or empties) the file and writes the header; the clock starts now.
    bool open(const std::string& file, const LogHeader& header);
    const std::string& error() const { return problem; }
    void record(EventKind kind, const std::string& bytes = std::string());
    // Closes the file after a last event (End or HangUp), unless the log is already closed.
    void finish(EventKind last);

private:
    void writeLine(const std::string& line);  // caller holds mu

    std::mutex mu;
    int fd = -1;
    std::chrono::steady_clock::time_point start;
    std::string problem;
};

// "2026-12-21 14:03:07 +0000" for the current local time.
std::string wallClockNow();

}  // namespace KalmoSim

#endif
