# bash completion for kestrun                                  -*- shell-script -*-
# Installed as share/bash-completion/completions/kestrun, where bash-completion loads it on first use.
# The option names are those of `kestrun --help`; tests/install/options.sh checks that they agree.

_kestrun() {
    # words and cword are filled by _init_completion; local, so that they do not leak into the shell.
    # shellcheck disable=SC2034
    local cur prev words cword split
    # A --listen URL keeps its colons in one word, as the user sees it.
    _init_completion -s -n : || return

    # kestrun takes these values in any case: they are offered in lower case, for what was typed in either.
    local values=
    case $prev in
        --proto) values='udp tcp tls' ;;
        --key-type) values='pem der' ;;
        --cl-auth) values='no yes require' ;;
        --min-tls) values='1.0 1.1 1.2' ;;
        --log-lvl) values='0 1 2 3 4 5 6' ;;
        --oversize) values='skip disconnect' ;;
        --allow | --deny | --show-from) values='any any4 any6' ;;
        --kafka-key) values='peer host none' ;;
        --severity) values='emerg alert crit err warning notice info debug' ;;
        --facility)
            # The name after the last comma of the list; the names before it stay as typed, and no space
            # follows, so that the list can go on.
            local listed= last=${cur##*,}
            [[ $cur == *,* ]] && listed=${cur%,*},
            mapfile -t COMPREPLY < <(compgen -P "$listed" -W 'kern user mail daemon auth syslog lpr news uucp
                cron authpriv ftp ntp security console solaris-cron local0 local1 local2 local3 local4 local5
                local6 local7' -- "${last,,}")
            ((${#COMPREPLY[@]} == 0)) || compopt -o nospace 2>/dev/null
            return
            ;;
        --listen)
            # The scheme of the URL; the address and the port that follow are the user's own.
            mapfile -t COMPREPLY < <(compgen -W 'udp:// tcp:// tls://' -- "${cur,,}")
            ((${#COMPREPLY[@]} == 0)) || compopt -o nospace 2>/dev/null
            __ltrim_colon_completions "${cur,,}"
            return
            ;;
        --cert | --key | --hosts | --ca-file | --fp-file | --output)
            _filedir
            return
            ;;
        --ca-dir)
            _filedir -d
            return
            ;;
        --intf | --port | --max-len | --max-conn | --disc-idle | --tls-tmout | --pwd | --term | --enc | \
            --peer-limit | --history | --rcvbuf | --refresh | --threads | --match | \
            --metrics | --metrics-peers | --trusted-proxy | --output-files | \
            --kafka | --kafka-topic | --kafka-set | --kafka-timeout)
            # A value of the user's own: nothing to offer.
            return
            ;;
    esac
    if [[ -n $values ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$values" -- "${cur,,}")
        return
    fi
    $split && return

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--proto --intf --port --max-len
            --max-conn --disc-idle --no-oc --no-crlf
            --min-tls --tls-tmout --no-dwa --cert --key --key-type --pwd --hosts --cl-auth
            --default-ca --ca-file --ca-dir --fp-file
            --tmst --no-from --hex --term --enc
            --help --log-lvl
            --json --pri
            --listen --allow --deny --peer-limit --quiet-deny --evict-oldest --oversize --history --rcvbuf
            --refresh --threads --version
            --severity --facility --match --show-from
            --metrics --metrics-peers
            --top
            --accept-proxy --trusted-proxy
            --output --output-files
            --kafka --kafka-topic --kafka-key --kafka-set --kafka-timeout' -- "$cur")
    fi
} &&
    complete -F _kestrun kestrun

# ex: filetype=sh
