# bash completion for kestrun                                  -*- shell-script -*-
# Installed as share/bash-completion/completions/kestrun, where bash-completion loads it on first use.
# The option names are those of `kestrun --help`; tests/install/options.sh checks that they agree.

_kestrun() {
    # words and cword are filled by _init_completion; local, so that they do not leak into the shell.
    # shellcheck disable=SC2034
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        --proto)
            mapfile -t COMPREPLY < <(compgen -W 'UDP TCP TLS' -- "$cur")
            return
            ;;
        --key-type)
            mapfile -t COMPREPLY < <(compgen -W 'PEM DER' -- "$cur")
            return
            ;;
        --cl-auth)
            mapfile -t COMPREPLY < <(compgen -W 'NO YES REQUIRE' -- "$cur")
            return
            ;;
        --min-tls)
            mapfile -t COMPREPLY < <(compgen -W '1.0 1.1 1.2' -- "$cur")
            return
            ;;
        --log-lvl)
            mapfile -t COMPREPLY < <(compgen -W '0 1 2 3 4 5 6' -- "$cur")
            return
            ;;
        --cert | --key | --hosts | --ca-file | --fp-file)
            _filedir
            return
            ;;
        --ca-dir)
            _filedir -d
            return
            ;;
        --allow | --deny)
            mapfile -t COMPREPLY < <(compgen -W 'any any4 any6' -- "$cur")
            return
            ;;
        --intf | --port | --max-len | --max-conn | --disc-idle | --tls-tmout | --pwd | --term | --enc | --listen | \
            --peer-limit | --history | --rcvbuf | --refresh | --threads)
            # A value of the user's own: nothing to offer.
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--proto --intf --port --max-len
            --max-conn --disc-idle --no-oc --no-crlf
            --min-tls --tls-tmout --no-dwa --cert --key --key-type --pwd --hosts --cl-auth
            --default-ca --ca-file --ca-dir --fp-file
            --tmst --no-from --hex --term --enc
            --help --log-lvl
            --json --pri
            --listen --allow --deny --peer-limit --quiet-deny --evict-oldest --history --rcvbuf --refresh
            --threads --version' -- "$cur")
    fi
} &&
    complete -F _kestrun kestrun

# ex: filetype=sh
