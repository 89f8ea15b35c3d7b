"""The Python module against a pure-Python rendering of the operation table."""
import json
import mmap
import os
import random
import struct
import subprocess
import tempfile

import pytest

import pure_listing
import vm_listing

SAMPLE = bytes.fromhex("663da38848b621becd0c5c8d54126590 00 10 00 000d8b2c 65 e058cce4 b501852f")


def record(kind=0, opcode=0, reg1=0, value1=0, reg2=0, value2=0, code=b"\xa5" * 16, extra=0):
    return struct.pack("<16sBBBIBII", code, kind, opcode, reg1, value1, reg2, value2, extra)


def every_row():
    """Every operation with named registers and with indices without a name,
    native code with counts from below 0 to above 16, operations without text."""
    out = []
    for opcode in range(36):
        out.append(record(opcode=opcode, reg1=3, value1=0x12345678, reg2=6, value2=9))
        out.append(record(opcode=opcode, reg1=8, value1=1, reg2=255, value2=0xFFFFFFFF))
    for count in (0, 1, 3, 16, 17, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF):
        out.append(record(kind=4, opcode=200, value1=count, code=bytes(range(0x8B, 0x9B))))
        out.append(record(kind=1, opcode=13, value1=count))
    out += [record(opcode=n) for n in (2, 14, 36, 100, 255)]
    rng = random.Random(3)
    out += [bytes(rng.getrandbits(8) for _ in range(32)) for _ in range(2000)]
    return out


ROWS = every_row()


def test_format_lists_the_sample_and_every_row_as_the_table_says():
    assert vm_listing.format(SAMPLE) == "mov eax,[0x2c8b0d00]\n"
    for image in ROWS:
        assert vm_listing.format(image) == pure_listing.text(image), image.hex()
    assert vm_listing.format(record(opcode=2)) == ""
    assert vm_listing.format(bytearray(SAMPLE)) == vm_listing.format(memoryview(SAMPLE))


@pytest.mark.parametrize("bad", [b"", SAMPLE[:31], SAMPLE + b"\0"])
def test_format_refuses_a_record_of_another_length(bad):
    with pytest.raises(ValueError, match=f"a record is 32 bytes, not {len(bad)}"):
        vm_listing.format(bad)


@pytest.mark.parametrize("bad", ["text", 32, None, [0] * 32])
def test_non_bytes_are_a_type_error(bad):
    for function in (vm_listing.format, vm_listing.listing, vm_listing.records):
        with pytest.raises(TypeError, match="bytes-like"):
            function(bad)


def test_listing_is_vm_disasms_text_with_and_without_offsets():
    data = b"".join(ROWS)
    assert vm_listing.listing(data) == pure_listing.listing(data)
    assert vm_listing.listing(data, offsets=True) == pure_listing.listing(data, offsets=True)
    assert vm_listing.listing(b"") == ""
    with pytest.raises(ValueError, match="5 trailing bytes after 2 records"):
        vm_listing.listing(SAMPLE * 2 + b"12345")
    with pytest.raises(ValueError, match="1 trailing byte after 0 records"):
        vm_listing.listing(b"1")


def test_a_text_large_enough_for_huge_pages_is_the_same_text():
    piece = b"".join(ROWS)
    one = vm_listing.listing(piece)
    copies = (8 << 20) // len(one) + 2
    assert vm_listing.listing(piece * copies) == one * copies


def test_listing_takes_any_buffer_in_place():
    data = b"".join(ROWS)
    expected = pure_listing.listing(data)
    with mmap.mmap(-1, len(data)) as m:
        m.write(data)
        assert vm_listing.listing(m) == expected
        m.seek(0)
        readonly = mmap.mmap(-1, len(data))
        readonly.write(data)
        assert vm_listing.listing(memoryview(readonly).toreadonly()) == expected
        readonly.close()
    assert vm_listing.listing(bytearray(data)) == expected
    # Not contiguous: a copy, the same text.
    assert vm_listing.listing(memoryview(data + data)[::2][:0]) == ""
    spread = bytearray(2 * len(data))
    spread[::2] = data
    assert vm_listing.listing(memoryview(spread)[::2]) == expected


