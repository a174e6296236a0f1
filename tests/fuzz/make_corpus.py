#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

The seeds are the inputs the tests use: answer frames of the BMU and its
towers (whole, short last pages, stray bytes before them), log pages, block
maps, firmware names with their images, a small workbook and small archives.
Run it again after changing it; the files are committed."""
import io
import os
import struct
import zipfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def crc16_modbus(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(data: bytes) -> bytes:
    crc = crc16_modbus(data)
    return data + bytes([crc & 0xFF, crc >> 8])


def answer(high, low, data, seq=1, length=None):
    n = len(data) if length is None else length
    return with_crc(bytes([1, 3, high, low]) + struct.pack(">HH", seq, n) + data)


def ack(high, low, seq=1, length=2):
    return with_crc(bytes([1, 0x10, high, low]) + struct.pack(">HH", seq, length))


def record(day, code):
    return bytes([24, 3, day, 12, 30, 5, code]) + bytes(range(25))


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def crc_usb_text(data: bytes) -> str:
    crc = (~crc16_modbus(data)) & 0xFFFF
    return "%02X%02X" % (crc & 0xFF, crc >> 8)


def main():
    page = b"".join(record(d, 3 + d) for d in range(1, 8))
    frames = {
        "block2": answer(0xFE, 0x02, bytes([1, 3, 0, 6, 0, 0])),
        "logpage": answer(0x00, 0x42, page),
        "shortpage": answer(0x00, 0x42, page[:96], length=224),
        "cellpage": answer(0x01, 0x44, bytes(range(200))),
        "ack": ack(0xFE, 0x08, 1, 6),
        "refused": with_crc(bytes([1, 0x90, 0xFE, 0x46, 0, 1, 0, 0])),
    }
    for name, f in frames.items():
        for mode in (0x00, 0x03, 0x42, 0x81, 0xC2):
            write("fuzz_stream", "%s_%02x" % (name, mode), bytes([mode]) + f)
    both = frames["block2"] + frames["ack"]
    write("fuzz_stream", "garbage_then_frame", bytes([0x80]) + bytes.fromhex("0103FE") + both)
    write("fuzz_stream", "twice", bytes([0x01]) + frames["logpage"] + frames["logpage"])

    write("fuzz_logrecord", "page_hex", bytes([0]) + page)
    write("fuzz_logrecord", "page_text", bytes([1]) + page.hex().upper().encode())
    write("fuzz_logrecord", "short", bytes([0]) + page[:40])

    def entry(key_index, value):
        value = value + bytes((-len(value)) % 4)
        return bytes([key_index, len(value) // 4]) + value
    frame3 = answer(0x00, 0x03, bytes([0x10, 0, 3, 0, 2, 0, 3, 0]))
    tower = entry(1, frame3) + entry(10, bytes(range(96))) + entry(9, bytes(range(48))) \
        + entry(7, bytes(64)) + entry(14, bytes(range(7))) + entry(27, bytes([0xFF] * 8))
    write("fuzz_blockmap", "tower", bytes([1, 0]) + tower)
    bmu = entry(0, answer(0xFE, 0x02, bytes([1, 3, 0, 6, 0, 0]))) + entry(2, answer(0xFE, 0x04, bytes(8)))
    write("fuzz_blockmap", "bmu", bytes([0, 0]) + bmu)

    for fields, size in (("D71UA-3.17-3", 500), ("D71PT-13.0-1", 192 * 3), ("D71SB-1.22-5", 1)):
        image = bytes((i * 7 + 3) & 0xFF for i in range(size))
        name = "%s-%s.bin" % (fields, crc_usb_text(image))
        write("fuzz_fwname", fields, name.encode() + b"\0" + image)
    write("fuzz_fwname", "noversion", b"firmware.bin\0abc")

    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
                   '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
                   '</Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>'
                   '</Relationships>')
        z.writestr("xl/workbook.xml",
                   '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                   'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>'
                   '<sheet name="BMU" sheetId="1" r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels",
                   '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>'
                   '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>'
                   '</Relationships>')
        z.writestr("xl/sharedStrings.xml",
                   '<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="2" uniqueCount="2">'
                   '<si><t>Date&amp;Time</t></si><si><t>Code</t></si></sst>')
        z.writestr("xl/worksheets/sheet1.xml",
                   '<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
                   '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>'
                   '<row r="2"><c r="A2" t="inlineStr"><is><t>2024-03-05 09:07:02</t></is></c><c r="B2"><v>17</v></c></row>'
                   '</sheetData></worksheet>')
    write("fuzz_workbook", "small.xlsx", buf.getvalue())
    write("fuzz_zip", "small.xlsx", buf.getvalue())

    # Archives of the zip layer: a stored and a deflated entry, an empty entry, a folder entry.
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr(zipfile.ZipInfo("stored.xml"), "<a>stored</a>", zipfile.ZIP_STORED)
        z.writestr(zipfile.ZipInfo("packed.xml"), "<b>" + "packed " * 40 + "</b>", zipfile.ZIP_DEFLATED)
        z.writestr(zipfile.ZipInfo("empty.txt"), b"", zipfile.ZIP_STORED)
        z.writestr(zipfile.ZipInfo("folder/"), b"", zipfile.ZIP_STORED)
    write("fuzz_zip", "mixed.zip", buf.getvalue())

    write("fuzz_cloudlist", "list.json",
          b'{"code":200,"msg":"success","data":[{"fileName":"D71UA-3.17-3-C8B4.bin","fileSize":500},'
          b'{"fileName":"../escape.bin","fileSize":1}]}')
    write("fuzz_cloudlist", "empty.json", b'{"code":200,"msg":"success","data":[]}')


if __name__ == "__main__":
    main()
