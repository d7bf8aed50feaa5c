// Bytes in, whole commands out. A command on the wire is "<", an upper-case name, a number of
// raw parameter bytes fixed by the name, then ">>"; there is no length field and no checksum,
// so the parser must know every name and its parameter count.
#ifndef KALMOSIM_FRAMES_H
#define KALMOSIM_FRAMES_H

#include <cstddef>
#include <string>
#include <vector>

namespace KalmoSim {

// One whole command: its name (without "<") and its raw parameter bytes.
struct Command {
    std::string name;
    std::string params;
};

// Raw parameter bytes that follow the name, or -1 when the name is no command of the instrument.
int parameterCount(const std::string& name);

// The exact bytes of a command as it travels: "<" + name + params + ">>".
std::string frameBytes(const Command& cmd);

// The log line of one command: "<", the name, each parameter byte as \xHH, ">>"
// (for example <SETDATEMM\x03>> or <WCFG\x07\x5a>>).
std::string describeFrame(const Command& cmd);

// The length of the whole command that starts at bytes[at] ("<" included), with the command in
// cmd; 0 when none starts there.
std::size_t frameAt(const std::string& bytes, std::size_t at, Command& cmd);

// Incremental parser: feed it whatever the line delivered, in pieces of any size, and it
// returns each command as soon as its last byte arrived. Bytes that cannot belong to a command
// (an unknown name, a frame whose ">>" is missing) are skipped and counted; the parser then
// looks for the next "<", also inside the bytes of the frame it gave up on.
class FrameParser {
public:
    std::vector<Command> feed(const std::string& bytes);
    std::vector<Command> feed(const char* data, std::size_t size);
    // Bytes skipped as garbage so far.
    std::size_t skipped() const { return skippedCount; }
    // Bytes held back because they may still become a command.
    std::size_t pending() const { return buffer.size(); }

private:
    std::string buffer;
    std::size_t skippedCount = 0;
};

}  // namespace KalmoSim

#endif
