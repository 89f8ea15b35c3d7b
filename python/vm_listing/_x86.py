"""The x86 check of native code that vm_scan makes: Zydis 4, loaded through
ctypes when it is there (Debian's libzydis4.0), as the programs load it."""
import ctypes
import ctypes.util
from typing import Callable, Dict, Optional

# Zydis 4's ABI, which its soname keeps; the build checks these against
# Zydis's headers where it has them (python/CMakeLists.txt).
_SONAMES = ("libZydis.so.4.0", "libZydis.so.4")
_MACHINE_MODE_LEGACY_32 = 3
_STACK_WIDTH_32 = 1
_DECODER_SIZE = 64  # at least sizeof(ZydisDecoder)
_INSTRUCTION_SIZE = 1024  # at least sizeof(ZydisDecodedInstruction)
_OPERANDS_SIZE = 4096  # at least ZYDIS_MAX_OPERAND_COUNT * sizeof(ZydisDecodedOperand)
_LENGTH_OFFSET = 8  # offsetof(ZydisDecodedInstruction, length)


def _load() -> Optional[Callable[[bytes], bool]]:
    names = list(_SONAMES)
    found = ctypes.util.find_library("Zydis")
    if found and found.startswith("libZydis.so.4") and found not in names:
        names.append(found)
    for name in names:
        try:
            zydis = ctypes.CDLL(name)
            init = zydis.ZydisDecoderInit
            decode = zydis.ZydisDecoderDecodeFull
        except (OSError, AttributeError):
            continue
        init.restype = ctypes.c_uint32
        init.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        decode.restype = ctypes.c_uint32
        decode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
                           ctypes.c_void_p]
        decoder = ctypes.create_string_buffer(_DECODER_SIZE)
        if init(decoder, _MACHINE_MODE_LEGACY_32, _STACK_WIDTH_32) & 0x80000000:
            continue  # ZYAN_SUCCESS is the top bit clear
        instruction = ctypes.create_string_buffer(_INSTRUCTION_SIZE)
        operands = ctypes.create_string_buffer(_OPERANDS_SIZE)
        length = ctypes.c_uint8.from_buffer(instruction, _LENGTH_OFFSET)
        # Code bytes repeat in real data (zeros, fills, common instructions).
        known: Dict[bytes, bool] = {}

        def is_whole_x86(code: bytes) -> bool:
            """Whether ``code`` is whole 32-bit x86 instructions, end to end."""
            answer = known.get(code)
            if answer is not None:
                return answer
            at, size = 0, len(code)
            while at < size:
                if decode(decoder, code[at:], size - at, instruction, operands) & 0x80000000:
                    break
                at += length.value
            answer = at == size and size > 0
            if len(known) >= 1 << 16:
                known.clear()
            known[code] = answer
            return answer

        is_whole_x86.decoder = name  # type: ignore[attr-defined]
        # For the library's own check in C (vm_listing_whole_instructions):
        # the decode call and the decoder it was set up in, kept alive here.
        is_whole_x86.decode_address = ctypes.cast(decode, ctypes.c_void_p).value  # type: ignore[attr-defined]
        is_whole_x86.decoder_buffer = decoder  # type: ignore[attr-defined]
        return is_whole_x86
    return None


CHECK = _load()
DECODER: Optional[str] = getattr(CHECK, "decoder", None)
INSTRUCTION_SIZE = _INSTRUCTION_SIZE
OPERANDS_SIZE = _OPERANDS_SIZE
LENGTH_OFFSET = _LENGTH_OFFSET
