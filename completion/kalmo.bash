# bash completion for kalmo, made by 'kalmo --print-completion' from the commands'
# definitions in kalmo/*.cpp: change those, then run
# 'cmake --build --preset default --target kalmo-docs' rather than editing this file.

# What the words after CONTEXT may be: options, those of them that take a value, words,
# and whether a word names a (sub)command.
_kalmo_context() {
    switches=0
    case $1 in
        "")
            options="-d --device --json -h --help --version"
            values="-d --device"
            wordlist="ports info read watch history config clock key off udev-rule"
            switches=1 ;;
        "ports")
            options="-d --device --json -h --help --version"
            values="-d --device"
            wordlist=""
            ;;
        "info")
            options="-d --device --json -h --help --version"
            values="-d --device"
            wordlist=""
            ;;
        "read")
            options="-d --device --json -h --help --version"
            values="-d --device"
            wordlist="cpm cps volts"
            ;;
        "watch")
            options="-n --count -t --time --csv --prometheus -d --device --json -h --help --version"
            values="-n --count -t --time --prometheus -d --device"
            wordlist=""
            ;;
        "history")
            options="--from --length --all -o --output --resume -d --device --json -h --help --version"
            values="--from --length -o --output -d --device"
            wordlist=""
            ;;
        "config")
            options="-d --device --json -h --help --version"
            values="-d --device"
            wordlist="show set"
            switches=1 ;;
        "config show")
            options="-d --device --json -h --help --version"
            values="-d --device"
            wordlist=""
            ;;
        "config set")
            options="--dry-run -d --device --json -h --help --version"
            values="-d --device"
            wordlist="save-type= data-save-address="
            ;;
        "clock")
            options="--utc -d --device --json -h --help --version"
            values="-d --device"
            wordlist=""
            ;;
        "key")
            options="-d --device --json -h --help --version"
            values="-d --device"
            wordlist="0 1 2 3"
            ;;
        "off")
            options="-d --device --json -h --help --version"
            values="-d --device"
            wordlist=""
            ;;
        "udev-rule")
            options="--file-name -d --device --json -h --help --version"
            values="-d --device"
            wordlist=""
            ;;
        *)
            options="-d --device --json -h --help --version"
            values="-d --device"
            wordlist="" ;;
    esac
}

# What completes the value of OPTION (or KEY=) in CONTEXT.
_kalmo_value() {
    case "$1 $2" in
        "watch --prometheus") echo "<files>" ;;
        "history -o"|"history --output") echo "<files>" ;;
        "config set save-type=") echo "off cps cpm cph" ;;
        *" -d"|*" --device") echo "<devices>" ;;
    esac
}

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
