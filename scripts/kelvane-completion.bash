# Bash completion for kelvane: options, and the values some of them take.
# Installed as share/bash-completion/completions/kelvane; to try it from the source
# tree: source scripts/kelvane-completion.bash

_kelvane() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local prev=""
    [ "$COMP_CWORD" -gt 0 ] && prev="${COMP_WORDS[COMP_CWORD-1]}"
    local options="--help --version --rtmp --host --port --protocol --playpath --swfUrl
        --tcUrl --pageUrl --app --auth --flashVer --live --flv --resume --no-clobber
        --timeout --buffer --skip --live-wait --live-idle --retries --retry-delay --stop-after
        --keep-metadata --split-every --split-size --split-at-clock --utc --on-part-done
        --report --quiet --verbose --loglevel --conn --cafile --insecure
        -h -r -n -c -l -y -s -t -p -a -u -f -v -o -e -m -b -k -q -V"

    COMPREPLY=()
    case "$prev" in
    --cafile | --report)
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    --on-part-done)
        COMPREPLY=($(compgen -c -- "$cur"))
        return
        ;;
    -o | --flv)
        # A file, or - for standard output.
        COMPREPLY=($(compgen -f -- "$cur"))
        [ "$cur" = "" ] || [ "$cur" = "-" ] && COMPREPLY+=("-")
        return
        ;;
    --loglevel)
        COMPREPLY=($(compgen -W "error warning info debug" -- "$cur"))
        return
        ;;
    -l | --protocol)
        COMPREPLY=($(compgen -W "0 2 3" -- "$cur"))
        return
        ;;
    --conn)
        COMPREPLY=($(compgen -W "B:0 B:1 N: S: Z: O:1 O:0 NB: NN: NS: NZ: NO:" -- "$cur"))
        # The value goes on after the type.
        compopt -o nospace 2>/dev/null
        return
        ;;
    -r | --rtmp | -n | --host | -c | --port | -y | --playpath | -s | --swfUrl | -t | --tcUrl | \
        -p | --pageUrl | -a | --app | -u | --auth | -f | --flashVer | -m | --timeout | \
        -b | --buffer | -k | --skip | --live-wait | --live-idle | --retries | --retry-delay | \
        --stop-after | --split-every | --split-size)
        return # a value of the user's own
        ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    fi
}
complete -F _kelvane kelvane
