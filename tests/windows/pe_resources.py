#!/usr/bin/env python3
"""Reads the version resource and the manifest back from a built .exe and
checks them: the version, the names and the licence that Explorer shows,
the Windows versions the manifest declares, its long-path awareness, and
no activeCodePage (the log stays in the ANSI code page). With --stripped, also that no debug
information is left in it.

    pe_resources.py EXE --version 1.11.0 [--stripped]
"""

import argparse
import struct
import sys
import xml.etree.ElementTree as ElementTree

RT_VERSION = 16
RT_MANIFEST = 24
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}


class Image:
    def __init__(self, data):
        self.data = data
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        (magic,) = struct.unpack_from("<H", data, optional)
        directories = optional + (112 if magic == 0x20B else 96)
        self.resource_rva, _ = struct.unpack_from("<II", data, directories + 2 * 8)
        self.sections = []
        for index in range(sections):
            at = optional + optional_size + 40 * index
            name = data[at:at + 8].rstrip(b"\0").decode("latin-1")
            virtual_size, rva, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((name, rva, max(virtual_size, raw_size), raw_at))

    def at_rva(self, rva):
        for _, start, size, raw_at in self.sections:
            if start <= rva < start + size:
                return raw_at + rva - start
        raise ValueError("RVA %#x is in no section" % rva)

    def resources(self):
        """{type id: [(name id, bytes), ...]} from the three-level tree."""
        base = self.at_rva(self.resource_rva)
        found = {}

        def entries(offset):
            named, numbered = struct.unpack_from("<HH", self.data, base + offset + 12)
            for index in range(named + numbered):
                ident, target = struct.unpack_from("<II", self.data, base + offset + 16 + 8 * index)
                yield ident, target

        for type_id, type_target in entries(0):
            for name_id, name_target in entries(type_target & 0x7FFFFFFF):
                for _, leaf in entries(name_target & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.at_rva(rva)
                    found.setdefault(type_id, []).append((name_id, self.data[start:start + size]))
        return found


def version_block(data, offset=0):
    """(key, value, children) of one VS_VERSIONINFO-style block, and its end."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    at = offset + 6
    key_end = at
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at:key_end].decode("utf-16-le")
    at = (key_end + 2 + 3) & ~3
    if kind == 1:
        value = data[at:at + 2 * value_length].decode("utf-16-le").rstrip("\0")
        at += 2 * value_length
    else:
        value = data[at:at + value_length]
        at += value_length
    children = []
    at = (at + 3) & ~3
    while at < end:
        child, child_end = version_block(data, at)
        children.append(child)
        at = (child_end + 3) & ~3
    return (key, value, children), end


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--version", required=True, help="the project's version, e.g. 1.11.0")
    parser.add_argument("--stripped", action="store_true")
    args = parser.parse_args()
    image = Image(open(args.exe, "rb").read())
    resources = image.resources()
    failures = []
    four_part = args.version + ".0"

    versions = resources.get(RT_VERSION, [])
    if len(versions) != 1:
        sys.exit("FAIL %d version resources" % len(versions))
    (key, fixed, children), _ = version_block(versions[0][1])
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if key != "VS_VERSION_INFO" or signature != 0xFEEF04BD:
        failures.append("no VS_VERSION_INFO block")
    for label, ms, ls in (("file", file_ms, file_ls), ("product", product_ms, product_ls)):
        shown = "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        if shown != four_part:
            failures.append("fixed %s version %s, expected %s" % (label, shown, four_part))
    strings = {}
    for child_key, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, values in tables:
                strings.update((name, value) for name, value, _ in values)
    expected = {
        "FileDescription": "Disguised executable finder",
        "ProductName": "Direvive",
        "FileVersion": four_part,
        "ProductVersion": four_part,
        "OriginalFilename": "direvive.exe",
    }
    for name, value in expected.items():
        if strings.get(name) != value:
            failures.append("%s is %r, expected %r" % (name, strings.get(name), value))
    copyright_line = strings.get("LegalCopyright", "")
    for part in ("Copyright (c) 2026 The Direvive authors", "MIT"):
        if part not in copyright_line:
            failures.append("LegalCopyright %r lacks %r" % (copyright_line, part))

    manifests = resources.get(RT_MANIFEST, [])
    if [name for name, _ in manifests] != [1]:
        failures.append("manifests %s, expected exactly one with id 1" % [name for name, _ in manifests])
    else:
        root = ElementTree.fromstring(manifests[0][1])
        declared = {element.get("Id").lower() for element in root.iter() if element.tag.endswith("}supportedOS")}
        for guid, system in SUPPORTED_OS.items():
            if guid not in declared:
                failures.append("manifest does not declare %s" % system)
        if any(element.tag.endswith("}activeCodePage") for element in root.iter()):
            failures.append("manifest sets an activeCodePage")
        aware = [element.text for element in root.iter() if element.tag.endswith("}longPathAware")]
        if aware != ["true"]:
            failures.append("manifest declares longPathAware %s, expected true" % aware)

    debug = [name for name, _, _, _ in image.sections if name.startswith((".debug", "/"))]
    if args.stripped and debug:
        failures.append("not stripped: sections %s" % debug)

    for failure in failures:
        print("FAIL " + failure)
    if failures:
        sys.exit(1)
    print("%s: version %s, %s, %s; manifest declares %s%s" % (
        args.exe, four_part, strings["FileDescription"], copyright_line, ", ".join(SUPPORTED_OS.values()),
        "; stripped" if args.stripped else ""))


if __name__ == "__main__":
    main()
