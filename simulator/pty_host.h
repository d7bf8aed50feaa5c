// The virtual instrument on its own line, in one object, as tests and benchmarks hold it: a Line
// with a ServeLoop speaking on it.
#ifndef KALMOSIM_PTY_HOST_H
#define KALMOSIM_PTY_HOST_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "delivery.h"
#include "instrument.h"
#include "line.h"
#include "serve_loop.h"

namespace KalmoSim {

class PtyHost {
public:
    explicit PtyHost(InstrumentState state = InstrumentState(), LineFaults line = LineFaults(),
                     InstrumentFaults instrument = InstrumentFaults());
    ~PtyHost();  // stops
    PtyHost(const PtyHost&) = delete;
    PtyHost& operator=(const PtyHost&) = delete;

    // See Line for each of these.
    bool start();
    void stop();
    const std::string& path() const;
    const std::string& error() const;
    std::vector<std::string> frames() const;
    std::vector<std::string> waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const;
    std::string received() const;
    void inject(const std::string& bytes);
    void hangUp();
    bool hungUp() const;
    void setLogFile(const std::string& file);

    // Runs f on the instrument's state under the serve loop's lock (inspect or change it while
    // serving).
    void withState(const std::function<void(InstrumentState&)>& f);

private:
    Line line;
    ServeLoop serve;
};

}  // namespace KalmoSim

#endif