def test_listing_called_again_from_a_signal_handler_gives_each_its_own_text():
    import signal
    data = b"".join(ROWS)
    expected = pure_listing.listing(data)
    inner = []
    previous = signal.signal(signal.SIGALRM,
                             lambda *_: inner.append(vm_listing.listing(bytes(32))))
    signal.setitimer(signal.ITIMER_REAL, 0.00005, 0.00005)
    try:
        wrong = sum(vm_listing.listing(data) != expected for _ in range(300))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert inner, "the handler never ran"
    assert wrong == 0
    assert set(inner) == {"nop\n"}


def test_records_reads_every_kind_of_buffer_in_place():
    data = b"".join(ROWS)
    for buffer in (data, bytearray(data), memoryview(data)):
        got = list(vm_listing.records(buffer))
        assert len(got) == len(ROWS)
        for i, (r, image) in enumerate(zip(got, ROWS)):
            assert r.offset == 32 * i
            assert r.image == image
            assert r.text == pure_listing.text(image)
            code, kind, opcode, reg1, value1, reg2, value2, extra = struct.unpack(
                "<16sBBBIBII", image)
            assert (r.kind, r.opcode, r.reg1, r.value1, r.reg2, r.value2, r.extra) == (
                kind, opcode, reg1, value1, reg2, value2, extra)
            assert r.is_native == (kind == 4 or opcode == 13)
            if r.is_native:
                assert r.text == "here x86 codes:" + "".join(
                    f"0x{b:02x} " for b in r.x86_code) + "\n"
            else:
                assert r.x86_code == b""
    with mmap.mmap(-1, len(data)) as m:
        m.write(data)
        assert [r.text for r in vm_listing.records(m)] == [pure_listing.text(i) for i in ROWS]


def test_a_cut_record_ends_the_iteration_with_an_error():
    it = vm_listing.records(SAMPLE + b"\1\2\3")
    assert next(it).text == "mov eax,[0x2c8b0d00]\n"
    with pytest.raises(ValueError, match="a cut record at offset 0x20: 3 bytes, not 32"):
        next(it)


def test_assemble_round_trip_gives_the_same_text():
    text = "".join(pure_listing.text(image) or f"(no text: operation {image[17]})\n"
                   for image in ROWS)
    made = vm_listing.assemble(text)
    assert len(made) == 32 * len(ROWS)
    again = "".join(r.text or f"(no text: operation {r.opcode})\n"
                    for r in vm_listing.records(made))
    assert again == text


def test_assemble_passes_over_what_vm_asm_passes_over():
    made = vm_listing.assemble("; a program\n\n==> a.vm <==\n00000000: mov eax,[0x2c8b0d00] # x\n"
                               "here x86 codes:0x90 \n    nop\nint3")
    assert vm_listing.listing(made) == "mov eax,[0x2c8b0d00]\nhere x86 codes:0x90 \nint3\n"


def test_an_indented_program_is_assembled():
    made = vm_listing.assemble("""
        vm_push 1
        MOV EAX, [0x10]
        int3
    """)
    assert vm_listing.listing(made) == "vm_push 0x00000001\nmov eax,[0x00000010]\nint3\n"


@pytest.mark.parametrize("text, line, column, expected", [
    ("nop\nmovx eax,[0x00000001]", 2, 1, "expected an operation"),
    ("vm_push 0x123456789", 1, 11, "expected a value of at most 8 hex digits"),
    ("00000060: mov eaz,[0x00000001]", 1, 15, "expected a register or '['"),
    ("nop\n\nidiv", 3, 5, "expected ' '"),
    ("mov \u00e9ax,[0x00000001]", 1, 5, "expected a register or '['"),
])
def test_a_bad_line_raises_with_its_line_and_column(text, line, column, expected):
    with pytest.raises(vm_listing.AssemblyError) as error:
        vm_listing.assemble(text)
    assert (error.value.line, error.value.column, error.value.expected) == (line, column, expected)
    assert str(error.value) == f"line {line}, column {column}: {expected}"
    assert isinstance(error.value, ValueError)


def test_version_and_type_hints():
    assert vm_listing.__version__.count(".") == 2
    import importlib.resources
    assert importlib.resources.files("vm_listing").joinpath("py.typed").is_file()


