// Going through kalmod: the runtime file read here, and when it names a kalmod, the rest done by
// kalmo's module (kalmod_module.h), loaded only then.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "access.h"
#include "kalmod_module.h"
#include "runtime_file.h"

namespace Kalmo {

namespace {

// The module's place from kalmo's own: KALMO_MODULE_DIR is the install's LIBDIR/kalmotesk as a
// path relative to its BINDIR, and the build tree puts the module at the same place beside the
// built kalmo. /proc/self/exe is kalmo's real path (the kernel resolves its links), so a moved
// installed tree still finds its module, and neither the current directory nor anything in the
// environment has a say.
std::string modulePath() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof self) {
        throw Failure{kExit_Failed,
                      std::string("cannot tell where kalmo is (/proc/self/exe: ") +
                          (n < 0 ? std::strerror(errno) : "too long") +
                          "), so it cannot load its module for going through kalmod; is /proc "
                          "mounted?"};
    }
    const std::filesystem::path exe(std::string(self, static_cast<std::size_t>(n)));
    return (exe.parent_path() / KALMO_MODULE_DIR / KALMO_MODULE_FILE).lexically_normal().string();
}

KalmodModuleEntry loadModule(const std::string& device) {
    const std::string path = modulePath();
    // RTLD_NOW: a library or symbol the module lacks shows here, as a message, and not as a crash
    // in the middle of a command. Never closed: what it makes lives until kalmo exits.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* entry = module != nullptr ? ::dlsym(module, kKalmod_Module_Entry) : nullptr;
    if (entry == nullptr) {
        // dlerror names the file that is missing or wrong: the module, or a library it needs.
        const char* said = ::dlerror();
        std::string error = said != nullptr ? said : "no reason given";
        if (error.rfind(path, 0) != 0) {
            error = path + ": " + error;
        }
        throw Failure{kExit_Failed,
                      device +
                          " is busy and a kalmod's runtime file names it, but going through "
                          "kalmod needs kalmo's module, which did not load (" +
                          error +
                          "); reinstall kalmotesk, or stop kalmod to use the device on the line"};
    }
    return reinterpret_cast<KalmodModuleEntry>(entry);
}

}  // namespace

std::unique_ptr<Access> throughKalmod(const std::string& device) {
    std::vector<std::string> notes;
    const std::vector<RuntimeEntry> entries = readRuntimeFiles(device, notes);
    for (const std::string& note : notes) {
        std::cerr << "kalmo: note: ignoring what kalmod left for " << device << ": " << note
                  << std::endl;
    }
    if (entries.empty()) {
        return nullptr;
    }
    const KalmodModuleEntry through = loadModule(device);
    // Two kalmods may name the device (its kernel name's instance and its link's): the one
    // that holds it answers.
    for (const RuntimeEntry& entry : entries) {
        if (Access* access =
                through(KALMO_VERSION, device.c_str(), entry.url.c_str(), entry.data.c_str())) {
            return std::unique_ptr<Access>(access);
        }
    }
    return nullptr;
}

}  // namespace Kalmo
