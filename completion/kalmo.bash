# bash completion for kalmo
_kalmo() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local commands="ports info read watch history config clock key off"
    case $prev in
        -d|--device)
            COMPREPLY=($(compgen -f -- "${cur:-/dev/tty}"))
            return ;;
        -o|--output|--prometheus)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        -n|-t|--from|--length)
            return ;;
    esac
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -d|--device) ((i++)) ;;
            -*) ;;
            *) command=${words[i]}; break ;;
        esac
    done
    case $command in
        "") COMPREPLY=($(compgen -W "$commands -d --device --json -h --help --version" -- "$cur")) ;;
        read) COMPREPLY=($(compgen -W "cpm cps volts -h" -- "$cur")) ;;
        watch) COMPREPLY=($(compgen -W "-n -t --csv --prometheus -h" -- "$cur")) ;;
        history) COMPREPLY=($(compgen -W "--from --length --all -o --resume -h" -- "$cur")) ;;
        config) COMPREPLY=($(compgen -W "show set --dry-run save-type= data-save-address= -h" -- "$cur")) ;;
        clock) COMPREPLY=($(compgen -W "--utc -h" -- "$cur")) ;;
        key) COMPREPLY=($(compgen -W "0 1 2 3" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -W "-h" -- "$cur")) ;;
    esac
}
complete -F _kalmo kalmo
