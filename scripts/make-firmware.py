#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes firmware image files with valid names and checksums and random contents.

    scripts/make-firmware.py --dir demo/files D71UA-3.17-3 D71SA-1.21-5 D71PT-13.0-1
    scripts/make-firmware.py --dir /tmp/fw --size 40000 --seed 7 D71UB-3.20-3

Each NAME gives the first three fields of a firmware file name (product code
and image type, version, hardware type); the fourth field is the CRC-16/USB of
the contents (reflected polynomial 0x8005, initial value 0xFFFF, final XOR
0xFFFF) as four upper-case hex digits, low byte first. The file is written as
DIR/NAME-CRC.bin and its path printed on a line of its own.
"""
import argparse
import os
import random
import sys


def crc16_usb(data: bytes) -> int:
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    crc = 0xFFFF
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFF


def crc_text(data: bytes) -> str:
    crc = crc16_usb(data)
    return "%02X%02X" % (crc & 0xFF, crc >> 8)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", default=".", help="folder to write into (created if missing)")
    parser.add_argument("--size", type=int, default=0,
                        help="bytes per file (default: 20000..60000, chosen per file)")
    parser.add_argument("--seed", type=int, default=None, help="seed of the random contents")
    parser.add_argument("names", nargs="+", metavar="NAME", help='"<code><type>-<version>-<hardware>"')
    args = parser.parse_args()

    assert crc_text(b"123456789") == "C8B4"  # catalogue value 0xB4C8, low byte first
    if args.size < 0 or args.size > 12582720:
        print("make-firmware: --size must be 0..12582720", file=sys.stderr)
        return 2
    rng = random.Random(args.seed)
    os.makedirs(args.dir, exist_ok=True)
    for name in args.names:
        if len(name.split("-")) != 3:
            print("make-firmware: %s: expected <code><type>-<version>-<hardware>" % name, file=sys.stderr)
            return 2
        size = args.size or rng.randint(20000, 60000)
        data = bytes(rng.getrandbits(8) for _ in range(size))
        path = os.path.join(args.dir, "%s-%s.bin" % (name, crc_text(data)))
        with open(path, "wb") as f:
            f.write(data)
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
