/*
 * Builds the roff source of a manual page as one string, from fixed text and from the command
 * definitions it is handed. manualPage joins the parts in page order: the head, an entry for each
 * command or subcommand, the global options, the JSON paragraph and the tail. An entry is
 * assembled from small helpers that return strings, and no state is kept between calls. Names,
 * placeholders and help texts are plain and get escaped on the way in, while a definition's manual
 * text is roff already and goes in untouched.
 */
#include "manual.h"

#include "command_line.h"

namespace Kalmo {

namespace {

// The raw string's own delimiter lets backslashes and quotes reach the page as typed. This text
// never passes through roff(), so its minus signs are escaped by hand, and a prose line must not
// begin with a period or an apostrophe, which roff would take for a request. It has to end with a
// newline, because manualPage appends ".SH COMMANDS" straight after it.
const char* const kHead = R"roff(.TH KALMO 1 "December 2026" "kalmotesk 0.1.0" "User Commands"
.SH NAME
kalmo \- read, log and set up a Kalmo Tesk counting instrument
.SH SYNOPSIS
.B kalmo
.RB [ \-d
.IR DEVICE ]
.RB [ \-\-json ]
.I COMMAND
.RI [ ARGUMENTS ]
.SH DESCRIPTION
.B kalmo
talks to a Kalmo Tesk instrument on a USB serial line through the kalmotesk driver library.
Results go to standard output, one per line; messages, warnings and progress go to standard
error. Every argument is checked before the device is opened: bad input sends nothing.
.PP
kalmo holds an exclusive advisory lock
.RB ( flock (2))
on the device for its whole run, so two runs never interleave their bytes, and begins every
command that talks to the instrument by switching its heartbeat off, so a record left in flight
by a killed
.B watch
never mixes into a reply. An instrument with firmware older than 2.23 gets a warning on standard
error; the command still runs.
.SH DEVICE
.BR \-d " " \fIPATH\fR,
.BR \-\-device " " \fIPATH\fR;
else the environment variable
.BR KALMOTESK_DEVICE ;
else, when exactly one USB serial port is present
.RI ( /dev/serial/by-id/* ,
else
.I /dev/ttyUSB*
and
.IR /dev/ttyACM* ),
that one, named on standard error.
.SH WHEN KALMOD HOLDS THE DEVICE
A device that another program has locked is status 3, unless that program is a
.B kalmod
for the same device: kalmod writes its address and data directory to
.IR $XDG_RUNTIME_DIR/kalmod/NAME.url
(else
.IR /tmp/kalmod\-UID/NAME.url ;
NAME the device's path as kalmod was given it, each '/' a '\-', as
.IR dev\-ttyUSB0.url ),
and under
.B kalmod@.service
to
.IR /run/kalmod/INSTANCE/NAME.url
(mode 0640, readable by the device's group). kalmo looks in its own directory, then in each below
.I /run/kalmod
.RB ( $KALMO_SERVICE_RUNTIME_DIR
instead, for tests), and when the kalmod named there answers, serves this device and is connected, every command goes
through its HTTP API with the same output. info and read volts give what kalmod read when it
connected, and config show the configuration as kalmod last read it (when it connected, or
changed it); history is read between records and needs kalmod's token (see below), not
.BR \-\-allow\-control ,
and is status 1 "try again shortly" while kalmod reads it for another client; read cps is the
next record kalmod stores, read cpm that record's sum of the last 60 records in a row, or status
1 "not known yet" within a minute of kalmod connecting or pausing for a request (through kalmod nothing asks the
instrument for its own counts per minute). watch writes kalmod's records, with two more gaps:
"paused while kalmod served a request" and "kalmod has lost the instrument". clock, config set
(save-type 0 to 3 only), key and off need kalmod started with
.B \-\-allow\-control
and its token, read from
.I DATA/control.token
only when that file is the user's own, mode 0600; otherwise status 1, saying what to do. In the
user's own directory, a file that is a symbolic link, not the user's or open to others is ignored
with a note; below
.IR /run/kalmod ,
one that is a symbolic link, owned by neither root nor its directory's owner, or writable by anyone
but its owner (or in a directory that is), is. One whose kalmod does not answer is ignored, and a
device held by anything else is still status 3.
.PP
The way through kalmod is kalmo's module
.IR kalmo\-kalmod.so ,
installed in the
.I kalmotesk
directory of the library directory (as
.IR /usr/local/lib/kalmotesk/ ),
found from where kalmo itself is and loaded only when a file names a kalmod for a busy device:
a run on the line loads neither it nor the HTTP client it brings. When it cannot be loaded,
status 1 names what is missing; reinstall kalmotesk, or stop kalmod to use the device directly.
)roff";

// After the list of the global options.
const char* const kJson = R"roff(.PP
With
.BR \-\-json ,
ports, info, read, watch and config (show): one JSON object per result (for ports: an array
of {path, by_id, usb_id}); for watch one per line with time, cps, cpm (null when unknown). The
other commands have no JSON form and refuse it (status 2).
)roff";

// Finished roff like kHead, with the same hand-escaped minus signs. It starts with a request,
// which roff sees only at the start of a line, so the text joined before it must end with a
// newline. The examples stand between .nf and .fi, without which roff would fill them into one
// paragraph.
const char* const kTail = R"roff(.SH A NOISY OR DYING LINE
The instrument's replies carry no framing and no checksum, so kalmo looks at what arrives around
each reply and prints no number it has no evidence for.
.IP \(bu 2
A reply counts only when the line was quiet before the command, exactly the reply's bytes came,
and nothing followed within 40 ms. A suspect reply, or history block, is asked for again, three
times in all; when it stays suspect the command ends with status 1: "the line is noisy:" and the
step.
.IP \(bu 2
A reply that stops coming ends after one 0.5 s timeout of silence, however many bytes are
missing.
.IP \(bu 2
.B watch
frames records by time: two bytes arriving together about a second after the last record. A stray
byte between records is noise: a note on standard error and one more
.BR kalmotesk_line_errors_total ,
never a count. A record spoiled by noise is a gap (null), and restarts the minute that cpm sums.
.IP \(bu 2
.B config set
starts from a configuration that two reads in a row agree on, takes exactly one byte as each
acknowledgement, and asks again for one that is spoiled or missing, three times at most. When a
step still fails after the erase went out, it writes the original configuration back (the erase,
its 256 bytes, the commit) rather than leave the memory erased, and says what was sent (the erase,
the writes up to which byte, the commit), whether the original was written back and what the
instrument holds afterwards, with status 1. Status 0 only when two reads back agree with what was
meant.
.IP \(bu 2
A hang-up is reported as "the line hung up", whatever step it hit; a terminal that does not answer
as the instrument gets its line settings back.
.SH EXIT STATUS
.TP
.B 0
Done.
.TP
.B 1
The device could not be opened (not there, no permission, not a serial device), or the
instrument or the line failed; the message names the step and gives the driver's words. Also when
standard output cannot be written (a full disk, an I/O error): "writing to standard output
failed" and the system's reason. Also when a kalmod holds the device and kalmo's module for
going through it cannot be loaded.
.TP
.B 2
Usage: bad command, option or value; nothing was sent.
.TP
.B 3
The device is busy: another program holds its lock, and it is not a kalmod that answers.
.TP
.B 141
The reader of standard output went away (a closed pipe, as with
.BR "| head" );
kalmo ends without a message, as a program ended by SIGPIPE would (the heartbeat of a
.B watch
is switched off first).
.SH EXAMPLES
.nf
kalmotesk-sim \-\- kalmo \-d {} info
kalmo \-\-json info | jq .battery_volts
kalmo watch \-\-csv >> counts.csv
kalmo history \-\-all \-o history.bin
kalmo config set save-type=cpm
.fi
.SH SEE ALSO
.BR kalmotesk (1),
.BR kalmotesk-sim (1)
)roff";

// Minus signs, not hyphens: options are typed as they are shown.
std::string roff(const std::string& text) {
    // "--csv" becomes "\-\-csv". Only '-' changes: a backslash, or a period at the start of a
    // line, keeps its meaning to roff, so this is for plain words and must not be applied twice,
    // which would escape a '-' that has its backslash already.
    std::string out;
    for (char c : text) {
        if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

// Takes plain text and escapes it before adding the font codes. Inline codes, unlike a .B request,
// let several fonts share the one line a tag must fit on. \fR goes back to roman, not to the font
// before, so these pieces are joined side by side and never nested.
std::string bold(const std::string& text) {
    return "\\fB" + roff(text) + "\\fR";
}

// Works as bold does, for the placeholders of option values.
std::string italic(const std::string& text) {
    return "\\fI" + roff(text) + "\\fR";
}

// An option n, count, COUNT gives "-n, --count COUNT" with the names bold and the placeholder
// italic; one without a short name starts at the long form.
std::string optionTag(const OptionDefinition& o) {
    // A shortName of 0 means there is none. The dash is made a std::string first, since adding a
    // char to a literal would move a pointer instead of joining text.
    std::string tag = o.shortName != 0 ? bold(std::string("-") + o.shortName) + ", " : "";
    tag += bold(std::string("--") + o.longName);
    // A null value marks an option that takes none, so no placeholder follows.
    if (o.value) {
        tag += " " + italic(o.value);
    }
    return tag;
}

// `top` is the command a subcommand belongs to, or null for a command that stands alone.
std::string synopsisTag(const CommandDefinition& definition, const CommandDefinition* top) {
    std::string tag = bold(definition.name);
    if (top != nullptr) {
        // The first subcommand is told by its address, so `definition` must be the element inside
        // top->subcommands, not a copy. With a command config whose subcommands are show and set,
        // in that order, the tags begin "config [show]" and "config set".
        tag = &definition == &top->subcommands.front()
                  ? bold(top->name) + " [" + bold(definition.name) + "]"
                  : bold(std::string(top->name) + " " + definition.name);
    }
    for (const OptionDefinition& o : definition.options) {
        // The heading shows one form of each option, the short one if it exists, as in "[-n
        // COUNT]" or "[--csv]"; the list below the entry gives both.
        const std::string form =
            o.shortName != 0 ? std::string("-") + o.shortName : std::string("--") + o.longName;
        tag += " [" + bold(form) + (o.value ? " " + italic(o.value) : "") + "]";
    }
    // An empty string, not null, stands for no arguments: the pointer is read without a check,
    // here as in the dispatcher.
    if (*definition.arguments != '\0') {
        tag += " " + roff(definition.arguments);
    }
    return tag;
}

// One entry: the synopsis as a one-line tag, the text, and the options indented below it.
std::string entry(const CommandDefinition& definition, const CommandDefinition* top) {
    // .TP takes exactly the next line as its tag, which is why synopsisTag must return no newline.
    // definition.manual has to end with one, or the request appended after it would be printed as
    // text.
    std::string text = ".TP\n" + synopsisTag(definition, top) + "\n" + definition.manual;
    if (!definition.options.empty()) {
        text += ".RS\n";
        for (const OptionDefinition& o : definition.options) {
            // The period is added here, so a help text in a definition is a phrase without one.
            text += ".TP\n" + optionTag(o) + "\n" + roff(o.help) + ".\n";
        }
        // .RE undoes the .RS above. Without it the next command's entry would be indented under
        // this one's options.
        text += ".RE\n";
    }
    return text;
}

}  // namespace

// Entries follow the order of `table`, so reordering the commands there reorders the page.
std::string manualPage(const std::vector<const CommandDefinition*>& table) {
    std::string text = kHead;
    text += ".SH COMMANDS\nEvery command takes\n.BR \\-h .\n";
    for (const CommandDefinition* definition : table) {
        // A command with subcommands gets no entry of its own: its name appears through the tags
        // of its subcommands, and its own `manual` is not used here.
        if (definition->subcommands.empty()) {
            text += entry(*definition, nullptr);
        }
        // Runs zero times for a command without subcommands. The loop variable has to stay a
        // reference, because synopsisTag compares addresses.
        for (const CommandDefinition& sub : definition->subcommands) {
            text += entry(sub, definition);
        }
    }
    text += ".SH OPTIONS\n";
    // The same form as a command's options, but without .RS, since these stand at the section's
    // own level.
    for (const OptionDefinition& o : globalOptions()) {
        text += ".TP\n" + optionTag(o) + "\n" + roff(o.help) + ".\n";
    }
    // kJson opens with .PP, which ends the last option's indented text and keeps the paragraph
    // within OPTIONS; kTail then starts a new section.
    return text + kJson + kTail;
}

}  // namespace Kalmo
