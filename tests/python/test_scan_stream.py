"""The module's scans that take their input a piece at a time, and hash it
in the same pass: the same runs as one call, the digest of exactly the
bytes given."""
import hashlib
import random

import pytest

import vm_listing

LINES = ["mov ecx,0x00401000", "vm_push edx", "add esi,edi", "xor eax,0x0000002a",
         "mov [ebx+0x00000010],ecx", "vm_pop edi", "sub edx,esi", "mov eax,[0x00402000]",
         "here x86 codes:0x8b 0xc0", "idiv ebx", "vm_pushad", "add ecx,[0x00403000]"]
CODE = vm_listing.assemble("\n".join(LINES * 3))


def planted(size, seed):
    rng = random.Random(seed)
    data = bytearray(rng.randbytes(size))
    for at in sorted(rng.sample(range(0, size - len(CODE)), 6)):
        data[at:at + len(CODE)] = CODE
    return bytes(data)


@pytest.mark.parametrize("cut", [1, 31, 32, 33, 4096, 1 << 20])
def test_a_scanner_fed_in_pieces_finds_what_one_call_finds(cut):
    data = planted(3 << 20, seed=cut)
    found = []
    with vm_listing.Scanner() as scanner:
        for at in range(0, len(data), cut):
            found += scanner.feed(memoryview(data)[at:at + cut])
            assert scanner.undecided <= at + cut
        found += scanner.finish()
    assert found == vm_listing.scan(data) and found


def test_a_finished_scanner_takes_nothing_more():
    scanner = vm_listing.Scanner(native_check=None)
    scanner.feed(CODE)
    assert scanner.finish()
    with pytest.raises(ValueError):
        scanner.feed(CODE)
    with pytest.raises(ValueError):
        scanner.finish()
    scanner.close()
    scanner.close()  # twice is nothing
    with pytest.raises(ValueError):
        vm_listing.Scanner(min_records=0)


@pytest.mark.parametrize("pieces", [1, 2, 3])
def test_a_pieces_digest_is_that_of_its_bytes_and_its_summary_the_same(pieces):
    align = vm_listing.SCAN_PIECE_ALIGN
    data = planted(pieces * align + 1000, seed=pieces)
    bounds = [(b, min(b + align, len(data))) for b in range(0, len(data), align)]
    summaries = []
    for begin, end in bounds:
        digest = hashlib.sha256()
        summary = vm_listing.scan_piece(data, begin, end, digest=digest)
        assert digest.digest() == hashlib.sha256(data[begin:end]).digest(), (begin, end)
        assert summary == vm_listing.scan_piece(data, begin, end)
        summaries.append(summary)
    assert vm_listing.scan_join(data, summaries) == vm_listing.scan(data)


@pytest.mark.parametrize("records, native, line, share", [
    (8, 1, "13% native", "0.12"),  # a half rounds up in the line; printf's in the JSON
    (10, 5, "50% native", "0.50"),
    (3, 1, "33% native", "0.33"),
    (1000, 0, "0% native", "0.00"),
])
def test_a_run_is_written_as_vm_scan_writes_it(records, native, line, share):
    run = vm_listing.ScanRun(0x1234, records, native, 56.25)
    assert vm_listing.format_run(run) == \
        f"0x00001234  {records} records  score 56.2  {line}"
    text = vm_listing.format_run(run, b"d/\xffx\n", json=True)
    assert text == ('{"file":"d/\\udcffx\\u000a","offset":4660,"records":%d,"native_records":%d,'
                    '"score":56.2,"native_share":%s}' % (records, native, share))
    assert vm_listing.format_run(run, json=True).startswith('{"offset":4660,')
