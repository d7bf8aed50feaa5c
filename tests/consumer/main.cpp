// Reads the version of the instrument on the path given, with the installed driver.
#include <KalmoTesk.h>

#include <iostream>

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::cerr << "usage: consumer DEVICE" << std::endl;
        return 2;
    }
    KalmoLab::KalmoTesk device;
    device.openUSB(argv[1]);
    if (device.getErrorCode() != KalmoLab::eNo_Problem) {
        std::cout << device.getErrorText(device.getErrorCode());
        return 1;
    }
    std::cout << "version " << device.getVersion() << std::endl;
    device.closeUSB();
    return 0;
}
