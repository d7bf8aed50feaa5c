/*
 * Joins a Line and a ServeLoop: start() hands the loop to the line as its speaker, and the other
 * calls forward to the line, except withState(), which goes to the loop.
 */
#include "pty_host.h"

namespace KalmoSim {

// `serve` is given a reference to `line`, so `line` is declared, and therefore built, first.
PtyHost::PtyHost(InstrumentState state, LineFaults faults, InstrumentFaults instrument)
    : serve(line, std::move(state), std::move(faults), instrument) {}

// Members die in reverse order, `serve` before `line`, so the line has to stop while its speaker
// still exists.
PtyHost::~PtyHost() {
    line.stop();
}

bool PtyHost::start() {
    return line.start(serve);
}

void PtyHost::stop() {
    line.stop();
}

const std::string& PtyHost::path() const {
    return line.path();
}

const std::string& PtyHost::error() const {
    return line.error();
}

std::vector<std::string> PtyHost::frames() const {
    return line.frames();
}

std::vector<std::string> PtyHost::waitForFrames(std::size_t n,
                                                std::chrono::milliseconds timeout) const {
    return line.waitForFrames(n, timeout);
}

std::string PtyHost::received() const {
    return line.received();
}

void PtyHost::inject(const std::string& bytes) {
    line.inject(bytes);
}

void PtyHost::hangUp() {
    line.hangUp();
}

bool PtyHost::hungUp() const {
    return line.hungUp();
}

void PtyHost::setLogFile(const std::string& file) {
    line.setLogFile(file);
}

void PtyHost::withState(const std::function<void(InstrumentState&)>& f) {
    serve.withState(f);
}

}  // namespace KalmoSim
