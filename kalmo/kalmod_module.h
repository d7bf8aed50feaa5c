// kalmo's module for going through kalmod. kalmod_access.cpp speaks kalmod's HTTP API with
// cpp-httplib, which brings OpenSSL, zlib and brotli with it; it is built apart from kalmo as a
// module (kalmo-kalmod.so, installed in LIBDIR/kalmotesk/) that kalmod_module.cpp loads only once
// the device is busy and a runtime file names a kalmod. A run on the line maps none of it.
//
// The module's one entry point is kalmoThroughKalmod, unmangled so that dlsym finds it by name.
// kalmo and its module are one program in two files, built together from one tree:
//   - The module holds no copy of kalmotesk_common or of kalmo's own code. What it uses of them
//     (Failure, readPrivateFile, writeAll, saveTypeNamed) it takes from kalmo, which exports its
//     symbols, so each type and function is there once, as is libstdc++: a Failure or
//     HeartbeatLost thrown in the module is caught by kalmo's catch blocks, and strings, vectors
//     and the objects of access.h pass between the two as within one file.
//   - kalmo owns what the entry point makes: it deletes the Access, and every Heartbeat the Access
//     gives, through their virtual destructors. The module is never unloaded.
//   - The entry point's parameters are plain C strings and never change; the first is the version
//     of the kalmo that calls it, and a module of another version refuses it (Access may differ).
#ifndef KALMO_KALMOD_MODULE_H
#define KALMO_KALMOD_MODULE_H

namespace Kalmo {
class Access;
}

extern "C" {

// Access through the kalmod at `url` (http://HOST:PORT/) whose data directory `data` holds its
// control token, both from the runtime file for `device`: a new object for the caller, or nullptr
// when that kalmod does not answer, serves another device or is not connected to it. Throws
// Failure (status 1) when `kalmoVersion` is not the module's own version.
Kalmo::Access* kalmoThroughKalmod(const char* kalmoVersion, const char* device, const char* url,
                                  const char* data);
}

namespace Kalmo {

using KalmodModuleEntry = decltype(&kalmoThroughKalmod);
constexpr const char* kKalmod_Module_Entry = "kalmoThroughKalmod";

}  // namespace Kalmo

#endif
