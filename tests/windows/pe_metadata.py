#!/usr/bin/env python3
"""The Windows program's own metadata, read back from the built .exe.

    python3 tests/windows/pe_metadata.py PATH/zolv-harrowind-sidecar.exe

The cross toolchain's resource compiler extracts the resources of the .exe
into a .res file, which this test parses: the version resource (what
Explorer's Properties, installers and inventory tools show) and the
application manifest (what the Windows loader reads before the program
starts). It also checks that the PE header carries no link time, which would
make every build of the same sources differ. Needs no Wine.
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

VERSION = "0.3.0D-unified-node-shell-role-orchestrator"
WINDRES = "x86_64-w64-mingw32-windres"
RT_VERSION = 16
RT_MANIFEST = 24
# The one identifier that Windows 10 and Windows 11 both answer to.
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"

exe_path = None  # set in main()


def align4(n):
    return (n + 3) & ~3


def read_id(data, pos):
    """A resource type or name in a .res header: 0xFFFF and a number, or a
    NUL-terminated UTF-16 string. Returns (value, position after it)."""
    (first,) = struct.unpack_from("<H", data, pos)
    if first == 0xFFFF:
        return struct.unpack_from("<H", data, pos + 2)[0], pos + 4
    end = pos
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def parse_res(data):
    """Every resource of a .res file as a list of (type, name, bytes)."""
    resources = []
    pos = 0
    while pos < len(data):
        data_size, header_size = struct.unpack_from("<II", data, pos)
        rtype, after = read_id(data, pos + 8)
        name, _ = read_id(data, after)
        body = data[pos + header_size : pos + header_size + data_size]
        if data_size:  # the file starts with an empty entry
            resources.append((rtype, name, body))
        pos = align4(pos + header_size + data_size)
    return resources


def parse_version_block(data, pos=0):
    """One node of a VS_VERSIONINFO tree: (key, value bytes, value type,
    children), where value type 1 is text and 0 binary."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, pos)
    end = pos + length
    key_start = key_end = pos + 6
    while struct.unpack_from("<H", data, key_end)[0] != 0:
        key_end += 2
    key = data[key_start:key_end].decode("utf-16-le")
    value_pos = align4(key_end + 2)
    # A text value's length counts UTF-16 units, a binary one's bytes.
    value_bytes = value_length * 2 if value_type == 1 else value_length
    value = data[value_pos : value_pos + value_bytes]
    children = []
    child = align4(value_pos + value_bytes)
    while child < end:
        node = parse_version_block(data, child)
        children.append(node)
        child = align4(child + struct.unpack_from("<H", data, child)[0])
    return key, value, value_type, children


def text_value(value):
    return value.decode("utf-16-le").rstrip("\0")


class PeMetadata(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as tmp:
            res_path = os.path.join(tmp, "resources.res")
            done = subprocess.run([WINDRES, "-J", "coff", "-i", exe_path, "-O", "res", "-o", res_path],
                                  capture_output=True, timeout=60)
            if done.returncode != 0:  # also what an .exe without resources gives
                raise AssertionError(f"{WINDRES} read no resources: {done.stderr.decode().strip()}")
            with open(res_path, "rb") as f:
                cls.resources = parse_res(f.read())

    def only_resource(self, rtype):
        found = [(name, body) for t, name, body in self.resources if t == rtype]
        self.assertEqual(len(found), 1, f"resources of type {rtype}: {[n for n, _ in found]}")
        self.assertEqual(found[0][0], 1, "the loader and Explorer read resource number 1")
        return found[0][1]

    def version_info(self):
        key, fixed, _, children = parse_version_block(self.only_resource(RT_VERSION))
        self.assertEqual(key, "VS_VERSION_INFO")
        return fixed, {child[0]: child for child in children}

    def test_fixed_file_info(self):
        fixed, _ = self.version_info()
        (signature, _, file_ms, file_ls, product_ms, product_ls, _, _, file_os, file_type) = (
            struct.unpack_from("<10I", fixed))
        self.assertEqual(signature, 0xFEEF04BD)
        for name, ms, ls in (("file", file_ms, file_ls), ("product", product_ms, product_ls)):
            with self.subTest(name):
                quad = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
                self.assertEqual(quad, (0, 3, 0, 0))
        self.assertEqual(file_os, 0x40004, "VOS_NT_WINDOWS32")
        self.assertEqual(file_type, 1, "VFT_APP")

    def test_string_table(self):
        _, blocks = self.version_info()
        _, _, _, tables = blocks["StringFileInfo"]
        self.assertEqual(len(tables), 1)
        table_key, _, _, entries = tables[0]
        strings = {key: text_value(value) for key, value, _, _ in entries}
        expected = {
            "FileVersion": "0.3.0.0",
            "ProductName": "ZOLV Harrowind Sidecar",
            "ProductVersion": VERSION,
            "OriginalFilename": "zolv-harrowind-sidecar.exe",
        }
        for key, value in expected.items():
            with self.subTest(key):
                self.assertEqual(strings.get(key), value)
        self.assertIn("Sidecar", strings.get("FileDescription", ""))
        # Explorer shows the string table whose name is the language and
        # code page listed under Translation; any mismatch hides every string.
        _, _, _, variables = blocks["VarFileInfo"]
        translations = {value for key, value, _, _ in variables if key == "Translation"}
        language, code_page = struct.unpack("<HH", translations.pop())
        self.assertEqual(table_key.lower(), f"{language:04x}{code_page:04x}")
        self.assertEqual(code_page, 1200, "the strings are UTF-16")

    def test_manifest(self):
        root = ET.fromstring(self.only_resource(RT_MANIFEST))
        self.assertEqual(root.tag, ASM_V1 + "assembly")
        levels = root.findall(f".//{ASM_V3}requestedExecutionLevel")
        self.assertEqual([(e.get("level"), e.get("uiAccess")) for e in levels],
                         [("asInvoker", "false")])
        systems = [e.get("Id") for e in root.iter(COMPAT + "supportedOS")]
        self.assertEqual(systems, [WINDOWS_10_AND_11])

    def test_no_link_time_in_pe_header(self):
        with open(exe_path, "rb") as f:
            head = f.read(4096)
        (pe_offset,) = struct.unpack_from("<I", head, 0x3C)
        self.assertEqual(head[pe_offset : pe_offset + 4], b"PE\0\0")
        (time_stamp,) = struct.unpack_from("<I", head, pe_offset + 8)
        self.assertEqual(time_stamp, 0)


def main():
    global exe_path
    if len(sys.argv) != 2 or not os.path.isfile(sys.argv[1]):
        raise SystemExit("usage: pe_metadata.py PATH/zolv-harrowind-sidecar.exe (run `make windows` first)")
    exe_path = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
