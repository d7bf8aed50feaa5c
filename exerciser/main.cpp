// kalmotesk: opens a Kalmo Tesk on the given serial device and walks once through its functions.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "KalmoTesk.h"
#include "console.h"
#include "sequence.h"

namespace {

const int kExit_Ran = 0;
const int kExit_Not_Opened = 1;
const int kExit_Usage = 2;
const int kExit_Step_Failed = 3;

void printUsage() {
    Display_message("Usage: kalmotesk <usb-port-device-name>");
    Display_message("Example: kalmotesk /dev/ttyUSB0");
}

void printHelp() {
    printUsage();
    Display_message("  -h, --help   show this help and exit");
    Display_message("  --version    show the program's version and exit");
    Display_message("Exit status: 0 the walk ran and no step reported an error; 1 the instrument");
    Display_message("could not be opened or did not answer the version or configuration request;");
    Display_message(
        "2 no device argument; 3 the walk ran and at least one step reported an error.");
}

// Standard output keeps the instrument's transcript; the reason and the remedy go to standard
// error.
void explainOpenFailure(const std::string& path, int openErrno) {
    std::cerr << "kalmotesk: cannot open " << path;
    if (openErrno == ENOTTY) {
        std::cerr << ": not a serial device; give the path of the instrument's USB serial"
                     " adapter, for example /dev/ttyUSB0"
                  << std::endl;
        return;
    }
    if (openErrno != 0) {
        std::cerr << ": " << std::strerror(openErrno);
    }
    if (openErrno == EACCES || openErrno == EPERM) {
        std::cerr << "; give your user read-write access to the device, for example through the"
                     " dialout group (sudo usermod -aG dialout $USER), then log in again";
    }
    std::cerr << std::endl;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        printUsage();
        return kExit_Usage;
    }
    const std::string path = argv[1];
    if (path == "-h" || path == "--help") {
        printHelp();
        return kExit_Ran;
    }
    if (path == "--version") {
        Display_message(std::string("kalmotesk ") + KALMOTESK_VERSION);
        return kExit_Ran;
    }

    auto driver = std::make_unique<KalmoLab::KalmoTesk>();
    // The transcript's first line, the device path, is printed by the driver's openUSB.
    driver->openUSB(path);
    const KalmoLab::tesk_error_t code = driver->getErrorCode();
    if (code == KalmoLab::eOlder_Firmware) {
        // Older firmware still answers most commands; the operator is warned and the walk goes on.
        Display_error(*driver);
    } else if (code != KalmoLab::eNo_Problem) {
        Display_error(*driver);
        const int openErrno = driver->getOpenErrno();
        driver->closeUSB();
        if (code == KalmoLab::eUSB_Open_Failed) {
            explainOpenFailure(path, openErrno);
        }
        return kExit_Not_Opened;
    }

    Display_result("USB is opened");

    // Only failures after this point count against the walk: the firmware warning came before.
    const unsigned long errorsBefore = errorsDisplayed();
    runSequence(*driver);

    driver->closeUSB();
    return errorsDisplayed() == errorsBefore ? kExit_Ran : kExit_Step_Failed;
}
