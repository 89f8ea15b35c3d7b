"""Each program's options, as its table gives them (its --help is made from
the table), against the two places they are written by hand: the man page's
OPTIONS, an entry for each option and none for an option the program does
not have, with the option's argument as the table names it; and the
program's section of doc/tools.md, which names every option.

Usage: options_in_docs_test.py SOURCE_DIR PROGRAMS_DIR
"""
import os
import re
import subprocess
import sys

PROGRAMS = ("vm_disasm", "vm_asm", "vm_scan")


def table_options(path):
    """{long name: (short letter or None, argument as written: "=N", "[=WHEN]", "")}."""
    help_text = subprocess.run([path, "--help"], capture_output=True, text=True,
                               check=True).stdout
    options = {}
    for line in help_text.splitlines():
        m = re.match(r"^  (?:-(\w), |    )--([\w-]+)(\[?=[\w]+\]?)?(?:  |$)", line)
        if m:
            options[m.group(2)] = (m.group(1), m.group(3) or "")
    return options


def man_options(text):
    """The options the man page's OPTIONS section has an entry for:
    {long name: (short letter or None, argument as written, its tag line)}."""
    section = re.search(r"^\.SH OPTIONS\n(.*?)(?=^\.SH )", text, re.S | re.M)
    assert section, "no OPTIONS section"
    entries = {}
    lines = section.group(1).splitlines()
    for i, line in enumerate(lines):
        if line != ".TP" or i + 1 >= len(lines):
            continue
        tag = lines[i + 1]
        # The tag line in plain text: no fonts, no quotes, "\-" as "-".
        plain = re.sub(r"\\f[BIRP]", "", tag)
        plain = re.sub(r"^\.(?:BR|BI|B|IR|I|RB|IB)\s+", "", plain)
        plain = plain.replace("\\-", "-").replace('"', "")
        plain = re.sub(r"\s+", " ", plain)
        plain = re.sub(r"(--[\w-]+) (\[?=)", r"\1\2", plain)  # .BI --x= N
        plain = re.sub(r"= (\w)", r"=\1", plain)
        plain = re.sub(r"\s*,\s*", ", ", plain).strip()
        # A second spelling after the first ("--color[=WHEN], --colour[=WHEN]")
        # is one the help does not show.
        m = re.match(r"^(?:-(\w), )?--([\w-]+)(\[?=[\w]+\]?)?(?:, --[\w-]+(?:\[?=[\w]+\]?)?)?$",
                     plain)
        if m:
            entries[m.group(2)] = (m.group(1), m.group(3) or "", tag)
        elif re.search(r"--[\w-]+", plain):
            entries.setdefault("?" + plain.strip(), (None, "", tag))
    return entries


def tools_md_section(text, program):
    m = re.search(r"^## " + re.escape(program) + r"\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    assert m, "no section for " + program
    return m.group(1)


def main():
    source, programs = sys.argv[1], sys.argv[2]
    with open(os.path.join(source, "doc", "tools.md"), encoding="utf-8") as f:
        tools_md = f.read()
    failures = []
    for program in PROGRAMS:
        table = table_options(os.path.join(programs, program))
        assert "help" in table and "version" in table, (program, table)
        with open(os.path.join(source, "man", program + ".1"), encoding="utf-8") as f:
            man = man_options(f.read())
        for name, (short, argument) in table.items():
            if name not in man:
                failures.append(f"man/{program}.1: no entry for --{name}")
                continue
            man_short, man_argument, tag = man[name]
            if man_short != short:
                failures.append(f"man/{program}.1: --{name} is -{short} in the table, "
                                f"-{man_short} in {tag!r}")
            if man_argument != argument:
                failures.append(f"man/{program}.1: --{name}{argument} in the table, "
                                f"--{name}{man_argument} in {tag!r}")
        for name, (_, _, tag) in man.items():
            if name not in table:
                failures.append(f"man/{program}.1: an entry for an option {program} "
                                f"does not have: {tag!r}")
        section = tools_md_section(tools_md, program)
        for name, (short, _) in table.items():
            named = re.search(r"`--" + re.escape(name) + r"\b", section) or (
                short and re.search(r"`-" + re.escape(short) + r"\b", section))
            if not named:
                failures.append(f"doc/tools.md: {program}'s section does not name --{name}")
    for failure in failures:
        print(failure)
    if failures:
        sys.exit(1)
    print("every option of", ", ".join(PROGRAMS), "is in its man page and doc/tools.md")


if __name__ == "__main__":
    main()
