#!/usr/bin/env python3
"""Makes the corpus and the two signature databases of the clamscan verdict test.

Usage: make_verdict_corpus.py CORPUS_DIR DATABASE_A DATABASE_B

The corpus holds copies of real files of this machine (executables from
/usr/bin, compressed documents from /usr/share/doc, an archive of both made
here; the originals are only read) beside made ones: a PE executable and
malformed variants of it, archives nested past libclamav's recursion limit,
an archive of many members, an archive whose only member is empty, and files
for a logical and a YARA signature. Database A holds MD5 (.hdb), SHA256
(.hsb), body (.ndb) and PE section hash (.mdb) signatures; database B a
PUA-named body signature, a logical signature (.ldb) and a YARA rule.
"""
import glob
import gzip
import hashlib
import io
import os
import shutil
import struct
import sys
import tarfile
import zipfile

PUA_TEXT = b"urgency="  # in every Debian changelog, and put in the made files


def pe_file(section, broken=None):
    """A 32-bit PE executable with one section holding `section` (512 bytes)."""
    section = section.ljust(512, b"\x90")[:512]
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)
    coff = struct.pack("<HHIIIHH", 0x14C, 1, 0, 0, 0, 0xE0, 0x0102)
    optional = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", 0x10B, 0, 0, 0x200, 0, 0, 0x1000,
                           0x1000, 0x2000, 0x400000, 0x1000, 0x200, 4, 0, 0, 0, 4, 0, 0, 0x2000,
                           0x200, 0, 2, 0, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    optional += bytes(16 * 8)
    header = struct.pack("<8sIIIIIIHHI", b".text", 0x200, 0x1000, 0x200, 0x200, 0, 0, 0, 0,
                         0x60000020)
    head = bytearray(bytes(dos) + b"PE\0\0" + coff + optional + header)
    if broken == "lfanew":  # the PE header lies past the end of the file
        struct.pack_into("<I", head, 0x3C, 0x7FFFFF00)
    elif broken == "sections":  # far more sections than the headers hold
        struct.pack_into("<H", head, 0x40 + 6, 0xFFF0)
    elif broken == "raw":  # the section's data lies past the end of the file
        struct.pack_into("<I", head, 0x40 + 24 + 0xE0 + 20, 0x7FFF0000)
    elif broken == "optional":  # an optional header too short for its fields
        struct.pack_into("<H", head, 0x40 + 20, 0x10)
    return bytes(head.ljust(0x200, b"\0")) + section


