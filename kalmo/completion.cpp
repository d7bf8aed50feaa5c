/*
 * Writes a bash script from the command definitions. contextsOf() flattens the tree of commands
 * into one context for each command and subcommand and gathers the branches that complete values;
 * bashCompletion() prints these as the shell functions _kalmo_context and _kalmo_value and appends
 * the fixed engine, which calls both. While completing, the engine walks the words typed so far
 * and joins command names with a space, so the context names made here must have just that form,
 * as in "config set".
 */
#include "completion.h"

#include "command_line.h"

namespace Kalmo {

namespace {

// What does not depend on the commands: reading the words, and completing a class or a list.
const char* const kEngine = R"bash(
# Paths; a directory gets its slash and no space, so the name inside follows at once.
_kalmo_paths() {
    local p
    while IFS= read -r p; do
        [[ -d $p && $p != */ ]] && p+=/
        COMPREPLY+=("$p")
    done < <(compgen "$1" -- "$2")
    compopt -o filenames 2>/dev/null
    [[ ${#COMPREPLY[@]} == 1 && $COMPREPLY == */ ]] && compopt -o nospace 2>/dev/null
}

# Completes the typed $2 from $1 (words, or <files>, <dirs>, <devices>); $3 is what comes before
# it in the word, as in KEY=, which readline keeps when '=' breaks words.
_kalmo_offer() {
    local w
    COMPREPLY=()
    case $1 in
        "<files>") _kalmo_paths -f "$2" ;;
        "<dirs>") _kalmo_paths -d "$2" ;;
        "<devices>")
            if [[ -z $2 ]]; then
                for w in /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM*; do
                    [[ -e $w ]] && COMPREPLY+=("$w")
                done
            fi
            ((${#COMPREPLY[@]})) || _kalmo_paths -f "${2:-/dev/}" ;;
        "") ;;
        *) COMPREPLY=($(compgen -W "$1" -- "$2")) ;;
    esac
    if [[ -n $3 && $COMP_WORDBREAKS != *=* ]]; then
        COMPREPLY=("${COMPREPLY[@]/#/$3}")
    fi
    [[ ${#COMPREPLY[@]} == 1 && $COMPREPLY == *= ]] && compopt -o nospace 2>/dev/null
    return 0
}

_kalmo() {
    # bash splits KEY=VALUE and --opt=value at '='; joined again, each is one word as typed.
    local words=() i w joined=0
    for ((i = 0; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if ((i > 1)) && [[ $w == = || $joined == 1 ]]; then
            words[-1]+=$w
            [[ $w == = ]] && joined=1 || joined=0
        else
            words+=("$w")
        fi
    done
    local cur=${words[-1]} context="" given=" " value="" ended=0
    local options values wordlist switches
    _kalmo_context ""
    for ((i = 1; i < ${#words[@]} - 1; i++)); do
        w=${words[i]}
        if [[ -n $value ]]; then
            value=""
        elif ((!ended)) && [[ $w == -- ]]; then
            ended=1
        elif ((!ended)) && [[ $w == -* ]]; then
            [[ " $values " == *" $w "* ]] && value=$w
        elif ((switches)); then
            context=${context:+$context }$w
            _kalmo_context "$context"
            ended=0
        else
            given+="$w ${w%%=*}= "
        fi
    done
    if [[ -n $value ]]; then
        _kalmo_offer "$(_kalmo_value "$context" "$value")" "$cur" ""
    elif ((!ended)) && [[ $cur == --*=* ]]; then
        _kalmo_offer "$(_kalmo_value "$context" "${cur%%=*}")" "${cur#*=}" "${cur%%=*}="
    elif ((!ended)) && [[ $cur == -* ]]; then
        _kalmo_offer "$options" "$cur" ""
    elif [[ $cur == *=* ]]; then
        _kalmo_offer "$(_kalmo_value "$context" "${cur%%=*}=")" "${cur#*=}" "${cur%%=*}="
    else
        local offer=""
        for w in $wordlist; do
            [[ $given == *" $w "* ]] || offer+=" $w"
        done
        _kalmo_offer "$offer" "$cur" ""
    fi
}
complete -F _kalmo kalmo
)bash";

// The letters and long names in one space-separated string; with `valued`, only of options that
// take a value. The global options give "-d --device --json -h --help --version", and "-d
// --device" when valued. The engine searches the second list to learn that the next word is a
// value and not a command or argument.
std::string optionWords(const std::vector<OptionDefinition>& options, bool valued) {
    std::string text;
    for (const OptionDefinition& o : options) {
        if (valued && !o.value) {
            continue;
        }
        if (o.shortName != 0) {
            text += std::string(text.empty() ? "" : " ") + "-" + o.shortName;
        }
        text += std::string(text.empty() ? "" : " ") + "--" + o.longName;
    }
    return text;
}

// Nothing is escaped: inside double quotes bash still acts on quotes, dollar signs, backquotes and
// backslashes, so names and completions must contain none of them.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// One branch of _kalmo_context. `switches` is true when the next plain word names a subcommand and
// so leads to another context.
struct Context {
    std::string name;
    std::vector<OptionDefinition> options;
    std::string words;
    bool switches;
};

// Adds the definition's context to `all`, then those of its subcommands by recursion, with the
// full name so far as their prefix. The branches for _kalmo_value are appended to `values` on the
// way.
void contextsOf(const CommandDefinition& definition, const std::string& prefix,
                std::vector<Context>& all, std::string& values) {
    const std::string name = prefix.empty() ? definition.name : prefix + " " + definition.name;
    std::vector<OptionDefinition> options = definition.options;
    options.insert(options.end(), globalOptions().begin(), globalOptions().end());
    std::string words;
    for (const CommandDefinition& sub : definition.subcommands) {
        words += std::string(words.empty() ? "" : " ") + sub.name;
    }
    for (const WordDefinition& w : definition.words) {
        words += std::string(words.empty() ? "" : " ") + w.word;
        // For save-type= this writes the branch "config set save-type=" with its four names.
        // data-save-address= has no completion and gets no branch, so _kalmo_value prints nothing
        // and nothing is offered.
        if (w.completion) {
            values += "        " + quoted(name + " " + w.word) + ") echo " + quoted(w.completion) +
                      " ;;\n";
        }
    }
    // Only the command's own options: the global ones would repeat the same branch in each
    // context, and bashCompletion() adds them once for all.
    for (const OptionDefinition& o : definition.options) {
        if (o.value && o.completion) {
            std::string pattern;
            if (o.shortName != 0) {
                pattern = quoted(name + " -" + o.shortName) + "|";
            }
            pattern += quoted(name + " --" + o.longName);
            values += "        " + pattern + ") echo " + quoted(o.completion) + " ;;\n";
        }
    }
    // The context's options include the global ones because the parser accepts those after a
    // command too.
    all.push_back({name, options, words, !definition.subcommands.empty()});
    for (const CommandDefinition& sub : definition.subcommands) {
        contextsOf(sub, name, all, values);
    }
}

}  // namespace

std::string bashCompletion(const std::vector<const CommandDefinition*>& table) {
    std::vector<Context> contexts;
    std::string values;
    std::string commands;
    for (const CommandDefinition* definition : table) {
        commands += std::string(commands.empty() ? "" : " ") + definition->name;
        contextsOf(*definition, "", contexts, values);
    }
    for (const OptionDefinition& o : globalOptions()) {
        if (o.value && o.completion) {
            // The star stands outside the quotes, so it matches any context, also the empty one
            // before a command, where the text tested is " --device". These branches follow the
            // commands' own, and since bash takes the first that matches, a command's own
            // completion wins.
            std::string pattern = "*\" --" + std::string(o.longName) + "\"";
            if (o.shortName != 0) {
                pattern = "*\" -" + std::string(1, o.shortName) + "\"|" + pattern;
            }
            values += "        " + pattern + ") echo " + quoted(o.completion) + " ;;\n";
        }
    }
    std::string text =
        "# bash completion for kalmo, made by 'kalmo --print-completion' from the commands'\n"
        "# definitions in kalmo/*.cpp: change those, then run\n"
        "# 'cmake --build --preset default --target kalmo-docs' rather than editing this file.\n"
        "\n"
        "# What the words after CONTEXT may be: options, those of them that take a value, words,\n"
        "# and whether a word names a (sub)command.\n"
        "_kalmo_context() {\n"
        "    switches=0\n"
        "    case $1 in\n";
    const std::string globals = optionWords(globalOptions(), false);
    const std::string globalValues = optionWords(globalOptions(), true);
    // The empty context is the state before a command is typed: the words are the commands, and
    // the first plain word switches to one of them.
    text += "        \"\")\n            options=" + quoted(globals) +
            "\n            values=" + quoted(globalValues) +
            "\n            wordlist=" + quoted(commands) + "\n            switches=1 ;;\n";
    for (const Context& c : contexts) {
        text += "        " + quoted(c.name) +
                ")\n            options=" + quoted(optionWords(c.options, false)) +
                "\n            values=" + quoted(optionWords(c.options, true)) +
                "\n            wordlist=" + quoted(c.words) + "\n";
        // A context without subcommands need not clear `switches`, because the function sets it to
        // 0 before its case.
        text += c.switches ? "            switches=1 ;;\n" : "            ;;\n";
    }
    // A name that fits no context, such as a mistyped command, still gets the global options but
    // no words.
    text += "        *)\n            options=" + quoted(globals) +
            "\n            values=" + quoted(globalValues) +
            "\n            wordlist=\"\" ;;\n    esac\n}\n\n";
    text +=
        "# What completes the value of OPTION (or KEY=) in CONTEXT.\n"
        "_kalmo_value() {\n"
        "    case \"$1 $2\" in\n" +
        values + "    esac\n}\n";
    // The engine can follow the functions it calls, and it ends with the `complete` line that
    // registers _kalmo for kalmo.
    return text + kEngine;
}

}  // namespace Kalmo