def test_a_slice_keeps_its_offsets():
    data = b"".join(ROWS[:4])
    assert vm_listing.listing(data, offsets=True, offset=0x1000) == "".join(
        f"{0x1000 + 32 * i:08x}: {pure_listing.text(r)}" for i, r in enumerate(ROWS[:4])
        if pure_listing.text(r))
    # Past 4 GiB the offsets grow digits, as vm_disasm's do.
    assert vm_listing.listing(SAMPLE * 2, offsets=True, offset=(1 << 32) - 32) == (
        "ffffffe0: mov eax,[0x2c8b0d00]\n100000000: mov eax,[0x2c8b0d00]\n")
    assert vm_listing.listing(data, offset=0x1000) == vm_listing.listing(data)
    assert [r.offset for r in vm_listing.records(data, 0x40)] == [0x40, 0x60, 0x80, 0xa0]
    with pytest.raises(ValueError, match="a cut record at offset 0x60"):
        list(vm_listing.records(SAMPLE + b"\1", 0x40))
    for bad in (-1, 1 << 64, "0"):
        with pytest.raises(ValueError, match="offset must be"):
            vm_listing.listing(data, offsets=True, offset=bad)
    with pytest.raises(ValueError, match="offset must be"):
        vm_listing.records(data, -32)


def test_records_across_chunks_keep_their_offsets_and_texts():
    # More records than one listing call takes, records without text among them.
    data = b"".join(ROWS) * 4
    expected = [pure_listing.text(data, at) for at in range(0, len(data), 32)]
    got = list(vm_listing.records(data, 0x100))
    assert [r.text for r in got] == expected
    assert [r.offset for r in got] == list(range(0x100, 0x100 + len(data), 32))
    assert [r.image for r in got] == [data[at:at + 32] for at in range(0, len(data), 32)]
    fields = [t[1:] for t in struct.iter_unpack("<16sBBBIBII", data)]
    assert [(r.kind, r.opcode, r.reg1, r.value1, r.reg2, r.value2, r.extra) for r in got] == fields


def test_a_record_made_by_hand_has_the_fields_of_a_listed_one():
    for image in ROWS[:200]:
        listed = next(vm_listing.records(image))
        made = vm_listing.Record(0, image)
        assert made == listed
        assert made.value1 == struct.unpack_from("<I", image, 19)[0]


# ---- as_array ---------------------------------------------------------------

_FIELD_NAMES = ("kind", "opcode", "reg1", "value1", "reg2", "value2", "extra")


def test_as_array_has_every_records_fields_over_the_buffer_itself():
    numpy = pytest.importorskip("numpy")
    data = b"".join(ROWS)
    expected = list(struct.iter_unpack("<16sBBBIBII", data))
    with mmap.mmap(-1, len(data)) as m:
        m.write(data)
        for buffer in (data, bytearray(data), memoryview(data), m):
            a = vm_listing.as_array(buffer)
            assert a.shape == (len(ROWS),)
            assert a.dtype.itemsize == 32
            assert [tuple(int(v) for v in row) for row in a[list(_FIELD_NAMES)].tolist()] == [
                e[1:] for e in expected]
            assert [bytes(c) for c in a["x86_code"]] == [e[0] for e in expected]
            assert numpy.shares_memory(a, numpy.frombuffer(buffer, numpy.uint8))
            del a
    # Writable where the buffer is, and a write lands in it.
    buffer = bytearray(data)
    a = vm_listing.as_array(buffer)
    a["value1"][1] = 0x2C8B0D00
    a["opcode"][1] = 16
    a["reg1"][1] = 0
    assert vm_listing.format(buffer[32:64]) == "mov eax,[0x2c8b0d00]\n"
    assert not vm_listing.as_array(data).flags.writeable


def test_as_array_refuses_a_cut_record_and_what_is_not_bytes():
    pytest.importorskip("numpy")
    with pytest.raises(ValueError, match="3 trailing bytes after 1 records"):
        vm_listing.as_array(SAMPLE + b"\1\2\3")
    with pytest.raises(TypeError, match="bytes-like"):
        vm_listing.as_array("text")
    assert vm_listing.as_array(b"").shape == (0,)
    # A strided view is its bytes in order, as records() reads it.
    data = b"".join(ROWS[:64])
    strided = memoryview(bytes(b for byte in data for b in (byte, 0)))[::2]
    assert not strided.contiguous and strided.tobytes() == data
    assert vm_listing.as_array(strided)["opcode"].tolist() == [
        r.opcode for r in vm_listing.records(strided)]


# ---- scan -------------------------------------------------------------------

