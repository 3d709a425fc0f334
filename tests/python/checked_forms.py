"""The checked form of saved objects, for tests that edit saved bytes: content() takes the content
out of a saved form ("ORVC", the content in blocks, the end mark, CRC-64/XZ of every byte before
it), sealed() makes the saved form of an edited content, so that a loader reads it as saved and
finds what is wrong with it itself."""

MAGIC = b"ORVC"


def _crc64_table():
    poly = 0xC96C5795D7870F42  # the ECMA-182 polynomial, reflected
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ poly if c & 1 else c >> 1
        table.append(c)
    return table


_TABLE = _crc64_table()


def crc64(data):
    c = 0xFFFFFFFFFFFFFFFF
    for b in data:
        c = _TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFFFFFFFFFF


def content(form):
    """The content of the checked form that form starts with."""
    assert form[:4] == MAGIC, form[:8]
    res, at = bytearray(), 4
    while True:
        n = int.from_bytes(form[at:at + 4], "little")
        at += 4
        if n == 0:
            return bytes(res)
        res += form[at:at + n]
        at += n


def sealed(body, block=1 << 24):
    """The checked form of body: its blocks, the end mark and the check value."""
    form = bytearray(MAGIC)
    for at in range(0, len(body), block):
        piece = body[at:at + block]
        form += len(piece).to_bytes(4, "little") + piece
    form += bytes(4)
    return bytes(form) + crc64(form).to_bytes(8, "little")
