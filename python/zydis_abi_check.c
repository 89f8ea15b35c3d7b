/* Compiles only if vm_listing/_x86.py's picture of Zydis 4 is its headers'. */
#include <Zydis/Zydis.h>
#include <stddef.h>

/* Demands equality for the mode, the stack width and the offset of length, but takes the three
   sizes as upper bounds, because a buffer may be larger than what Zydis writes into it but never
   smaller. */
_Static_assert(PY_MACHINE_MODE_LEGACY_32 == ZYDIS_MACHINE_MODE_LEGACY_32, "machine mode");
_Static_assert(PY_STACK_WIDTH_32 == ZYDIS_STACK_WIDTH_32, "stack width");
_Static_assert(sizeof(ZydisDecoder) <= PY_DECODER_SIZE, "decoder size");
_Static_assert(sizeof(ZydisDecodedInstruction) <= PY_INSTRUCTION_SIZE, "instruction size");
_Static_assert(sizeof(ZydisDecodedOperand) * ZYDIS_MAX_OPERAND_COUNT <= PY_OPERANDS_SIZE,
               "operands size");
_Static_assert(offsetof(ZydisDecodedInstruction, length) == PY_LENGTH_OFFSET, "length offset");
_Static_assert(ZYDIS_VERSION_MAJOR(ZYDIS_VERSION) == 4, "Zydis 4");