_CODE_LINES = ["mov ecx,0x00401000", "vm_push edx", "add esi,edi", "xor eax,0x0000002a",
               "mov [ebx+0x00000010],ecx", "vm_pop edi", "sub edx,esi", "mov eax,[0x00402000]",
               "here x86 codes:0x8b 0xc0 ", "idiv ebx", "vm_pushad", "add ecx,[0x00403000]"]


def _planted(at: int, copies: int = 1, fill: bytes = b"\xff") -> bytes:
    code = vm_listing.assemble("\n".join(_CODE_LINES * copies))
    return fill * at + code + fill * 100


def test_scan_finds_a_run_at_any_offset_with_exact_bounds_beside_impossible_bytes():
    for at in (0, 1, 31, 1000):
        (run,) = vm_listing.scan(_planted(at, 2))
        assert (run.offset, run.records, run.native_records) == (at, 24, 2)
        assert run.end == at + 24 * 32
        assert run.native_share == pytest.approx(2 / 24)
        assert run.score >= vm_listing.MIN_SCORE


def test_scan_reads_any_buffer_in_place():
    data = _planted(7, 2)
    expected = vm_listing.scan(data)
    assert vm_listing.scan(bytearray(data)) == expected
    assert vm_listing.scan(memoryview(data)) == expected
    with tempfile.TemporaryFile() as f:
        f.write(data)
        f.flush()
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            assert vm_listing.scan(m) == expected
    assert vm_listing.scan(b"") == []


def test_scan_thresholds_and_the_native_check():
    data = _planted(3)
    assert vm_listing.scan(data, min_records=13) == []
    (run,) = vm_listing.scan(data, native_check=None)
    assert vm_listing.scan(data, min_score=run.score + 1, native_check=None) == []
    seen = []
    checked = vm_listing.scan(data, native_check=lambda code: seen.append(code) or True)
    assert seen and all(code == b"\x8b\xc0" for code in seen)
    assert checked[0].score > run.score
    # A check that takes nothing ends the run at its native record.
    cut = vm_listing.scan(data, min_records=4, native_check=lambda code: False, min_score=0)
    assert all(r.native_records == 0 for r in cut)


def test_scan_raises_what_the_check_raised_and_refuses_bad_arguments():
    with pytest.raises(ZeroDivisionError):
        vm_listing.scan(_planted(3), native_check=lambda code: 1 / 0)
    with pytest.raises(TypeError, match="data must be a bytes-like object, not str"):
        vm_listing.scan("abc")
    with pytest.raises(ValueError, match="min_records"):
        vm_listing.scan(b"", min_records=0)
    with pytest.raises(ValueError, match="min_score"):
        vm_listing.scan(b"", min_score=float("nan"))
    # Past what the C call takes: refused, never wrapped or overflowed.
    for bad in ({"min_records": 2**64}, {"min_records": 2**64 + 8}, {"min_records": True},
                {"min_score": 10**400}, {"min_score": -1e-9}, {"min_score": "72"}):
        with pytest.raises(ValueError, match=next(iter(bad))):
            vm_listing.scan(_planted(3), **bad)
    assert vm_listing.scan(_planted(3), min_records=2**64 - 1) == []
    assert vm_listing.scan(_planted(3), min_score=10**300) == []
    for bad in (True, -1, 2**64, 1.0):
        with pytest.raises(ValueError, match="offset"):
            vm_listing.listing(SAMPLE, offsets=True, offset=bad)


def test_scan_on_threads_finds_one_threads_runs():
    data = b"".join(_planted(i % 40, 2) + bytes(random.Random(i).getrandbits(8) for _ in range(5000))
                    for i in range(150))
    data += bytes(9 << 20) + data  # past one part of the threaded scan
    one = vm_listing.scan(data)
    assert len(one) > 250
    for threads in (0, 3):
        assert vm_listing.scan(data, threads=threads) == one
        assert vm_listing.scan(data, threads=threads, native_check=None) == \
            vm_listing.scan(data, native_check=None)
    with pytest.raises(ZeroDivisionError):
        vm_listing.scan(data, threads=2, native_check=lambda code: 1 / 0)
    for bad in (-1, 1025, True, 1.5):
        with pytest.raises(ValueError, match="threads"):
            vm_listing.scan(b"", threads=bad)


