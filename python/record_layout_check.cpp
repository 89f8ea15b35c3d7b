// Compiles only if vm_listing/__init__.py's field offsets are the record's.
#include <cstddef>

#include <vm_listing/vm_instruction.h>

// Each assertion is settled during compilation, so there is nothing to run; the message names the
// field whose offset in vm_instruction differs from its PY_ constant, which shows which one moved.
static_assert(offsetof(vm_instruction, kind) == PY_KIND_AT, "kind");
static_assert(offsetof(vm_instruction, opcode) == PY_OPCODE_AT, "opcode");
static_assert(offsetof(vm_instruction, reg1) == PY_REG1_AT, "reg1");
static_assert(offsetof(vm_instruction, value1) == PY_VALUE1_AT, "value1");
static_assert(offsetof(vm_instruction, reg2) == PY_REG2_AT, "reg2");
static_assert(offsetof(vm_instruction, value2) == PY_VALUE2_AT, "value2");
static_assert(offsetof(vm_instruction, extra) == PY_EXTRA_AT, "extra");
