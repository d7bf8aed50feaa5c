/*
 * Builds the help texts from the command definitions, so that the list of commands and the help
 * for one command come from the same data. Both entry points expand a command through forms(),
 * which pairs each form with its synopsis. mainUsage then lays out the summaries in columns, while
 * commandUsage prints the synopses first and the descriptions with their options after them. The
 * functions only return strings and share no changing state.
 */
#include "usage.h"

#include "command_line.h"

namespace Kalmo {

namespace {

constexpr std::size_t kSummary_Column = 36;
constexpr std::size_t kHelp_Column = 22;

// The compact form for a synopsis: the short letter wins, and the long name is used only when
// there is none, as in "[-n COUNT]" or "[--raw]".
std::string shortForm(const OptionDefinition& o) {
    std::string form =
        o.shortName != 0 ? std::string("-") + o.shortName : std::string("--") + o.longName;
    if (o.value) {
        form += std::string(" ") + o.value;
    }
    return "[" + form + "]";
}

constexpr std::size_t kWidth = 92;

// `left`, then `text` from `column` on, wrapped at kWidth: on the same line when it fits,
// else from the next.
std::string columns(const std::string& left, const std::string& text, std::size_t column) {
    std::string out = left;
    // At least two spaces must separate the columns. With column 22, a left part of 20 characters
    // stays on the line, and one of 21 sends the text to the next.
    if (left.size() + 2 > column) {
        out += "\n" + std::string(column, ' ');
    } else {
        out += std::string(column - left.size(), ' ');
    }
    // Counts the characters on the current line. Both branches above have brought the output to
    // exactly this column.
    std::size_t width = column;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find(' ', from);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(from, end - from);
        // The first word of a line is never wrapped, so one too long for the line is written whole
        // instead of leaving a blank line. The 1 is the space before the word: at width 87 a
        // four-letter word ends at 92 and stays, a five-letter one moves down.
        if (width > column && width + 1 + word.size() > kWidth) {
            out += "\n" + std::string(column, ' ');
            width = column;
        }
        if (width > column) {
            out += ' ';
            ++width;
        }
        out += word;
        width += word.size();
        // Steps over the space. After the last word this passes the end of the text, which ends
        // the loop.
        from = end + 1;
    }
    return out + "\n";
}

// The lines that introduce the options: each form and its help.
std::string optionLines(const std::vector<OptionDefinition>& options) {
    std::string text;
    for (const OptionDefinition& o : options) {
        // Four spaces take the place of "-x, ", so the long names line up whether or not an option
        // has a letter.
        const std::string form = o.shortName != 0 ? optionForm(o) : "    " + optionForm(o);
        text += columns("  " + form, o.help, kHelp_Column);
    }
    return text;
}

std::string lead(const CommandDefinition& definition) {
    return std::string("kalmo ") + (definition.device ? "[-d DEVICE] " : "") +
           (definition.json ? "[--json] " : "");
}

// Each form of the command, with its own synopsis.
std::vector<std::pair<const CommandDefinition*, std::string>> forms(
    const CommandDefinition& definition) {
    // The pointers refer to the definition passed in or to its subcommands, so it must outlive the
    // result. A command that has subcommands gets no entry of its own.
    std::vector<std::pair<const CommandDefinition*, std::string>> all;
    if (definition.subcommands.empty()) {
        all.emplace_back(&definition, synopsis(definition));
    }
    for (const CommandDefinition& sub : definition.subcommands) {
        all.emplace_back(&sub, synopsis(sub, &definition));
    }
    return all;
}

}  // namespace

std::string optionForm(const OptionDefinition& o) {
    std::string form = o.shortName != 0 ? std::string("-") + o.shortName + ", " : "";
    form += std::string("--") + o.longName;
    if (o.value) {
        form += std::string(" ") + o.value;
    }
    return form;
}

std::string synopsis(const CommandDefinition& definition, const CommandDefinition* top) {
    std::string text = definition.name;
    if (top != nullptr) {
        // The first subcommand is recognised by its address and bracketed, as the one that may be
        // left out: "top [first]", then "top second". The definition must therefore be the element
        // inside top, not a copy; forms() passes a reference for this reason.
        text = top->name + std::string(&definition == &top->subcommands.front() ? " [" : " ") +
               definition.name + (&definition == &top->subcommands.front() ? "]" : "");
    }
    for (const OptionDefinition& o : definition.options) {
        text += " " + shortForm(o);
    }
    // The arguments must be a valid pointer; an empty string adds nothing, not even a trailing
    // space.
    if (*definition.arguments != '\0') {
        text += std::string(" ") + definition.arguments;
    }
    return text;
}

std::string mainUsage(const std::vector<const CommandDefinition*>& table) {
    std::string text = "usage: kalmo [-d DEVICE] [--json] COMMAND [ARGUMENTS]\n";
    text +=
        "       kalmo COMMAND -h        help for one command\n"
        "\n"
        "Reads, logs and sets up a Kalmo Tesk counting instrument on a USB serial line.\n"
        "\n"
        "commands:\n";
    for (const CommandDefinition* definition : table) {
        // A command with three subcommands takes three entries here, each with its own summary.
        for (const auto& [form, line] : forms(*definition)) {
            text += columns("  " + line, form->summary, kSummary_Column);
        }
    }
    text += "\noptions:\n" + optionLines(globalOptions());
    text +=
        "\n"
        "Results go to standard output, messages to standard error.\n"
        "exit status: 0 done; 1 the device could not be opened, or the instrument or the line\n"
        "failed, or standard output could not be written; 2 usage (bad command, option or value;\n"
        "nothing was sent); 3 the device is busy (another program holds it); 141 the reader of\n"
        "standard output went away (as with | head), without a message.\n";
    return text;
}

std::string commandUsage(const CommandDefinition& definition) {
    std::string text;
    const auto all = forms(definition);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Later lines are indented by seven spaces, the length of "usage: ", so the forms line up.
        // The lead comes from the form itself, so subcommands can differ in whether they show -d
        // or --json.
        text += std::string(i == 0 ? "usage: " : "       ") + lead(*all[i].first) + all[i].second +
                "\n";
    }
    for (const auto& [form, line] : all) {
        // With a single form the usage line already names it, so the name is put before the
        // description only when there are several to tell apart.
        if (all.size() > 1) {
            text += std::string(form->name) + ": ";
        }
        text += form->description + optionLines(form->options);
    }
    return text;
}

}  // namespace Kalmo
