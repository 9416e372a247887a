#!/usr/bin/env python3
"""Writes the seed corpus of the configuration-image fuzz target: a few
loadable images in the form the drives hold them, each after its options
byte (see ris_fuzz.cpp)."""
import os
import struct
import zlib

UNIT_AREA, UNIT_SIZE, ARRAY, CTLR = 0x7008, 2080, 0x6000, 0x1000


def image(units, version=28, expanding=(), pre_expand=None, signature=0x5A4B0001, counter=7):
    last = max([u for u, _ in units] + [0])
    size = 95240 if version <= 24 else UNIT_AREA + (last + 1) * UNIT_SIZE
    # A save writes the whole image: the records past the size that units
    # 0-7 have (UNUSED ones) are on the drive too, and are checked.
    b = bytearray(max(size, UNIT_AREA + 8 * UNIT_SIZE))
    b[8:16] = b"ZKCV_RIS"
    struct.pack_into(">H", b, 16, version)
    struct.pack_into(">I", b, 24, size)
    struct.pack_into(">HH", b, CTLR + 0x74, 0xFFFF, 50)
    struct.pack_into(">H", b, CTLR + 0x7A, 60)
    struct.pack_into(">I", b, CTLR + 0x84, 150)
    struct.pack_into(">II", b, ARRAY + 0x24, signature, counter)
    members = sorted({d for _, v in units for d in v["drives"]})
    b[ARRAY + 0x2C] = sum(1 for u, _ in units if u < 8)
    b[ARRAY + 0x2D] = len(members)
    b[ARRAY + 0x2E] = last
    for d in range(256):
        b[ARRAY + 0x30 + d] = 0 if d in members else 1
    b[ARRAY + 0x330] = len(expanding)
    for i, u in enumerate(expanding):
        b[ARRAY + 0x338 + i] = u
    for u in range(min(64, (len(b) - UNIT_AREA) // UNIT_SIZE)):
        base = UNIT_AREA + UNIT_SIZE * u
        b[base + 128 + 4] = 2  # unused
    for u, v in units:
        volume(b, UNIT_AREA + UNIT_SIZE * u + 128, v)
        if u in expanding and pre_expand:
            volume(b, UNIT_AREA + UNIT_SIZE * u + 1104, pre_expand)
    struct.pack_into(">I", b, 4, zlib.crc32(bytes(b[8:size])) & 0xFFFFFFFF)
    return bytes(b)


def volume(b, r, v):
    drives = v["drives"]
    b[r + 3] = 1
    b[r + 4] = v.get("state", 0)
    b[r + 5] = 2
    b[r + 9] = len(drives)
    b[r + 10] = v.get("primary", len(drives))
    b[r + 11] = v["ft"]
    b[r + 16:r + 16 + len(drives)] = bytes(drives)
    for s in v.get("spares", []):
        at = r + 144 + 2 * (s // 16)
        struct.pack_into(">H", b, at, struct.unpack_from(">H", b, at)[0] | 1 << (s % 16))
    struct.pack_into(">H", b, r + 468, 128)
    b[r + 476], b[r + 477] = 1, len(drives)
    struct.pack_into(">Q", b, r + 480, v.get("blocks", 100000))
    struct.pack_into(">I", b, r + 488, 128 * v.get("primary", len(drives)))  # blocks per row
    struct.pack_into(">QQ", b, r + 496, v.get("offset", 0x800), v.get("per_drive", 100000))
    # What a create derives from the strip and the counts (the seeds that
    # test the load's own derivation give other values).
    primary = v.get("primary", len(drives))
    struct.pack_into(">I", b, r + 512, v.get("strip_gap", 128 * 512 * (primary - 1)))
    copies = {2: 2, 6: len(drives) // primary}.get(v["ft"], 0)
    b[r + 868] = v.get("mirror_count", copies)
    struct.pack_into(">I", b, r + 568, 0x1000 + len(drives))
    b[r + 588] = 0x60
    state = {d: 0 for d in drives}
    state.update(v.get("drive_state", {}))
    served = v.get("served_by", {})
    for d in range(256):
        st = state.get(d, 1)
        mp = served.get(d, d)
        b[r + (176 + d if d < 128 else 612 + d - 128)] = st  # split form
        b[r + (304 + d if d < 128 else 612 + d)] = mp


def main():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(here, exist_ok=True)
    raid5 = {"ft": 3, "drives": [0, 1, 2], "primary": 2}
    raid1 = {"ft": 2, "drives": [0, 1], "primary": 1, "spares": [2], "state": 3,
             "drive_state": {1: 1, 2: 2}, "served_by": {1: 2}}
    seeds = {
        "raid5_three_drives": (0x07, image([(0, raid5)])),
        "raid1_spare_serving": (0x03, image([(0, raid1)])),
        "raid0_and_raid5": (0x07, image([(0, {"ft": 0, "drives": [0, 1]}), (1, dict(raid5, state=0))])),
        "expanding_unit": (0x07, image([(0, dict(raid5, drives=[0, 1, 2]))], expanding=[0],
                                        pre_expand={"ft": 3, "drives": [0, 1], "primary": 1})),
        "nway_mirror": (0x06, image([(0, {"ft": 6, "drives": [0, 1, 2], "primary": 1})], version=130)),
        # Derived fields the mapping reads, at values their unit does not make.
        "strip_gap_zero": (0x07, image([(0, {"ft": 0, "drives": [0, 1], "strip_gap": 0}),
                                        (1, dict(raid5, state=0, strip_gap=0xFFFFFFFF,
                                                        offset=0x800 + 100000))])),
        "nway_mirror_count_one": (0x06, image([(0, {"ft": 6, "drives": [0, 1, 2], "primary": 1,
                                                    "mirror_count": 1})], version=130)),
        "old_version": (0x05, image([(0, raid5)], version=24)),
        "missing_member": (0x0F, image([(0, raid5)])),
        # Units the load must not install (the options' damage bits, and a
        # RAID 5+1 written with a drive twice).
        "raid51_drive_twice": (0x07, image([(0, {"ft": 4, "drives": [0, 1, 2, 0, 1, 2], "primary": 2})])),
        "drive_listed_again": (0x17, image([(0, raid5)])),
        "count_above_list": (0x27, image([(0, raid5)])),
        "unit_inside_another": (0x47, image([(0, raid5)])),
        "block_shift_200": (0x87, image([(0, raid5)])),
    }
    for name, (options, data) in seeds.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(bytes([options]) + data)


if __name__ == "__main__":
    main()