def test_a_scan_in_pieces_joined_in_order_finds_one_scans_runs():
    rng = random.Random(5)
    align = vm_listing.SCAN_PIECE_ALIGN
    data = bytearray(rng.randbytes(2 * align + 12345))
    code = _planted(0, 3, b"")
    for at in (17, align - 300, 2 * align - 5, len(data) - len(code)):
        data[at:at + len(code)] = code
    data = bytes(data)
    for check in ({}, {"native_check": None}):
        whole = vm_listing.scan(data, **check)
        assert len(whole) == 4
        pieces = [vm_listing.scan_piece(data, b, min(b + align, len(data)), **check)
                  for b in range(0, len(data), align)]
        assert vm_listing.scan_join(data, pieces, **check) == whole
        assert vm_listing.scan_join(memoryview(data), [bytearray(p) for p in pieces],
                                    **check) == whole
    for summaries, options in ((pieces[::-1], {}), (pieces, {"min_score": 80}),
                               (pieces[:-1], {}), ([pieces[0][:-1]] + pieces[1:], {})):
        with pytest.raises(ValueError, match="summaries"):
            vm_listing.scan_join(data, summaries, **options)
    for begin, end in ((1, align), (0, align + 1), (0, len(data) + 1), (align, align)):
        with pytest.raises(ValueError, match="no piece"):
            vm_listing.scan_piece(data, begin, end)
    assert vm_listing.scan_join(b"", []) == []


def _checksum_made_good(summary: bytearray) -> bytes:
    """The summary with its checksum (FNV-1a of all after its head) made
    good again, as a forger would."""
    h = 0xcbf29ce484222325
    for b in memoryview(summary)[_HEAD:]:
        h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
    struct.pack_into("<Q", summary, _HEAD - 8, h)
    return bytes(summary)


# This build's summary: a head, then each part's head (bounds, the phases'
# masks, each phase's state, each phase's run gone on from the part before,
# the count of runs and of each phase's kept scores), its runs and its kept
# scores.
_HEAD, _PART, _STATE, _RUN = 80, 3648, 48, 40
_OPEN, _STATES, _FOUND, _LOGGED = 24, 56, 3384, 3392


def test_a_forged_summary_is_refused_whatever_its_checksum():
    align = vm_listing.SCAN_PIECE_ALIGN
    data = bytearray(random.Random(6).randbytes(align + 5000))
    code = _planted(0, 3, b"")
    data[align - 300:align - 300 + len(code)] = code  # a run open where the part ends
    data = bytes(data)
    pieces = [vm_listing.scan_piece(data, 0, align), vm_listing.scan_piece(data, align, len(data))]
    assert vm_listing.scan_join(data, pieces) == vm_listing.scan(data)

    first = bytearray(pieces[0])
    (open_phases,) = struct.unpack_from("<I", first, _HEAD + _OPEN)
    phase = (open_phases & -open_phases).bit_length() - 1
    state = _HEAD + _STATES + _STATE * phase
    start, best_end = struct.unpack_from("<QQ", first, state + 16)

    def off_phase(s: bytearray) -> None:  # its records round up past its last
        struct.pack_into("<Q", s, state + 24, start + 33)

    def more_native(s: bytearray) -> None:
        more = (best_end - start) // 32 + 2
        struct.pack_into("<QQ", s, state + 32, more, more)

    def scores_kept(s: bytearray) -> None:  # where the state before is known
        (runs,) = struct.unpack_from("<Q", s, _HEAD + _FOUND)
        struct.pack_into("<Q", s, _HEAD + _LOGGED, 1)
        at = _HEAD + _PART + _RUN * runs
        s[at:at] = struct.pack("<h", 200)

    for forge in (off_phase, more_native, scores_kept):
        forged = bytearray(first)
        forge(forged)
        with pytest.raises(ValueError, match="summaries"):
            vm_listing.scan_join(data, [_checksum_made_good(forged), pieces[1]])


def test_scan_calls_the_check_once_a_record_however_many_runs_it_finds():
    one = _planted(3, 2)
    data = one * 100  # more than 64 runs
    calls = []
    once = vm_listing.scan(one, native_check=lambda code: calls.append(code) or True)
    per_copy = len(calls)
    calls.clear()
    runs = vm_listing.scan(data, native_check=lambda code: calls.append(code) or True)
    assert len(runs) > 64
    assert once and per_copy > 0
    assert len(calls) <= 100 * per_copy + 10


needs_decoder = pytest.mark.skipif(vm_listing.X86_DECODER is None, reason="no Zydis 4 here")


