// history: downloading the instrument's history memory, block by block, with retries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "access.h"
#include "commands.h"
#include "device.h"
#include "files.h"
#include "output.h"

namespace Kalmo {

using namespace KalmoLab;

namespace {

// The defaults ask for one block from address 0, and an empty file name means a hex dump instead
// of a download. After parseRequest has returned, length is at least 1 and from plus length stays
// within the memory; runHistory relies on both.
struct Request {
    std::uint32_t from = 0;
    std::uint32_t length = kHistory_Data_Maxsize;
    std::string file;
    bool resume = false;
};

// Runs before the device or the disk is touched, so every contradiction between the options ends
// in Refused with nothing to undo.
Request parseRequest(const Invocation& inv) {
    Request r;
    const bool all = inv.given("all");
    const bool from = inv.given("from");
    const bool length = inv.given("length");
    if (from) {
        // The limit here is one below the memory size because this is the address of a byte; the
        // length below is a count and may equal the full size.
        r.from = parseNumber(inv.value("from"), "--from", kHistory_Addr_Maxsize - 1);
    }
    if (length) {
        r.length = parseNumber(inv.value("length"), "--length", kHistory_Addr_Maxsize);
    }
    r.resume = inv.given("resume");
    if (inv.given("output")) {
        r.file = inv.value("output");
        // An explicit empty name would otherwise look the same as no -o at all, and the run would
        // quietly become a hex dump.
        if (r.file.empty()) {
            throw Refused{"-o needs a file name"};
        }
    }
    if (r.resume && r.file.empty()) {
        throw Refused{"--resume continues a download into a file; give -o FILE"};
    }
    if (all && (from || length)) {
        throw Refused{"--all reads the whole memory; leave out --from and --length"};
    }
    if (all) {
        r.from = 0;
        r.length = kHistory_Addr_Maxsize;
    }
    // A zero length would skip the download loop and put an empty file in FILE's place. Progress
    // also divides by the length.
    if (r.length == 0) {
        throw Refused{"--length must be at least 1"};
    }
    // The sum is taken in 64 bits so that it cannot wrap. With the 65536-byte memory, 61440 + 4096
    // = 65536 is accepted and 65535 + 2 = 65537 is refused. The default length is not trimmed to
    // fit: --from 65000 alone gives 65000 + 4096 = 69096 and is refused too.
    if (static_cast<std::uint64_t>(r.from) + r.length > kHistory_Addr_Maxsize) {
        throw Refused{"--from " + std::to_string(r.from) + " with --length " +
                      std::to_string(r.length) + " runs past the end of the " +
                      std::to_string(kHistory_Addr_Maxsize) + "-byte memory"};
    }
    return r;
}

// bytes done, rate and time left, redrawn in place; only on a terminal. Bytes kept from an
// earlier run count as done but not into the rate.
class Progress {
public:
    // The clock starts here, so the object is made after the part file is opened and just before
    // the first block is read.
    Progress(std::uint32_t total, std::uint32_t kept)
        : total(total), kept(kept), shown(::isatty(STDERR_FILENO) == 1), start(Clock::now()) {}
    void update(std::uint32_t done) {
        if (!shown) {
            return;
        }
        // With total 65536, kept 16384 and done 32768 after 4 s, the rate is 16384 / 4 = 4096 B/s,
        // the bar has 15 of its 30 marks and the time left is 32768 / 4096 = 8 s, shown as 0:08.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double rate = seconds > 0 ? (done - kept) / seconds : 0;
        const int width = 30;
        // This stays within 0 to 30 because done never passes total and total is never 0.
        const int filled = static_cast<int>(static_cast<double>(done) / total * width);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(width, '.');
        // Without a rate yet there is nothing to divide by, and the time left shows as 0:00.
        const double left = rate > 0 ? (total - done) / rate : 0;
        std::fprintf(stderr, "\r[%s] %u/%u bytes  %.0f B/s  %d:%02d left ", bar.c_str(), done,
                     total, rate, static_cast<int>(left) / 60, static_cast<int>(left) % 60);
        std::fflush(stderr);
    }
    // The bar is drawn without a newline, so this must come before any other message on the
    // terminal; runHistory calls it on success and before it throws from the loop.
    void end() {
        if (shown) {
            std::fprintf(stderr, "\n");
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    std::uint32_t total;
    std::uint32_t kept;
    bool shown;
    Clock::time_point start;
};

std::string reason(int error) {
    return std::strerror(error);
}

// Before anything is opened or sent: a link, directory or device at FILE or FILE.part would be
// written through or replaced, and a directory that takes no new file would fail only later.
void checkOutputPaths(const std::string& file, const std::string& part) {
    // A path that does not exist passes both tests. Failing to look at a path is a Failure, while
    // finding the wrong kind of thing there is a Refused, which gives a different exit status.
    for (const std::string& path : {file, part}) {
        const Entry e = lookAt(path);
        if (e.error != 0) {
            throw Failure{kExit_Failed,
                          "cannot write " + path + ": " + reason(e.error) + "; nothing was sent"};
        }
        if (e.exists && !e.regular) {
            throw Refused{path + " is " + e.kind +
                          ", not a regular file; kalmo writes only regular files there: "
                          "remove it or choose another -o FILE"};
        }
    }
    // One probe covers both names, since FILE.part is FILE with a suffix and so lies in the same
    // directory.
    if (const int error = probeBeside(part); error != 0) {
        throw Failure{kExit_Failed,
                      "cannot write " + part + ": " + reason(error) + "; nothing was sent"};
    }
}

// FILE.part's descriptor, closed however the download ends.
struct PartFile {
    // Copying is forbidden because two copies would close the same descriptor, the second time
    // perhaps after the number had been given to another file.
    PartFile() = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // -1 means no file is open. runHistory also reads it as the choice between writing raw bytes
    // and printing a hex dump.
    int fd = -1;
};

// Called with the device locked, so that a run that finds it busy or missing leaves the good
// blocks of an earlier run alone. The bytes kept from that run: whole blocks only, since a
// block's tail may be what a failing write left.
std::uint32_t openPart(const Request& r, const std::string& part, PartFile& out) {
    // Returns how many bytes of the request are already in the file and leaves the descriptor
    // positioned right after them, so the caller can start its count there and simply go on
    // writing.
    if (r.resume) {
        // O_NONBLOCK: a pipe put there since the checks must not hang the run.
        out.fd = ::open(part.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (out.fd >= 0) {
            struct stat st {};
            // The check is made on the open descriptor, not on the path, so what is tested is the
            // very file that will be written.
            if (::fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                throw Failure{kExit_Failed, "cannot resume from " + part +
                                                ": it is no longer a regular file; nothing was "
                                                "read: remove it and run again"};
            }
            const auto size = static_cast<std::uint64_t>(st.st_size);
            // A 10000-byte part of a 65536-byte request keeps 10000 - 1808 = 8192 bytes. A part at
            // least as long as the request is cut to the request's length, even if that is not a
            // multiple of the block size; then nothing is left to read and the run only has to
            // rename it.
            const std::uint32_t kept =
                size >= r.length ? r.length
                                 : static_cast<std::uint32_t>(size - size % kHistory_Data_Maxsize);
            // Opening leaves the position at 0, so without the seek the new blocks would overwrite
            // the kept ones. The truncation drops the partial block first.
            if (::ftruncate(out.fd, kept) != 0 || ::lseek(out.fd, kept, SEEK_SET) < 0) {
                throw Failure{kExit_Failed, "cannot resume from " + part + ": " + reason(errno) +
                                                "; nothing was read"};
            }
            if (kept > 0) {
                std::cerr << "kalmo: resuming " << part << ": " << kept << " bytes kept, "
                          << r.length - kept << " to read" << std::endl;
            }
            return kept;
        }
        // Only a missing file leads to a fresh start. Any other error, such as a symbolic link
        // rejected by O_NOFOLLOW, stops the run and leaves what is there alone.
        if (errno != ENOENT) {
            throw Failure{kExit_Failed, "cannot resume from " + part + ": " + reason(errno) +
                                            "; nothing was read"};
        }
        std::cerr << "kalmo: " << part << " not found; downloading from the start" << std::endl;
    } else if (::unlink(part.c_str()) != 0 && errno != ENOENT) {
        throw Failure{kExit_Failed, "cannot remove the earlier " + part + ": " + reason(errno) +
                                        "; nothing was read"};
    }
    // O_EXCL makes the open fail if something has appeared at the path since it was found missing
    // or removed, instead of writing into it. The umask reduces the 0666.
    out.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out.fd < 0) {
        throw Failure{kExit_Failed, "cannot create " + part + ": " + reason(errno) +
                                        "; nothing was read: remove what is there and run again"};
    }
    return 0;
}

// FILE.part on disk, then in FILE's place, provided FILE is still absent or a regular file.
void completeFile(const Request& r, const std::string& part, PartFile& out) {
    // The data is forced to disk before the rename; otherwise a crash soon after could leave
    // FILE's name on incomplete contents. The first error is the one reported, but the close
    // happens in either case.
    int error = ::fsync(out.fd) == 0 ? 0 : errno;
    if (::close(out.fd) != 0 && error == 0) {
        error = errno;
    }
    // Cleared even when close failed, so that the destructor does not close the number a second
    // time.
    out.fd = -1;
    if (error != 0) {
        throw Failure{kExit_Failed, "writing " + part + " failed: " + reason(error) + " (" +
                                        r.file + " was not written); run again to download it"};
    }
    // The download can take a while, so the check from before it is repeated here. A failure at
    // this point keeps the finished part file, and the message tells the user how to put it in
    // place by hand.
    const Entry e = lookAt(r.file);
    if (e.error != 0 || (e.exists && !e.regular)) {
        throw Failure{kExit_Failed, "cannot replace " + r.file + ": " +
                                        (e.error != 0 ? reason(e.error) : "it became " + e.kind) +
                                        "; the whole download is in " + part +
                                        ": move what is at " + r.file + " away and rename " + part +
                                        " to it"};
    }
    // Both names are in one directory, so rename swaps the file in as one step: a reader of FILE
    // sees the old contents or the complete new ones.
    if (std::rename(part.c_str(), r.file.c_str()) != 0) {
        throw Failure{kExit_Failed, "cannot rename " + part + " to " + r.file + ": " +
                                        reason(errno) + "; the whole download is in " + part};
    }
}

}  // namespace

namespace {

// The order matters: options, then output paths, then the device, then the part file, then the
// blocks, and FILE itself last. Each step can fail without spoiling what an earlier run left.
int runHistory(const Invocation& inv) {
    const Request r = parseRequest(inv);
    const std::string part = r.file + ".part";
    if (!r.file.empty()) {
        checkOutputPaths(r.file, part);
    }
    const std::unique_ptr<Access> a = reach(inv);
    PartFile out;
    // Counts the good bytes from r.from on. With -o it also equals the length of the whole part of
    // FILE.part, which is what makes --resume possible.
    std::uint32_t done = r.file.empty() ? 0 : openPart(r, part, out);
    Progress progress(r.length, done);
    while (done < r.length) {
        const std::uint32_t address = r.from + done;
        // The last block may be shorter: 10000 bytes are read as 4096, 4096 and 1808. The loop
        // condition keeps the subtraction above zero.
        const std::uint32_t length = std::min(kHistory_Data_Maxsize, r.length - done);
        char where[16];
        std::snprintf(where, sizeof where, "0x%04x", static_cast<unsigned>(address));
        std::string block;
        // This loop does not retry, so a Failure that arrives here ends the download. It is
        // rethrown with the number of good bytes added and, with -o, how to continue.
        try {
            block = a->historyBlock(address, length,
                                    "reading history block at " + std::string(where) + " (" +
                                        std::to_string(length) + " bytes)");
        } catch (const Failure& f) {
            progress.end();
            std::string message = f.message + "; " + std::to_string(done) + " bytes from " +
                                  std::to_string(r.from) + " are good";
            if (!r.file.empty()) {
                message += " and are in " + part + " (" + r.file +
                           " was not written); run again with --resume to continue";
            }
            throw Failure{kExit_Failed, message};
        }
        if (out.fd >= 0) {
            // A failed write may leave part of this block in the file, but done still excludes it.
            // If the third block breaks off after 1000 bytes, the file has 9192 bytes and --resume
            // keeps 8192.
            if (const int error = writeAll(out.fd, block.data(), length); error != 0) {
                progress.end();
                throw Failure{kExit_Failed, "writing " + part + " failed: " + reason(error) + "; " +
                                                std::to_string(done) + " bytes from " +
                                                std::to_string(r.from) + " are good and are in " +
                                                part + " (" + r.file +
                                                " was not written); run again with --resume to "
                                                "continue"};
            }
        } else {
            emit(hexDump(reinterpret_cast<const unsigned char*>(block.data()), length, address));
        }
        // Advanced only after the block has been written or printed, so the counts in the error
        // messages never include a lost block.
        done += length;
        progress.update(done);
    }
    progress.end();
    // Reached only when every requested byte is in the part file, including a resumed run that had
    // nothing left to read.
    if (out.fd >= 0) {
        completeFile(r, part, out);
    }
    return kExit_Done;
}

}  // namespace

// The option names listed here are the ones parseRequest looks up, so a name must change in both
// places. The help texts spell out the block and memory sizes as numbers, while the code takes
// them from constants.
const CommandDefinition kHistory_Command{
    "history",
    "",
    "download history memory (hex dump or raw FILE)",
    "Reads history memory in blocks of at most 4096 bytes; default 4096 bytes from 0. Numbers\n"
    "are decimal or 0x hexadecimal. -o FILE writes FILE.part and renames it when complete;\n"
    "FILE and FILE.part must be absent or regular files (a link, directory or device is\n"
    "refused). --resume keeps the whole 4096-byte blocks that an earlier run with the same\n"
    "--from, --length or --all left in FILE.part, and reads only the rest.\n",
    R"(Reads history memory in blocks of at most 4096 bytes (default 4096 bytes from 0;
.BR \-\-all :
65536 bytes from 0). With
.B \-o
the raw bytes go to FILE, written as FILE.part and renamed only when every byte arrived; without,
a hex dump. FILE and FILE.part must each be absent or a regular file: a symbolic link, a
directory or a device there is refused with status 2, and a directory that takes no new file with
status 1, before anything is sent. FILE.part is left alone until the device is open and locked,
then made anew (never written through a link) and renamed over FILE once complete. A failing
block is tried twice more; a block that still fails ends the download with status 1, the good
blocks kept in FILE.part.
.B \-\-resume
(with
.B \-o
and the same
.BR \-\-from ,
.B \-\-length
or
.B \-\-all
as the run that failed) keeps the whole 4096-byte blocks in FILE.part, counted from
.BR \-\-from ,
and reads only the rest; without FILE.part it downloads from the start. Numbers are decimal or 0x
hexadecimal.
)",
    {
        {"from", 0, "ADDRESS", "first byte (0 to 65535)", nullptr},
        {"length", 0, "N", "how many bytes (1 to 65536, within the 65536-byte memory)", nullptr},
        {"all", 0, nullptr, "the whole memory, 65536 bytes from 0", nullptr},
        {"output", 'o', "FILE", "raw bytes to FILE; without it a hex dump to standard output",
         "<files>"},
        {"resume", 0, nullptr, "with -o: read only what an earlier run left to read", nullptr},
    },
    {},
    false,
    true,
    runHistory,
    {},
};

}  // namespace Kalmo
