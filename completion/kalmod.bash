# bash completion for kalmod(8): its options; a device for -d, a directory for --data, the
# levels for --log-level, files for the MQTT password and CA.
_kalmod() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} w
    COMPREPLY=()
    case $prev in
        -d | --device)
            # The ports an instrument is likely on first; any path once something is typed.
            if [[ -z $cur ]]; then
                for w in /dev/serial/by-id/* /dev/kalmotesk-* /dev/ttyUSB* /dev/ttyACM*; do
                    [[ -e $w ]] && COMPREPLY+=("$w")
                done
            fi
            if ((${#COMPREPLY[@]} == 0)); then
                COMPREPLY=($(compgen -f -- "${cur:-/dev/}"))
                compopt -o filenames 2>/dev/null
            fi
            return 0
            ;;
        --data)
            COMPREPLY=($(compgen -d -- "$cur"))
            compopt -o filenames 2>/dev/null
            return 0
            ;;
        --log-level)
            COMPREPLY=($(compgen -W "error warning info debug" -- "$cur"))
            return 0
            ;;
        --mqtt-password-file | --mqtt-ca)
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2>/dev/null
            return 0
            ;;
        --mqtt)
            COMPREPLY=($(compgen -W "mqtt:// mqtts://" -- "$cur"))
            compopt -o nospace 2>/dev/null
            return 0
            ;;
        --listen | --allow-host | --retention | --period | --mqtt-topic)
            return 0
            ;;
    esac
    COMPREPLY=($(compgen -W "-d --device --listen --data --allow-control --allow-host
        --retention --period --log-level --mqtt --mqtt-topic --mqtt-password-file --mqtt-ca
        --discovery --discovery= -h --help --version" -- "$cur"))
    return 0
}
complete -F _kalmod kalmod