def zip_of(members, method=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as archive:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = method
            archive.writestr(info, data)
    return out.getvalue()


def nested(name, data, depth):
    """`data` inside `depth` zips, each holding the one before."""
    for level in range(depth):
        data = zip_of([(name, data)])
        name = "level%d.zip" % level
    return data


def padded(text):
    """`text` after enough plain lines that deflate packs it (no raw match)."""
    return b"".join(b"line %d of padding text for the archive\n" % i for i in range(200)) + text + b"\n"


def main():
    corpus, db_a, db_b = sys.argv[1:4]
    for folder in (corpus, db_a, db_b):
        os.makedirs(folder, exist_ok=True)

    def put(name, data):
        path = os.path.join(corpus, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    # Real files of the machine, copied.
    elves = []
    for name in ("ls", "cat", "true", "echo", "sleep", "env"):
        source = os.path.join("/usr/bin", name)
        if os.path.isfile(source) and not os.path.islink(source):
            with open(source, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    elves.append(source)
        if len(elves) == 3:
            break
    docs = []
    for source in sorted(glob.glob("/usr/share/doc/*/changelog.Debian.gz")):
        try:
            with gzip.open(source) as f:
                if PUA_TEXT in f.read(4096):
                    docs.append(source)
        except OSError:
            continue
        if len(docs) == 3:
            break
    if not elves or not docs:
        print("no executables in /usr/bin or changelogs in /usr/share/doc to copy", file=sys.stderr)
        return 1
    real = []
    for source in elves:
        real.append(shutil.copyfile(source, os.path.join(corpus, "real", "bin-" + os.path.basename(source)))
                    if os.path.isdir(os.path.join(corpus, "real")) else None)
        if real[-1] is None:
            os.makedirs(os.path.join(corpus, "real"))
            real[-1] = shutil.copyfile(source, os.path.join(corpus, "real", "bin-" + os.path.basename(source)))
    doc_copies = []
    for source in docs:
        package = os.path.basename(os.path.dirname(source))
        doc_copies.append(shutil.copyfile(source, os.path.join(corpus, "real", "doc-" + package + ".gz")))
    with open(real[0], "rb") as f:
        first_elf = f.read()
    with open(doc_copies[0], "rb") as f:
        first_doc = f.read()
    members = [("bin/" + os.path.basename(p), open(p, "rb").read()) for p in real[1:]]
    members += [("doc/" + os.path.basename(p), open(p, "rb").read()) for p in doc_copies]
    put("real/bundle.zip", zip_of(members))
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w:gz") as archive:
        for path in doc_copies[1:] + real[1:]:
            archive.add(path, arcname=os.path.basename(path))
    put("real/bundle.tar.gz", tar.getvalue())

    # Made files.
    section = b"\x55\x8b\xec" + b"QV-DIFF-SECTION-CODE" + b"\xc9\xc3"
    good_pe = pe_file(section)
    put("made/section.exe", good_pe)
    for kind in ("lfanew", "sections", "raw", "optional"):
        put("made/broken-%s.exe" % kind, pe_file(b"\x90" * 16 + PUA_TEXT + b"low", broken=kind))
    put("made/body.txt", b"some words QV-DIFF-BODY-MARKER more words\n")
    put("made/pua.txt", b"tool notes " + PUA_TEXT + b"high\n")
    put("made/logical-both.txt", b"first QVLOGIC-PART-A then QVLOGIC-PART-B\n")
    put("made/logical-one.txt", b"only QVLOGIC-PART-A here\n")
    put("made/yara.txt", b"a QVYARA-RULE-MARKER line\n")
    put("made/clean.txt", b"nothing to see\n")
    put("made/deep-body.zip", nested("body.txt", padded(b"QV-DIFF-BODY-MARKER"), 5))
    put("made/deep-pua.zip", nested("pua.txt", padded(PUA_TEXT + b"deep"), 20))
    put("made/deep-clean.zip", nested("clean.txt", padded(b"clean"), 20))
    put("made/many.zip", zip_of([("m%d.txt" % i, padded(b"member %d" % i)) for i in range(5)] +
                                [("z-last.txt", padded(b"QV-DIFF-BODY-MARKER"))]))
    put("made/empty-member.zip", zip_of([("empty", b"")], zipfile.ZIP_STORED))
    put("made/pe-in-zip.zip", zip_of([("inner/section.exe", good_pe), ("inner/pua.txt", padded(PUA_TEXT + b"z"))]))

    def hexed(text):
        return text.hex()

    with open(os.path.join(db_a, "real.hdb"), "w") as f:
        f.write("%s:%d:QV.Diff.RealElfHash\n" % (hashlib.md5(first_elf).hexdigest(), len(first_elf)))
    with open(os.path.join(db_a, "real.hsb"), "w") as f:
        f.write("%s:%d:QV.Diff.RealDocSha256\n" % (hashlib.sha256(first_doc).hexdigest(), len(first_doc)))
    with open(os.path.join(db_a, "body.ndb"), "w") as f:
        f.write("QV.Diff.Body:0:*:%s\n" % hexed(b"QV-DIFF-BODY-MARKER"))
        f.write("QV.Diff.ElfMagic:6:0:7f454c4602\n")
    with open(os.path.join(db_a, "section.mdb"), "w") as f:
        raw = good_pe[0x200:0x400]
        f.write("512:%s:QV.Diff.Section\n" % hashlib.md5(raw).hexdigest())
    with open(os.path.join(db_b, "pua.ndb"), "w") as f:
        f.write("PUA.Doc.Tool.QvDiff:0:*:%s\n" % hexed(PUA_TEXT))
    with open(os.path.join(db_b, "logical.ldb"), "w") as f:
        f.write("QV.Diff.Logical;Engine:51-255,Target:0;0&1;%s;%s\n" %
                (hexed(b"QVLOGIC-PART-A"), hexed(b"QVLOGIC-PART-B")))
    with open(os.path.join(db_b, "rule.yar"), "w") as f:
        f.write('rule QvDiffYara\n{\n  strings:\n    $a = "QVYARA-RULE-MARKER"\n  condition:\n    $a\n}\n')
    return 0


if __name__ == "__main__":
    sys.exit(main())