@needs_decoder
@pytest.mark.parametrize("code, whole", [
    (b"\x8b\xc0", True),                      # mov eax,eax
    (b"\x90\x90\xc3", True),                  # three whole instructions
    (b"\xb8\x01\x02\x03\x04", True),          # mov eax,imm32
    (b"\xb8\x01\x02\x03", False),              # the same cut short
    (b"\x90\x8b", False),                      # the last one cut short
    (b"\x0f\x04", False),                      # no such instruction
    (bytearray(b"\xcc"), True),                # any buffer
])
def test_is_whole_x86_is_vm_scans_check(code, whole):
    assert vm_listing.is_whole_x86(code) is whole
    assert vm_listing.is_whole_x86(code) is whole  # and again, as remembered


@pytest.mark.skipif(not os.environ.get("VM_SCAN"), reason="VM_SCAN names no vm_scan")
def test_scan_finds_what_vm_scan_finds_by_default():
    # Runs with native records of whole, cut and impossible x86, some of them
    # ended or split by the check.
    rng = random.Random(11)
    natives = ["0x8b 0xc0", "0x90 0x90 0xc3", "0xb8 0x01 0x02 0x03", "0x0f 0x04", "0xcc"]
    parts = []
    for _ in range(60):
        lines = list(_CODE_LINES)
        for _ in range(rng.randrange(1, 4)):
            lines.insert(rng.randrange(len(lines)), "here x86 codes:" + rng.choice(natives))
        parts.append(bytes(rng.getrandbits(8) for _ in range(rng.randrange(40, 400))))
        parts.append(vm_listing.assemble("\n".join(lines * rng.randrange(1, 3))))
    data = b"".join(parts)
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        out = subprocess.run([os.environ["VM_SCAN"], "--json", "-j", "1", f.name],
                             check=True, capture_output=True, text=True).stdout
    expected = [json.loads(line) for line in out.splitlines()]
    # A build without the decoder has a vm_scan that takes any code bytes.
    checks = os.environ.get("VM_SCAN_CHECKS_X86", "1") == "1"
    got = vm_listing.scan(data) if checks else vm_listing.scan(data, native_check=None)
    assert [(r.offset, r.records, r.native_records, round(r.score, 1)) for r in got] == \
        [(e["offset"], e["records"], e["native_records"], e["score"]) for e in expected]
    assert len(got) > 30
    if checks and vm_listing.X86_DECODER is not None:
        assert got != vm_listing.scan(data, native_check=None)


def test_records_take_a_view_that_is_not_contiguous_as_listing_does():
    data = b"".join(ROWS)
    spread = bytearray(2 * len(data))
    spread[::2] = data
    view = memoryview(spread)[::2]
    assert "".join(r.text for r in vm_listing.records(view)) == vm_listing.listing(view)


# ---- the C extension ----------------------------------------------------------

def test_a_record_is_its_own_copy_and_a_value_like_any_other():
    import copy
    import pickle
    data = bytearray(b"".join(ROWS[:80]))
    kept = list(vm_listing.records(data, 0x40))
    texts = [r.text for r in kept[:40]]  # half of them listed before the change
    data[:] = bytes(len(data))
    for i, r in enumerate(kept):
        assert r.image == ROWS[i] and r.text == pure_listing.text(ROWS[i]), i
        assert r.text == texts[i] if i < 40 else True
        again = pickle.loads(pickle.dumps(r))
        assert again == r and hash(again) == hash(r) and again.text == r.text
        assert copy.copy(r) == r
    assert kept[0] != kept[1] and kept[0] != vm_listing.Record(0, ROWS[0])
    assert len(set(kept)) == len({(r.offset, r.image) for r in kept})
    # Of its fields, in the record's order; its text when given.
    fields = struct.unpack("<16sBBBIBII", SAMPLE)
    assert vm_listing.Record(5, fields) == vm_listing.Record(5, SAMPLE)
    assert vm_listing.Record(5, (b"\x90",) + fields[1:]).image == b"\x90" + bytes(15) + SAMPLE[16:]
    assert vm_listing.Record(0, SAMPLE, "given\n").text == "given\n"
    assert repr(vm_listing.Record(0x20, SAMPLE)) == "<Record at 0x20: mov eax,[0x2c8b0d00]>"
    assert repr(vm_listing.Record(0, record(opcode=2))) == "<Record at 0x0: (no text)>"
    for bad in ((b"", 256, 0, 0, 0, 0, 0, 0), (b"", 0, 0, 0, 1 << 32, 0, 0, 0),
                (b"", 0, 0, 0, -1, 0, 0, 0), (b"", 0, 0)):
        with pytest.raises((OverflowError, TypeError)):
            vm_listing.Record(0, bad)
    with pytest.raises(AttributeError):
        kept[0].opcode = 3
    with pytest.raises(AttributeError):
        kept[0].nothing  # noqa: B018


