#!/usr/bin/env python3
"""Makes the scan corpus and its signature database for the engine tests.

Usage: make_scan_corpus.py TEST_STRING_FILE CORPUS_DIR DATABASE_DIR

The test string comes from a file the test writes at run time, so no source
holds it. The corpus gets the test string plain, past 1 MB inside a large
file, inside a zip, inside a zip inside a tar.gz, inside a password-protected
zip, and a file matched by a hash signature; beside them clean files, a
truncated archive, a broken executable, a zip nested past the engine's
recursion limit, a PDF encrypted with a password and a file that a pattern
named as a heuristic matches. The database gets two hex patterns (.ndb) and
one MD5 hash line (.hdb).
"""
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import zipfile


def zip_bytes(members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return out.getvalue()


def encrypted_pdf():
    """A PDF whose trailer names a standard security handler: encrypted."""
    objects = [
        b"1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n",
        b"2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n",
        b"3 0 obj\n<< /Filter /Standard /V 1 /R 2 /O <" + b"11" * 32 + b"> /U <" + b"22" * 32 +
        b"> /P -4 >>\nendobj\n",
    ]
    body = b"%PDF-1.4\n"
    offsets = []
    for item in objects:
        offsets.append(len(body))
        body += item
    xref = len(body)
    body += b"xref\n0 4\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % x for x in offsets)
    body += (b"trailer\n<< /Size 4 /Root 1 0 R /Encrypt 3 0 R /ID [<" + b"ab" * 16 + b"> <" +
             b"ab" * 16 + b">] >>\nstartxref\n%d\n%%%%EOF\n" % xref)
    return body


def main():
    test_string_file, corpus, database = sys.argv[1:4]
    with open(test_string_file, "rb") as f:
        test = f.read()
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(database, exist_ok=True)

    def put(name, data):
        path = os.path.join(corpus, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    put("plain.com", test)
    filler = bytes((i * 7 + 3) % 251 for i in range(4096))
    big = (filler * 300)[: 1100 * 1024]
    put("large/offset.bin", big + test + filler[:1000])
    member_zip = zip_bytes([("docs/readme.txt", b"nothing here\n"), ("docs/eicar.com", test)])
    put("archives/member.zip", member_zip)
    tar_out = io.BytesIO()
    with tarfile.open(fileobj=tar_out, mode="w:gz") as tar:
        info = tarfile.TarInfo("inner/member.zip")
        info.size = len(member_zip)
        tar.addfile(info, io.BytesIO(member_zip))
    put("archives/nested.tar.gz", tar_out.getvalue())
    clean_zip = zip_bytes([("a.txt", b"clean words " * 2000)])
    put("archives/truncated.zip", clean_zip[: len(clean_zip) // 2])
    deep = b"clean at the bottom\n" * 8
    for level in range(20):
        deep = zip_bytes([("level%d.zip" % level, deep)])
    put("archives/deep.zip", deep)
    hashed = put("hashed.dat", b"a file known by its hash alone\n")
    put("clean/notes.txt", b"just some words\n" * 10)
    put("clean/empty.txt", b"")
    put("clean/data.bin", filler)
    # An MZ header whose PE header claims 0xffff sections.
    put("broken/broken.exe",
        b"MZ" + b"\0" * 58 + b"\x40\0\0\0" + b"PE\0\0" + b"\x4c\x01\xff\xff" + b"\0" * 200)

    put("docs/suspicious.txt", b"words and then QV-SUSPICIOUS-MARKER and more words\n")
    put("docs/locked.pdf", encrypted_pdf())

    # The password-protected zip: the zip tool encrypts, python's zipfile cannot.
    zip_tool = shutil.which("zip")
    if zip_tool is None:
        sys.exit("make_scan_corpus: the zip tool is missing")
    staging = os.path.join(corpus, ".staging")
    os.makedirs(staging)
    with open(os.path.join(staging, "eicar.com"), "wb") as f:
        f.write(test)
    subprocess.run([zip_tool, "-q", "-P", "secret",
                    os.path.abspath(os.path.join(corpus, "archives", "locked.zip")),
                    "eicar.com"], cwd=staging, check=True)
    shutil.rmtree(staging)

    middle = test[20:50]
    with open(os.path.join(database, "own.ndb"), "w") as f:
        f.write("QV.Test.Pattern:0:*:%s\n" % middle.hex())
        f.write("Heuristics.QV.Test.Suspicious:0:*:%s\n" % b"QV-SUSPICIOUS-MARKER".hex())
    with open(hashed, "rb") as f:
        data = f.read()
    with open(os.path.join(database, "own.hdb"), "w") as f:
        f.write("%s:%d:QV.Test.Hash\n" % (hashlib.md5(data).hexdigest(), len(data)))


if __name__ == "__main__":
    main()
