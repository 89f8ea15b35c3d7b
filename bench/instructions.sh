# Sourced by the benchmark scripts: `instructions COMMAND [ARG]...` prints the
# instructions that COMMAND runs from exec to exit, counted by callgrind
# (repeatable, unlike wall time).
instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}
