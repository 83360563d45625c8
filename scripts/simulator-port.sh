# Sourced by scripts/run.sh: who holds the simulator's TCP port, told in
# words. check_simulator_port PORT SIMULATOR sets port_state to one of
#   free       nothing listens on PORT;
#   simulator  something that answers as an slcan adapter does (our own
#              simulator, as a rule): the tool can use it;
#   other      a program that does not: Connect would reach a stranger;
# and, unless free, prints one paragraph that says what holds the port and
# how to go on. SIMULATOR is the simulator's path, for the advice.

# Succeeds when something accepts a connection on 127.0.0.1:port, where the
# simulator listens (by address: the name localhost may not resolve); with
# "slcan", only when it also answers a Close as an adapter does: CR when its
# channel was open, BEL when it was not.
probe_port() { # port, [slcan]
    exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
    [[ "${2:-}" == slcan ]] || return 0
    printf 'C\r' >&3
    local reply
    IFS= read -r -s -d '' -n 1 -t 2 reply <&3 || return 1
    [[ "$reply" == $'\r' || "$reply" == $'\a' ]]
}

# A bounded probe in a shell of its own: a stranger may accept and stall.
probe_port_within() { # port, [slcan]
    timeout 4 bash -c "$(declare -f probe_port); probe_port \"\$@\"" probe "$@" 2>/dev/null
}

# Succeeds when a socket listens on the port, on any address: a listener
# whose accept queue is full takes no connection, yet holds the port all
# the same.
port_listened_on() { # port
    [[ -n "$(ss -Hltn "sport = :$1")" ]]
}

# The processes that listen on the port, as "pid<TAB>name:<TAB>command line"
# lines; processes of other users stay hidden unless run as root.
port_listeners() { # port
    local pid
    for pid in $(ss -Hltnp "sport = :$1" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u -n); do
        # A command line may hold newlines and tabs of its own (python3 -c
        # '...'): every control character becomes a space, so that one
        # holder stays one line.
        printf '%s\t%s:\t%s\n' "$pid" "$(tr '[:cntrl:]' ' ' <"/proc/$pid/comm" 2>/dev/null | sed 's/ *$//')" \
            "$(tr '[:cntrl:]' ' ' <"/proc/$pid/cmdline" 2>/dev/null | sed 's/ *$//')"
    done
}

# The first port from port+1 on that nobody listens on, for the advice.
free_port_after() { # port
    local candidate
    for ((candidate = $1 + 1; candidate < $1 + 100 && candidate <= 65535; ++candidate)); do
        port_listened_on "$candidate" || break
    done
    echo "$candidate"
}

check_simulator_port() { # port, simulator path
    local port="$1" simulator="$2" pid name command who="" pids="" stop=""
    port_state=free
    port_listened_on "$port" || return 0

    while IFS=$'\t' read -r pid name command; do
        ((${#command} <= 70)) || command="${command:0:67}..."
        who+="${who:+, and }${name%:} (pid $pid, started as \"$command\")"
        pids+="${pids:+ }$pid"
    done < <(port_listeners "$port")
    [[ -n "$who" ]] || who="a program this user cannot see (\"sudo ss -ltnp 'sport = :$port'\" names it)"
    [[ -z "$pids" ]] || stop="\"kill $pids\""

    if probe_port_within "$port" slcan; then
        port_state=simulator
        fold -s -w 78 <<TEXT
Port $port is already in use by $who. It answers as an slcan adapter does, so it is taken to be a bus simulator, most likely one left from an earlier run: no second simulator is started, and Connect in the Socket panel (localhost, port $port) reaches that one. It keeps running after the tool closes${stop:+; stop it with $stop}.
TEXT
        return 0
    fi

    port_state=other
    local spare
    spare="$(free_port_after "$port")"
    fold -s -w 78 <<TEXT
Port $port, where the bus simulator should listen, is held by another program: $who. It does not answer as an slcan adapter, so Connect in the Socket panel would reach that program instead of the simulator. Nothing was started. To go on, either free the port${stop:+ (stop that program: $stop)} and run this command again, or run the simulator on another port and type that port into Port in the Socket panel:
TEXT
    printf '    %s --port %s &\n    %s\n' "$simulator" "$spare" "$(dirname "$simulator")/vesk32t"
}
