"""The executables the suites plant, and the verdict a run must give on any
file's first bytes: a straightforward reading of the rules, kept apart from
the tool's code."""

I386 = 0x014C
X64 = 0x8664

BLOCK_SIZE = 340
SMALLEST_CANDIDATE = 20013


def pe_image(kind="EXE", machine=I386, size=30000):
    """A PE image as linkers write it: MZ, e_lfanew 0x80, the PE signature,
    the COFF header with the Machine at 0x84 and the Characteristics at 0x96,
    zero-padded (or cut) to `size` bytes. The flags are real ones: an x64 EXE
    has LARGE_ADDRESS_AWARE (0x20) in the low byte of Characteristics, so a
    probe that tested the low byte would call it a DLL."""
    characteristics = (0x0102 if machine == I386 else 0x0022) | (0x2000 if kind == "DLL" else 0)
    image = bytearray(max(size, 0x9A))
    image[0:2] = b"MZ"
    image[0x3C:0x40] = (0x80).to_bytes(4, "little")
    image[0x80:0x84] = b"PE\0\0"
    image[0x84:0x86] = machine.to_bytes(2, "little")
    image[0x86:0x88] = (1).to_bytes(2, "little")  # one section
    image[0x94:0x96] = (0xE0 if machine == I386 else 0xF0).to_bytes(2, "little")
    image[0x96:0x98] = characteristics.to_bytes(2, "little")
    image[0x98:0x9A] = (0x10B if machine == I386 else 0x20B).to_bytes(2, "little")
    return bytes(image[:size])


EXE_I386 = pe_image("EXE", I386)
DLL_I386 = pe_image("DLL", I386)
EXE_X64 = pe_image("EXE", X64)
DLL_X64 = pe_image("DLL", X64)


def innocent(size=SMALLEST_CANDIDATE):
    """A candidate that is no find: the signature reversed."""
    return b"ZM" + bytes(size - 2)


def classify(block):
    """"EXE", "DLL" or None for a file that begins with `block`: the first
    machine pair (i386 or x64) lying within the first 330 bytes is the Machine
    field, and bit 0x20 of the byte 19 bytes on marks a DLL; no pair, or a
    test byte past the block, leaves an EXE."""
    block = (block + bytes(BLOCK_SIZE))[:BLOCK_SIZE]
    if block[:2] != b"MZ":
        return None
    positions = [p for p in (block.find(b"\x4c\x01", 0, 330), block.find(b"\x64\x86", 0, 330)) if p >= 0]
    if not positions:
        return "EXE"
    test = min(positions) + 19
    if test >= BLOCK_SIZE:
        return "EXE"
    return "DLL" if block[test] & 0x20 else "EXE"
