#include "asm_options.h"

namespace {

const option_definition options[] = {
    {'o', "output", option_argument::required, "FILE",
     "write the records to FILE (by default standard output, which must not be a terminal); "
     "FILE is replaced only when every line was taken",
     "<file>"},
    jobs_option("assemble a regular file on N threads (1: one thread); by default, one for each "
                "8 MiB (up to one per processor) for files of 24 MiB or more"),
    help_option,
    version_option,
};

}  // namespace

const tool_definition asm_tool = {
    "vm_asm",
    "[OPTION]... [FILE]...",
    "Turn VM listing text, as vm_disasm prints it, back into 32-byte records.\n"
    "With no FILE, or when FILE is -, read standard input.\n",
    options,
    "Lines may carry vm_disasm's offsets (-o) and bytes (-b); a record's bytes,\n"
    "when given, are taken exactly. Blank lines, comments (from ; or # to the end\n"
    "of the line), '==> NAME <==' headers, vm_scan --list's lines of a run and\n"
    "the indented lines after a native-code line (vm_disasm -d's x86, not\n"
    "checked) are passed over. Text may be typed freely: any letter case, blanks\n"
    "around , [ ] + and between code bytes, values in decimal or as 0x and 1 to 8\n"
    "hex digits. A line is at most 4096 bytes, its comment aside.\n"
    "\n"
    "Exit status: 0 if all went well, 1 if a line was refused, an input could not\n"
    "be read or the output could not be written, 2 for misuse.\n",
};

command_line parse_asm_command_line(int argc, char** argv, asm_options& o) {
    command_line line(asm_tool, argc, argv);
    while (line.next()) {
        switch (line.id()) {
            case 'o':
                o.output = line.value();
                o.have_output = true;
                break;
        }
    }
    o.help = line.help();
    o.version = line.version();
    o.jobs = line.jobs();
    if (!line.refused()) o.files = line.operands();
    return line;
}