def test_records_hold_the_buffer_while_they_iterate():
    data = bytearray(b"".join(ROWS[:4]))
    it = vm_listing.records(data)
    next(it)
    with pytest.raises(BufferError):
        data.append(0)  # a bytearray cannot move under the iteration
    assert [r.image for r in it] == ROWS[1:4]
    data.append(0)  # and is let go once it ends


def test_the_module_needs_no_ctypes_and_takes_its_numbers_from_the_headers():
    import sys
    out = subprocess.run([sys.executable, "-c", "import sys, vm_listing; "
                          "print('ctypes' in sys.modules)"],
                         capture_output=True, text=True, check=True).stdout
    assert out == "False\n"
    native = vm_listing._native
    assert native.LIBRARY_VERSION == vm_listing.__version__
    assert (vm_listing.RECORD_SIZE, vm_listing.MAX_LENGTH) == (32, 96)
    assert list(native.FIELD_OFFSETS.items()) == [
        ("x86_code", 0), ("kind", 16), ("opcode", 17), ("reg1", 18), ("value1", 19),
        ("reg2", 23), ("value2", 24), ("extra", 28)]
    # The operation table: each row's text is what the listing prints for it.
    rows = native.OPERATIONS
    assert rows[native.OPCODE_NATIVE][0] == "native"
    for opcode, (kind, form, operands) in enumerate(rows):
        image = record(opcode=opcode, reg1=1, value1=0x1234, reg2=2, value2=0x5678)
        if kind == "text":
            values = {"reg1": "ecx", "reg2": "edx", "value1": 0x1234, "value2": 0x5678}
            assert vm_listing.format(image) == form % tuple(values[o] for o in operands)
        elif kind == "silent":
            assert vm_listing.format(image) == ""


def test_threads_scan_and_list_at_once_and_each_gets_its_own_result():
    import sys
    import threading
    data = b"".join(_planted(i % 40, 2) + bytes(random.Random(i).getrandbits(8) for _ in range(3000))
                    for i in range(60))
    runs = vm_listing.scan(data)
    records = b"".join(ROWS) * 40
    text = vm_listing.listing(records)
    code = "\n".join(_CODE_LINES * 2000)
    made = vm_listing.assemble(code)
    wrong = []

    def work(k):
        for _ in range(4):
            if k % 3 == 0 and vm_listing.scan(data) != runs:
                wrong.append("scan")
            if k % 3 == 1 and vm_listing.listing(records) != text:
                wrong.append("listing")
            if k % 3 == 2 and vm_listing.assemble(code) != made:
                wrong.append("assemble")
    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []

    # The GIL is let go during a long call: a Python thread runs meanwhile.
    # (While a call held it, the other thread could not count at all: the
    # switch interval is longer than the whole call.)
    huge = records * 10
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1
    previous = sys.getswitchinterval()
    sys.setswitchinterval(0.5)
    counter = threading.Thread(target=count)
    try:
        counter.start()
        during = []
        for call in (lambda: vm_listing.listing(huge), lambda: vm_listing.scan(huge, native_check=None)):
            before = counted[0]
            call()
            during.append(counted[0] - before)
    finally:
        stop.set()
        counter.join()
        sys.setswitchinterval(previous)
    assert all(n > 0 for n in during), during


def test_a_scanner_raises_what_its_check_raised_and_is_used_by_one_call_at_a_time():
    data = _planted(3, 2)
    scanner = vm_listing.Scanner(native_check=lambda code: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        scanner.feed(data) + scanner.finish()
    scanner.close()
    inner = []

    def check(code):  # a call into the same scanner from its own check
        try:
            nested.feed(b"\0" * 64)
        except (RuntimeError, ValueError) as error:  # ValueError: called by finish()
            inner.append(str(error))
        return True
    data += b"\xff" * (9 << 20)  # the runs decided in feed()
    with vm_listing.Scanner(native_check=check) as nested:
        found = nested.feed(data) + nested.finish()
    assert found == vm_listing.scan(data, native_check=lambda code: True)
    assert "the scanner is in use by another call" in inner
