"""Writes vm_corpus's bash completion to OUTPUT, made from the argument
parser of CORPUS_PY (vm_listing/corpus/cli.py) as its --help is: its commands,
each one's options, and files where an argument names one.

Usage: make_corpus_completion.py CORPUS_PY OUTPUT"""

import argparse
import importlib.util
import os
import sys

# The arguments that name files (by their dest); the others' values are
# numbers, sizes and addresses, which nothing completes.
PATHS = {"db", "files_from", "paths", "file"}


def load_parser(path):
    # The corpus package alone, under a vm_listing of its own that is only
    # a folder: the real one's __init__ would load the library. Its byte
    # code not written beside it in the source tree.
    import types
    sys.dont_write_bytecode = True
    corpus = os.path.dirname(os.path.abspath(path))
    package = types.ModuleType("vm_listing")
    package.__path__ = [os.path.dirname(corpus)]
    sys.modules["vm_listing"] = package
    cli = importlib.import_module("vm_listing.corpus.cli")
    return cli.PROGRAM, cli._parser()


def words(actions):
    """The long options offered (with '=' when a value follows), the
    options whose values are files, those whose values complete nothing,
    and whether a positional argument is a file."""
    offered, files, nothing, positional = [], [], [], False
    for action in actions:
        if isinstance(action, argparse._SubParsersAction):
            continue
        if not action.option_strings:
            positional = positional or action.dest in PATHS
            continue
        takes_value = action.nargs != 0
        offered += [o + ("=" if takes_value else "") for o in action.option_strings
                    if o.startswith("--")]
        if takes_value:
            (files if action.dest in PATHS else nothing).extend(action.option_strings)
    return offered, files, nothing, positional


def command_case(name, actions, indent):
    offered, files, nothing, positional = words(actions)
    pad = " " * indent
    lines = [f"{pad}{name})", f"{pad}    case $prev in"]
    if files:
        lines += [f"{pad}        {'|'.join(files)})", f"{pad}            _filedir",
                  f"{pad}            return", f"{pad}            ;;"]
    if nothing:
        lines += [f"{pad}        {'|'.join(nothing)})", f"{pad}            return",
                  f"{pad}            ;;"]
    lines += [f"{pad}    esac", f"{pad}    $split && return",
              f"{pad}    if [[ $cur == -* ]]; then",
              f"{pad}        COMPREPLY=($(compgen -W '{' '.join(offered)}' -- \"$cur\"))",
              f"{pad}        [[ ${{COMPREPLY-}} == *= ]] && compopt -o nospace",
              f"{pad}        return", f"{pad}    fi"]
    if positional:
        lines.append(f"{pad}    _filedir")
    lines.append(f"{pad}    ;;")
    return lines


def completion(program, parser):
    subparsers = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    commands = list(subparsers.choices)
    function = "_" + program
    top_offered = words(parser._actions)[0]
    lines = [f"# bash completion for {program}, made from its argument parser"
             "       -*- shell-script -*-", "", f"{function}()", "{",
             "    local cur prev words cword split", "    _init_completion -s || return", "",
             "    local command= i", "    for ((i = 1; i < cword; i++)); do",
             f"        case ${{words[i]}} in",
             f"            {'|'.join(commands)})",
             "                command=${words[i]}", "                break", "                ;;",
             "        esac", "    done", "", "    case $command in"]
    for name in commands:
        lines += command_case(name, subparsers.choices[name]._actions, 8)
    lines += ["        *)", "            if [[ $cur == -* ]]; then",
              f"                COMPREPLY=($(compgen -W '{' '.join(top_offered)}' -- \"$cur\"))",
              "            else",
              f"                COMPREPLY=($(compgen -W '{' '.join(commands)}' -- \"$cur\"))",
              "            fi", "            ;;", "    esac", "} &&",
              f"    complete -F {function} {program}", "", "# ex: filetype=sh", ""]
    return "\n".join(lines)


def main():
    if len(sys.argv) != 3:
        print("Usage: make_corpus_completion.py CORPUS_PY OUTPUT", file=sys.stderr)
        return 2
    program, parser = load_parser(sys.argv[1])
    text = completion(program, parser)
    part = sys.argv[2] + ".part"
    try:
        with open(part, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(part, sys.argv[2])
    except OSError as error:
        print(f"make_corpus_completion: {error.filename}: {error.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
