#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""quarnel_verify_test.py: quarnel-verify end to end, on the built tool (under
the cross build's emulator when there is one): exit codes, the lines for a
verified, a tampered, an unsigned and a foreign-publisher file, the policy
options and what each trusts, --any-publisher over a tree of real files, dates
by default as the file's loader judges them, standard input, --json through
Python's json parser and every line of it against the JSON Schema, --show
against openssl's fingerprints, --trace, -j/-r order, refused FIFOs, and one
open of each file.

Usage: quarnel_verify_test.py --tool T --fixtures F --emulator=E --data D --work W
"""
import argparse
import calendar
import json
import os
import re
import select
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import time
import unittest

try:
    import jsonschema
except ImportError:  # scripts/install-packages.sh installs python3-jsonschema
    sys.exit("quarnel_verify_test.py: python3-jsonschema is needed to validate the --json lines")

ARGS = None
FX = None  # the fixture directory
SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "quarnel-verify",
                           "quarnel-verify.schema.json")
VALIDATOR = None  # the schema's validator, made in main()
VALIDATED = [0]   # JSON lines validated so far
SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                   b"WARNING: ThreadSanitizer")

DEBIAN = {
    "fwupdx64.efi.signed": "Debian Secure Boot Signer 2022 - fwupd",
    "fbaa64.efi.signed": "Debian Secure Boot Signer 2022 - shim",
}


def run(args, timeout=600, cwd=None, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, input=None):
    """Runs the tool (|input| bytes through a pipe, or |stdin| as its standard
    input); returns (status, stdout bytes, stderr bytes)."""
    cmd = shlex.split(ARGS.emulator) + [ARGS.tool] + [os.fsencode(a) if isinstance(a, str) else a for a in args]
    if input is not None:
        stdin = None
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=stderr, timeout=timeout, cwd=cwd, stdin=stdin, input=input)
    for mark in SANITIZER_MARKS:
        if p.stderr is not None and mark in p.stderr:
            raise AssertionError("sanitizer report:\n" + p.stderr.decode("utf-8", "replace"))
    if "--json" in args:
        validate_json_lines(p.stdout)
    return p.returncode, p.stdout, p.stderr


def validate_json_lines(out):
    """Every line of a --json run is one object that the schema describes."""
    for line in out.decode("utf-8").split("\n")[:-1]:
        errors = sorted(VALIDATOR.iter_errors(json.loads(line)), key=lambda e: list(e.path))
        if errors:
            raise AssertionError("a --json line does not match %s:\n%s\n%s" % (
                SCHEMA_PATH, line, "\n".join("%s: %s" % (list(e.path), e.message) for e in errors)))
        VALIDATED[0] += 1


def fx(name):
    return os.path.join(FX, name)


def data(name):
    return os.path.join(ARGS.data, name)


def openssl_sha1(pem):
    """SHA-1 thumbprint as openssl x509 -fingerprint prints it (AA:BB:...)."""
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha1"], input=pem,
                         stdout=subprocess.PIPE, check=True).stdout.decode()
    return out.strip().split("=", 1)[1]


def pem_file_sha1(name):
    with open(fx(name), "rb") as f:
        return openssl_sha1(f.read())


def pem_file_sha256_line(name):
    """The whole line openssl x509 -fingerprint -sha256 prints."""
    return subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", fx(name)],
                          stdout=subprocess.PIPE, check=True).stdout.decode().strip()


# The refusal of a file whose chain ends at the embedded test root under a
# policy that does not trust it.
def untrusted_root_reason():
    root = pem_file_sha1("root.pem").replace(":", "").lower()
    name = "C=US, O=Quarnel Test Trust, CN=Quarnel Test Root CA"
    return "Chain ends untrusted at certificate 2 [%s], thumbprint %s, issued by [%s]" % (name, root, name)


NOT_PRAVIK = "Signing cert is not from Pravik"
PRAVIK = "Pravik Technology Inc."

# The status phrase of each code, as VerifyStatusText gives it.
PHRASES = {
    "io": "cannot be read", "not_pe": "not a PE file", "no_signature": "not signed",
    "malformed": "the signature is malformed", "digest": "the image digest does not match",
    "signer": "the signer's signature does not verify", "publisher": "not from an accepted publisher",
    "untrusted": "untrusted chain", "denied": "on the deny list", "weak": "below the policy's algorithm floor",
    "unsigned_data": "bytes the signature does not cover", "time": "a certificate is not valid at the time checked",
}


def refused(path, code, reason):
    """The plain line of a file that did not verify."""
    return "%s: not verified (%s): %s: %s" % (path, code, PHRASES[code], reason)


def passed(path, publisher=PRAVIK, n=0, m=1, digest="SHA256", stamp=None):
    """The plain line of a file that verified: its signer, the signature that decided, its digest and timestamp."""
    return "%s: verified: %s (signature %d of %d, %s%s)" % (path, publisher, n, m, digest,
                                                              ", timestamp " + stamp if stamp else "")
# odd-name.exe's commonName as the library's messages write it.
ODD_NAME_ESCAPED = 'Odd "Quoted" \\01\\1B[31m\\\\ Name\\7F'


def ec_root():
    """A self-signed ECDSA root on secp256k1, which the library cannot use as
    an anchor (it takes P-256, P-384 and P-521 only)."""
    if not os.path.exists(fx("ec-root.pem")):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:secp256k1",
                        "-nodes", "-subj", "/CN=Quarnel EC Root", "-days", "1", "-keyout", fx("ec-key.pem"),
                        "-out", fx("ec-root.pem")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return fx("ec-root.pem")


def embedded_certificates(path):
    """The certificates of a PE file's signature, PEM, read by openssl from
    the certificate table (independently of the library)."""
    image = read(path)
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    magic = struct.unpack_from("<H", image, pe + 24)[0]
    entry = pe + 24 + (112 if magic == 0x20B else 96) + 32
    offset, size = struct.unpack_from("<II", image, entry)
    length = struct.unpack_from("<I", image, offset)[0]
    blob = image[offset + 8:offset + length]
    out = subprocess.run(["openssl", "pkcs7", "-inform", "DER", "-print_certs"], input=blob,
                         stdout=subprocess.PIPE, check=True).stdout
    return re.findall(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n", out, re.S)


def pem_blocks_sha(name, digest="-sha1"):
    """The thumbprints (as openssl prints them) of every certificate in a PEM file, in order."""
    blocks = re.findall(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n", read(fx(name)), re.S)
    return [subprocess.run(["openssl", "x509", "-noout", "-fingerprint", digest], input=b, stdout=subprocess.PIPE,
                           check=True).stdout.decode().strip().split("=", 1)[1] for b in blocks]


def bare(thumbprint):
    return thumbprint.replace(":", "").lower()


def osslsigncode(*args):
    subprocess.run(["osslsigncode", "sign"] + list(args), stdout=subprocess.DEVNULL, check=True)


def dual_signed():
    """chain.exe with a nested SHA-512 signature (osslsigncode) by a leaf of
    the same name under a root that nothing trusts: under --trust ROOT,
    signature 0 verifies and signature 1 ends untrusted."""
    path = fx("dual.exe")
    if not os.path.exists(path):
        osslsigncode("-nest", "-h", "sha512", "-certs", fx("nested-certs.pem"), "-key", fx("leaf-key.pem"),
                     "-in", fx("chain.exe"), "-out", path)
    return path


def pe_checksum_matches(image):
    """Whether the optional header's CheckSum is the file's, computed as the PE format defines it."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    at = pe + 24 + 64
    padded = image + b"\0" * (len(image) % 2)
    total = 0
    for i in range(0, len(padded), 2):
        if i in (at, at + 2):
            continue
        total += padded[i] | padded[i + 1] << 8
        total = (total & 0xFFFF) + (total >> 16)
    return struct.unpack_from("<I", image, at)[0] == (total + len(image)) & 0xFFFFFFFF


def read(path):
    with open(path, "rb") as f:
        return f.read()


def lines(out):
    return out.decode("utf-8").splitlines()


class ResultLines(unittest.TestCase):
    """One line per file, the deciding record, and the exit status."""

    def test_files_and_policies(self):
        root = pem_file_sha1("root.pem")
        inter = pem_file_sha1("intermediate.pem")
        fwupd = openssl_sha1(embedded_certificates(data("fwupdx64.efi.signed"))[0])
        cases = [
            # (name, args, status, expected stdout lines)
            ("built-in: untrusted root", ["chain.exe"], 1, [refused("chain.exe", "untrusted", untrusted_root_reason())]),
            ("built-in: foreign publisher", ["foreign.exe"], 1, [refused("foreign.exe", "publisher", NOT_PRAVIK)]),
            ("tampered", ["--trust", root, "tampered.exe"], 1,
             [refused("tampered.exe", "digest", "File hash does not match hash from signature")]),
            # The first error record decides, though more records follow it.
            ("first error record", ["--trust", root, "empty-signature.exe"], 1,
             [refused("empty-signature.exe", "signer", "pSignerInfo->encryptedDigest->m_aValue is NULL!")]),
            ("unsigned", ["unsigned.exe"], 1,
             [refused("unsigned.exe", "no_signature",
                      "ReadFileSecurityInfo: dirSecuritySize for file unsigned.exe is less than 8")]),
            ("not a PE file", ["root.pem"], 1,
             [refused("root.pem", "not_pe", "ReadFileSecurityInfo: root.pem does not have a valid magic number")]),
            ("pinned root", ["--trust", root, "chain.exe"], 0, [passed("chain.exe")]),
            ("pinned intermediate, bare hex", ["--trust", inter.replace(":", "").lower(), "chain.exe"], 0,
             [passed("chain.exe")]),
            ("SHA-1 image digest", ["--trust", root, "sha1.exe"], 0, [passed("sha1.exe", digest="SHA1")]),
            ("own publisher", ["--publisher", "Quarnel Tool Test Publisher", "--trust", root, "foreign.exe",
                               "chain.exe"], 1,
             [passed("foreign.exe", "Quarnel Tool Test Publisher"),
              refused("chain.exe", "publisher", "Signing cert is not from Quarnel Tool Test Publisher: "
                      "its commonName is Pravik Technology Inc.")]),
            ("foreign publisher under a pinned root", ["--trust", root, "foreign.exe"], 1,
             [refused("foreign.exe", "publisher", NOT_PRAVIK)]),
            ("anchor completes the chain", ["--trust-pem", fx("root.pem"), "no-root.exe"], 0, [passed("no-root.exe")]),
            ("Debian file, pinned signer", ["--publisher", DEBIAN["fwupdx64.efi.signed"], "--trust", fwupd,
                                            data("fwupdx64.efi.signed")], 0,
             [passed(data("fwupdx64.efi.signed"), DEBIAN["fwupdx64.efi.signed"])]),
        ]
        for name, args, status, expected in cases:
            with self.subTest(name):
                rc, out, err = run(args, cwd=FX)
                self.assertEqual(lines(out), expected, err)
                self.assertEqual(rc, status)

    def test_untrusted_end_names_what_to_pin(self):
        # Under a policy of its own, the reason names where the chain ended.
        rc, out, _ = run(["--trust", pem_file_sha1("foreign-leaf.pem"), "no-root.exe"], cwd=FX)
        self.assertEqual(rc, 1)
        line = lines(out)[0]
        self.assertTrue(line.startswith("no-root.exe: not verified (untrusted): untrusted chain: Chain ends "), line)
        self.assertIn("CN=Quarnel Test Root CA", line)
        rc, out, _ = run(["--publisher", DEBIAN["fbaa64.efi.signed"], "--builtin-roots", data("fbaa64.efi.signed")])
        self.assertEqual(rc, 1)
        self.assertIn("CN=Debian Secure Boot CA", lines(out)[0])

    def test_files_that_cannot_be_read(self):
        os.makedirs(fx("a-dir"), exist_ok=True)
        cases = [
            ("missing", ["missing.exe"], "quarnel-verify: missing.exe: No such file or directory"),
            ("directory without -r", ["a-dir"], "quarnel-verify: a-dir: is a directory (-r walks directories)"),
            ("device", ["/dev/null"], "quarnel-verify: /dev/null: not a regular file"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                rc, out, err = run(args, cwd=FX)
                self.assertEqual(rc, 2)
                self.assertEqual(out, b"")
                self.assertEqual(err.decode().splitlines(), [message])
        # A file that cannot be read outranks one that did not verify; the others are still verified.
        rc, out, err = run(["chain.exe", "missing.exe", "foreign.exe"], cwd=FX)
        self.assertEqual(rc, 2)
        self.assertEqual(len(lines(out)), 2)

    def test_usage(self):
        ec_root()
        cases = [
            ("no files", [], "no files given"),
            ("unknown option", ["--bogus", "chain.exe"], "unknown option --bogus"),
            ("no value", ["chain.exe", "--trust"], "option --trust needs a value"),
            ("jobs zero", ["-j", "0", "chain.exe"], "-j wants a number of files"),
            ("jobs text", ["-j", "many", "chain.exe"], "-j wants a number of files"),
            ("short thumbprint", ["--trust", "ab:cd", "chain.exe"], "--trust wants a SHA-1 or SHA-256 thumbprint"),
            ("between the lengths", ["--trust", "01" * 21, "chain.exe"], "--trust wants a SHA-1 or SHA-256 thumbprint"),
            ("too long", ["--trust", "01" * 33, "chain.exe"], "--trust wants a SHA-1 or SHA-256 thumbprint"),
            ("not hex", ["--trust", "zz" * 20, "chain.exe"], "--trust wants a SHA-1 or SHA-256 thumbprint"),
            ("SHA-1 prefix, SHA-256 length", ["--trust", "SHA1 Fingerprint=" + "01" * 32, "chain.exe"],
             "--trust wants a SHA-1 or SHA-256 thumbprint"),
            ("all zero", ["--trust", "00" * 20, "chain.exe"], "--trust wants the thumbprint of a certificate"),
            ("empty publisher", ["--publisher", "", "--builtin-roots", "chain.exe"], "--publisher wants a name"),
            ("publisher without trust", ["--publisher", "a", "--publisher", "b", "chain.exe"],
             "--publisher trusts nothing by itself: add --trust, --trust-pem or --builtin-roots"),
            ("missing PEM", ["--trust-pem", "nothing.pem", "chain.exe"],
             "cannot read nothing.pem: No such file or directory"),
            ("PEM that is a device", ["--trust-pem", "/dev/null", "chain.exe"], "cannot read /dev/null: not a regular file"),
            ("PEM without certificate", ["--trust-pem", "chain.exe", "chain.exe"], "holds no PEM certificate"),
            ("PEM of a secp256k1 root only", ["--trust-pem", "ec-root.pem", "chain.exe"],
             "ec-root.pem holds no certificate that can be a trust anchor"),
            ("digest name", ["--min-digest", "sha3", "chain.exe"],
             "--min-digest wants md5, sha1, sha256, sha384 or sha512, not 'sha3'"),
            ("RSA bits text", ["--min-rsa-bits", "many", "chain.exe"], "--min-rsa-bits wants a number of bits"),
            ("RSA bits too many", ["--min-rsa-bits", "16385", "chain.exe"], "--min-rsa-bits wants a number of bits"),
            ("RSA bits negative", ["--min-rsa-bits", "-1", "chain.exe"], "--min-rsa-bits wants a number of bits"),
            ("show and json", ["--show", "--json", "chain.exe"], "cannot be combined"),
            ("rule name", ["--signatures", "most", "chain.exe"], "--signatures wants first, any or all, not 'most'"),
            ("rule case", ["--signatures", "ALL", "chain.exe"], "--signatures wants first, any or all, not 'ALL'"),
            # An MD5 image digest (32 digits) is not among the lengths --deny takes.
            ("deny of 32 digits", ["--deny", "01" * 16, "chain.exe"],
             "--deny wants a digest of 40, 64, 96 or 128 hex digits, not '" + "01" * 16 + "'"),
            ("deny between the lengths", ["--deny", "01" * 40, "chain.exe"], "--deny wants a digest of 40, 64, 96"),
            ("deny too long", ["--deny", "01" * 65, "chain.exe"], "--deny wants a digest of 40, 64, 96"),
            ("deny not hex", ["--deny", "g" * 40, "chain.exe"], "--deny wants a digest of 40, 64, 96"),
            ("deny all zero", ["--deny", "00" * 48, "chain.exe"],
             "--deny wants the digest of a certificate or an image, not '" + "00" * 48 + "'"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                rc, out, err = run(args, cwd=FX)
                self.assertEqual(rc, 2)
                self.assertEqual(out, b"")
                self.assertIn(message, err.decode())
        rc, out, _ = run(["--help"])
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith(b"Usage: quarnel-verify [options] FILE...\n"))
        self.assertIn(b"  --trust and --trust-pem replace the built-in table; --builtin-roots adds it\n  back.", out)
        rc, out, _ = run(["--version"])
        self.assertEqual((rc, out), (0, b"quarnel-verify 9.2.0\n"))


class Json(unittest.TestCase):
    """--json: one object per line and file, parsed by a real parser."""

    ODD_CN = 'Odd "Quoted" \x01\x1b[31m\\ Name\x7f'
    # The library's display text of odd-name.exe's subject: quotes and the
    # backslash escaped, control bytes as \XX.
    ODD_SUBJECT = 'O=Quarnel Tool Test, CN=Odd \\"Quoted\\" \\01\\1B[31m\\\\ Name\\7F'

    def test_objects(self):
        odd_path = os.path.join(FX, 'we"ird\n\x01name')
        shutil.copyfile(fx("odd-name.exe"), odd_path)
        bad_utf8 = os.fsencode(FX) + b"/latin1-\xe9\xff.exe"
        with open(bad_utf8, "wb") as f:
            f.write(read(fx("chain.exe")))
        root = pem_file_sha1("root.pem")
        rc, out, err = run(["--json", "--trust", root, odd_path, bad_utf8, fx("chain.exe"), fx("missing.exe")])
        self.assertEqual(rc, 2, err)
        rows = [json.loads(line) for line in out.decode("utf-8").split("\n")[:-1]]  # strict UTF-8
        self.assertEqual(len(rows), 4)
        keys = ["schema_version", "file", "verified", "status", "code", "status_text", "reason", "error", "publisher",
                "signature", "digest", "signer", "chain_end", "chain_end_sha1", "checked_at", "time_source",
                "time_note", "signatures", "layout"]
        for row in rows:
            self.assertEqual(list(row), keys)
        odd, latin, chain, missing = rows
        self.assertEqual(odd["file"], odd_path)
        self.assertFalse(odd["verified"])
        self.assertEqual(odd["reason"], NOT_PRAVIK)
        self.assertEqual((odd["status"], odd["code"], odd["status_text"]), (8, "publisher", PHRASES["publisher"]))
        # The publisher found is named though it is not the one expected.
        self.assertEqual(odd["publisher"], self.ODD_CN)
        self.assertEqual(odd["signatures"][0]["signer"]["common_name"], self.ODD_CN)
        # Under its own publisher the file verifies, and its signer's subject
        # is the library's display text.
        rc, out, err = run(["--json", "--publisher", self.ODD_CN, "--trust", root, odd_path])
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out.decode("utf-8"))["signer"], self.ODD_SUBJECT)
        # Under a publisher of the caller's own, the reason shows the found
        # name with its control bytes escaped.
        rc, out, err = run(["--json", "--publisher", "Someone Else", "--trust", root, odd_path])
        self.assertEqual(rc, 1, err)
        self.assertEqual(json.loads(out.decode("utf-8"))["reason"],
                         "Signing cert is not from Someone Else: its commonName is " + ODD_NAME_ESCAPED)
        self.assertEqual(latin["file"], FX + "/latin1-\ufffd\ufffd.exe")
        self.assertTrue(latin["verified"])
        self.assertEqual([s["code"] for s in chain.pop("signatures")], ["ok"])
        self.assertEqual(chain.pop("layout")["after_table_bytes"], 0)
        self.assertEqual(chain, {
            "schema_version": 1, "file": fx("chain.exe"), "verified": True, "status": 0, "code": "ok",
            "status_text": "verified", "reason": None, "error": None, "publisher": PRAVIK, "signature": 0,
            "digest": "SHA256", "signer": "C=US, O=Pravik Technology Inc., CN=Pravik Technology Inc.",
            "chain_end": "C=US, O=Quarnel Test Trust, CN=Quarnel Test Root CA",
            "chain_end_sha1": root.replace(":", "").lower(),
            # The fixtures are EFI applications: no date is checked.
            "checked_at": None, "time_source": "efi_image", "time_note": None})
        self.assertEqual(missing["error"], "No such file or directory")
        self.assertEqual((missing["status"], missing["code"], missing["status_text"]), (1, "io", "cannot be read"))
        self.assertIsNone(missing["reason"])
        self.assertIsNone(missing["signer"])
        self.assertEqual((missing["publisher"], missing["signature"], missing["time_source"]), (None, None, "none"))

    def test_schema_refuses_what_it_does_not_describe(self):
        # The validation of every --json line can fail: a line with a key
        # renamed, one missing, or a value of another type does not match.
        validated = VALIDATED[0]
        rc, out, _ = run(["--json", "--trust", pem_file_sha1("root.pem"), fx("chain.exe")])
        self.assertEqual((rc, VALIDATED[0]), (0, validated + 1))
        row = json.loads(out)
        self.assertEqual(list(VALIDATOR.iter_errors(row)), [])
        for change in (lambda r: r.update(digestAlgorithm=r.pop("digest")),
                       lambda r: r.pop("time_source"),
                       lambda r: r.update(checked_at="yesterday"),
                       lambda r: r["signatures"][0].update(anchor={"subject": "x"}),
                       lambda r: r["signatures"][0]["signer"].update(is_ca="no"),
                       lambda r: r["layout"].update(gapBytes=0)):
            bad = json.loads(out)
            change(bad)
            self.assertNotEqual(list(VALIDATOR.iter_errors(bad)), [], bad)

    def test_plain_lines_escape_control_bytes(self):
        odd_path = os.path.join(FX, 'plain\nforged: verified')
        shutil.copyfile(fx("odd-name.exe"), odd_path)
        rc, out, _ = run([odd_path])
        self.assertEqual(rc, 1)
        self.assertEqual(lines(out), [refused(FX + "/plain\\x0aforged: verified", "publisher", NOT_PRAVIK)])


class Show(unittest.TestCase):
    """--show: the signature's contents and what to pin."""

    def field(self, text, label):
        return re.findall(r"^ +%s: +(.*)$" % re.escape(label), text, re.M)

    def test_debian_files(self):
        for name, publisher in DEBIAN.items():
            with self.subTest(name):
                # Under the built-in policy the publisher refuses the signature.
                rc, out, _ = run(["--show", data(name)])
                self.assertEqual(rc, 1)
                self.assertEqual(self.field(out.decode(), "verdict"), ["not verified (publisher): " + NOT_PRAVIK])
                self.assertTrue(out.decode().endswith(refused(data(name), "publisher", NOT_PRAVIK) + "\n"))
                # Under its publisher, the climb says where the chain ends.
                rc, out, _ = run(["--show", "--publisher", publisher, "--builtin-roots", data(name)])
                text = out.decode()
                self.assertEqual(rc, 1)
                pems = embedded_certificates(data(name))
                self.assertEqual(len(pems), 1)
                thumb = openssl_sha1(pems[0])
                self.assertEqual(self.field(text, "SHA-1"), [thumb])
                self.assertIn("  certificate 0 (signs the file)\n", text)
                self.assertEqual(self.field(text, "subject"), ["CN=" + publisher])
                signed, computed = self.field(text, "signed")[0], self.field(text, "computed")[0]
                self.assertEqual(computed, signed + " (linear, matches)")
                self.assertEqual(self.field(text, "digest"), ["SHA256"])
                self.assertEqual(self.field(text, "signatures"),
                                 ["1 judged (1 in the certificate table, 0 nested); one that verifies is enough"])
                self.assertEqual(self.field(text, "chain"), [
                    "certificate 0; it ends at certificate 0, whose issuer CN=Debian Secure Boot CA is not embedded"])
                self.assertEqual(self.field(text, "to accept"), ["--trust %s (pins certificate 0)" % thumb])
                self.assertIn("or --trust-pem FILE with the certificate of CN=Debian Secure Boot CA\n", text)
                self.assertEqual(self.field(text, "publisher"), ["--publisher '%s' or --any-publisher" % publisher])
                self.assertEqual(self.field(text, "key"), ["RSA 2048 bits"])
                self.assertEqual(self.field(text, "key usage"), ["digitalSignature"])
                self.assertEqual(self.field(text, "EKU"), ["codeSigning (1.3.6.1.5.5.7.3.3)"])
                self.assertEqual(self.field(text, "CA"), ["no"])
                machine = "0x8664 (x86-64)" if "x64" in name else "0xaa64 (ARM64)"
                self.assertEqual(self.field(text, "layout"), ["PE32+ (optional-header magic 0x020b), Machine " + machine])
                self.assertRegex(text, r"\n%s: not verified \(untrusted\): untrusted chain: Chain ends untrusted at "
                                       r"certificate 0 \[CN=%s\], "
                                       r"thumbprint [0-9a-f]{40}, issued by \[CN=Debian Secure Boot CA\]"
                                       % (re.escape(data(name)), re.escape(publisher)))

    def test_three_certificate_chain(self):
        rc, out, _ = run(["--show", "--trust", pem_file_sha1("root.pem"), fx("chain.exe")])
        text = out.decode()
        self.assertEqual(rc, 0)
        expected = [pem_file_sha1(n) for n in ("leaf.pem", "intermediate.pem", "root.pem")]
        self.assertEqual(self.field(text, "SHA-1"), expected)
        self.assertEqual([openssl_sha1(p) for p in embedded_certificates(fx("chain.exe"))], expected)
        self.assertEqual(self.field(text, "SHA-256"),
                         [pem_blocks_sha(n, "-sha256")[0] for n in ("leaf.pem", "intermediate.pem", "root.pem")])
        self.assertEqual(self.field(text, "CA"), ["no", "yes (basicConstraints cA TRUE, pathLenConstraint 0)",
                                                  "yes (basicConstraints cA TRUE)"])
        self.assertEqual(self.field(text, "key usage"), ["digitalSignature", "keyCertSign, cRLSign", "keyCertSign, cRLSign"])
        self.assertEqual(self.field(text, "serial"), ["03", "02", "01"])
        self.assertEqual(self.field(text, "validity"), ["2024-01-01 00:00:00 UTC to 2034-01-01 00:00:00 UTC"] * 3)
        self.assertEqual(self.field(text, "chain"),
                         ["certificate 0 -> 1 -> 2; it ends at certificate 2, whose thumbprint the policy trusts"])
        # A signature that verified needs no hint of what to trust.
        self.assertEqual((self.field(text, "to accept"), self.field(text, "publisher")), ([], []))
        # Under a policy that does not trust it, the root is where the climb
        # ends, and the hint names it.
        _, out, _ = run(["--show", "--trust", pem_file_sha1("other-root.pem"), fx("chain.exe")])
        self.assertEqual(self.field(out.decode(), "chain"),
                         ["certificate 0 -> 1 -> 2; it ends at certificate 2, which is self-issued (a root)"])
        self.assertEqual(self.field(out.decode(), "to accept"), ["--trust %s (pins certificate 2)" % expected[2]])
        # An anchor that completes the chain is named by its file.
        _, out, _ = run(["--show", "--trust-pem", fx("root.pem"), fx("no-root.exe")])
        self.assertEqual(self.field(out.decode(), "chain"),
                         ["certificate 0 -> 1; it ends at certificate 1, completed by an anchor of the policy "
                          "(from %s)" % fx("root.pem")])
        self.assertNotIn("--trust-pem", text)
        self.assertIn("\n  signature 0 (in the certificate table): verified, Pravik Technology Inc., SHA256, "
                      "no date (EFI image)\n", text)
        self.assertEqual(self.field(text, "time"), ["no date checked: an EFI image, judged as firmware judges it"])
        self.assertTrue(text.endswith(passed(fx("chain.exe")) + "\n"))

    def test_missing_root_and_tamper(self):
        rc, out, _ = run(["--show", fx("no-root.exe"), fx("tampered.exe"), fx("unsigned.exe")])
        text = out.decode()
        self.assertEqual(rc, 1)
        self.assertIn("chain:       certificate 0 -> 1; it ends at certificate 1, whose issuer "
                      "C=US, O=Quarnel Test Trust, CN=Quarnel Test Root CA is not embedded\n", text)
        self.assertIn("to accept:   --trust %s (pins certificate 1)\n" % pem_file_sha1("intermediate.pem"), text)
        self.assertIn("layout:      PE32+ (optional-header magic 0x020b), Machine 0xaa64 (ARM64)\n", text)
        computed = self.field(text, "computed")
        self.assertTrue(computed[0].endswith(" (linear, matches)"))
        self.assertTrue(computed[1].endswith(" (linear, DIFFERS)"))
        self.assertIn("  layout:      PE32+ (optional-header magic 0x020b), Machine 0x8664 (x86-64)\n", text)
        self.assertTrue(text.endswith("  signatures:  none\n" + refused(fx("unsigned.exe"), "no_signature",
                                      "ReadFileSecurityInfo: dirSecuritySize for file %s is less than 8\n"
                                      % fx("unsigned.exe"))), text)

    def test_publisher_hint_of_an_odd_name(self):
        # The hint is the commonName itself (as the report holds it), quoted
        # for a shell, its control bytes escaped on the terminal.
        rc, out, _ = run(["--show", "--publisher", "Someone Else", "--trust", pem_file_sha1("root.pem"),
                          fx("odd-name.exe")])
        self.assertEqual(rc, 1)
        self.assertEqual(self.field(out.decode(), "publisher"),
                         ["--publisher 'Odd \"Quoted\" \\x01\\x1b[31m\\ Name\\x7f' or --any-publisher"])


    def test_timestamping_certificates_under_their_timestamp(self):
        # A PKCS #9 countersignature's TSA and its root are among the
        # signature's own certificates: --show lists them under the
        # timestamp, and only the code-signing ones as the signature's.
        for args, verdict in ([["--tsa-trust-pem", fx("tsa-root.pem")], "verified"],
                              [[], "not verified (untrusted): Chain ends untrusted at certificate 4 "]):
            with self.subTest(args):
                rc, out, _ = run(["--show", "--trust", pem_file_sha1("root.pem")] + args + [fx("countersigned.exe")])
                text = out.decode()
                self.assertEqual(rc, 0, text)
                self.assertEqual(re.findall(r"(?m)^    certificate (\d)", text), ["0", "1", "2"])
                self.assertEqual(self.field(text, "SHA-1"), [pem_file_sha1(n) for n in
                                                            ("leaf.pem", "intermediate.pem", "root.pem")])
                stamp = self.field(text, "timestamp")
                self.assertEqual(len(stamp), 1)
                self.assertTrue(stamp[0].startswith("PKCS #9 countersignature, 2025-01-01T00:00:00Z, by "
                                                    "CN=Quarnel Tool TSA: " + verdict), stamp)
                self.assertEqual([line.split(" (valid ")[0] for line in self.field(text, "signed by")],
                                 ["CN=Quarnel Tool TSA"])
                self.assertEqual(self.field(text, "issued by")[0].rsplit("SHA-1 ", 1)[1],
                                 pem_file_sha1("tsa-root.pem") + ")")
        rc, out, _ = run(["--trust", pem_file_sha1("root.pem"), "--tsa-trust-pem", fx("tsa-root.pem"),
                          fx("countersigned.exe")])
        self.assertEqual((rc, lines(out)), (0, [passed(fx("countersigned.exe"), stamp="2025-01-01T00:00:00Z")]))

    def test_signature_counts(self):
        # A second WIN_CERTIFICATE in the table, and (with osslsigncode) a
        # nested signature: counted, and the first signature is still the one judged.
        image = bytearray(read(fx("chain.exe")))
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        entry = pe + 24 + 112 + 32
        offset, size = struct.unpack_from("<II", image, entry)
        second = bytes(image[offset:offset + size])
        struct.pack_into("<II", image, entry, offset, size + len(second))
        with open(fx("two-entries.exe"), "wb") as f:
            f.write(bytes(image) + second)
        cases = [("two-entries.exe", "2 judged (2 in the certificate table, 0 nested); one that verifies is enough",
                  ["SHA256", "SHA256"])]
        if shutil.which("osslsigncode"):
            subprocess.run(["osslsigncode", "sign", "-nest", "-h", "sha1", "-certs", fx("leaf.pem"),
                            "-key", fx("leaf-key.pem"), "-in", fx("chain.exe"), "-out", fx("nested.exe")],
                           stdout=subprocess.DEVNULL, check=True)
            cases.append(("nested.exe", "2 judged (1 in the certificate table, 1 nested); one that verifies is enough",
                          ["SHA256", "SHA1"]))
        for name, count, digests in cases:
            with self.subTest(name):
                rc, out, _ = run(["--show", "--trust", pem_file_sha1("root.pem"), fx(name)])
                text = out.decode()
                self.assertEqual(self.field(text, "signatures"), [count])
                self.assertEqual(self.field(text, "digest"), digests)
                self.assertEqual(rc, 0, text)


class Trace(unittest.TestCase):
    """--trace: the library's records of each verification on stderr."""

    def test_records_and_dumps(self):
        rc, out, err = run(["--trace", "--trust", pem_file_sha1("root.pem"), "chain.exe", "tampered.exe"], cwd=FX)
        self.assertEqual(rc, 1)
        text = err.decode()
        self.assertNotRegex(text, r"[\x00-\x09\x0b-\x1f\x7f]")
        blocks = text.split("trace of ")
        self.assertEqual([b.split(":\n", 1)[0] for b in blocks[1:]], ["chain.exe", "tampered.exe"])
        good, bad = blocks[1], blocks[2]
        # Byte dumps arrive one record per byte and come out as one hex line.
        signed = re.search(r"^  9 verifywinsign\.cpp\.\d+\.GetPKCS7ContentInfo: SHA256 from certificate = "
                           r"([0-9a-f]{64})$", good, re.M)
        self.assertIsNotNone(signed, good)
        self.assertRegex(good, r"(?m)^  9 verifywinsign\.cpp\.\d+\.VerifyCertificate: p7Hash:\n"
                               r"  9 verifywinsign\.cpp\.\d+\.VerifyCertificate: [0-9a-f]{64}$")
        self.assertRegex(good, r"(?m)^  9 verifywinsign\.cpp\.\d+\.VerifyCertificate: [0-9a-f]{512}$")
        self.assertRegex(good, r"(?m)^  9 verifywinsign\.cpp\.\d+\.VerifyCertificate: RSA hash check successfull!!!$")
        self.assertRegex(bad, r"(?m)^  2 verifywinsign\.cpp\.\d+\.GetPKCS7ContentInfo: "
                              r"File hash does not match hash from signature$")
        _, show, _ = run(["--show", "chain.exe"], cwd=FX)
        self.assertIn("signed:      %s\n" % signed.group(1), show.decode())
        self.assertEqual(lines(out), [passed("chain.exe"),
                                      refused("tampered.exe", "digest", "File hash does not match hash from signature")])

    def test_control_bytes_escaped(self):
        _, _, err = run(["--trace", "odd-name.exe"], cwd=FX)
        # Names in the trace are the library's display text, as --show and --json show them.
        self.assertIn("subject = " + Json.ODD_SUBJECT + "\n", err.decode())



class HostileText(unittest.TestCase):
    """One escaping rule for every text that comes from a file: C0 and C1
    controls, DEL, U+2028, U+2029, the bidirectional controls and invalid
    UTF-8, in certificate names of each string type and in file names from
    the command line and -r, on the plain line, --show and --trace; --json
    keeps its own escaping."""

    NAME = "A\u0085B\u009b[31mC\u202eD\u2028E\u2029F\u202aG\u2066H\u2069I\x1b\x7fJ"
    LATIN1 = "A\u0085B\u009b[31mC\x1b\x7fJ"  # what a TeletexString (Latin-1) can hold of it
    # (fixture, commonName, the library's display text of it, the tool's escaping of it)
    NAMES = [
        ("hostile-utf8.exe", NAME,
         r"A\C2\85B\C2\9B[31mC\E2\80\AED\E2\80\A8E\E2\80\A9F\E2\80\AAG\E2\81\A6H\E2\81\A9I\1B\7FJ",
         r"A\xc2\x85B\xc2\x9b[31mC\xe2\x80\xaeD\xe2\x80\xa8E\xe2\x80\xa9F\xe2\x80\xaaG\xe2\x81\xa6H\xe2\x81\xa9I\x1b\x7fJ"),
        ("hostile-bmp.exe", NAME,
         r"A\C2\85B\C2\9B[31mC\E2\80\AED\E2\80\A8E\E2\80\A9F\E2\80\AAG\E2\81\A6H\E2\81\A9I\1B\7FJ",
         r"A\xc2\x85B\xc2\x9b[31mC\xe2\x80\xaeD\xe2\x80\xa8E\xe2\x80\xa9F\xe2\x80\xaaG\xe2\x81\xa6H\xe2\x81\xa9I\x1b\x7fJ"),
        ("hostile-universal.exe", NAME,
         r"A\C2\85B\C2\9B[31mC\E2\80\AED\E2\80\A8E\E2\80\A9F\E2\80\AAG\E2\81\A6H\E2\81\A9I\1B\7FJ",
         r"A\xc2\x85B\xc2\x9b[31mC\xe2\x80\xaeD\xe2\x80\xa8E\xe2\x80\xa9F\xe2\x80\xaaG\xe2\x81\xa6H\xe2\x81\xa9I\x1b\x7fJ"),
        ("hostile-t61.exe", LATIN1, r"A\C2\85B\C2\9B[31mC\1B\7FJ", r"A\xc2\x85B\xc2\x9b[31mC\x1b\x7fJ"),
    ]
    # (file name, as the plain line, --show and --trace show it, as --json holds it)
    PATHS = [
        (b"c1-\xc2\x85-\xc2\x9b[31m.exe", r"c1-\xc2\x85-\xc2\x9b[31m.exe", "c1-\u0085-\u009b[31m.exe"),
        (b"bidi-\xe2\x80\xaa-\xe2\x80\xae-\xe2\x81\xa6-\xe2\x81\xa9.exe",
         r"bidi-\xe2\x80\xaa-\xe2\x80\xae-\xe2\x81\xa6-\xe2\x81\xa9.exe", "bidi-\u202a-\u202e-\u2066-\u2069.exe"),
        (b"lines-\xe2\x80\xa8-\xe2\x80\xa9-\x1b-\x7f.exe", r"lines-\xe2\x80\xa8-\xe2\x80\xa9-\x1b-\x7f.exe",
         "lines-\u2028-\u2029-\x1b-\x7f.exe"),
        (b"csi-byte-\x9b[31m.exe", r"csi-byte-\x9b[31m.exe", "csi-byte-\ufffd[31m.exe"),
        (b"overlong-\xc0\xaf.exe", r"overlong-\xc0\xaf.exe", "overlong-\ufffd\ufffd.exe"),
        (b"surrogate-\xed\xa0\x80.exe", r"surrogate-\xed\xa0\x80.exe", "surrogate-\ufffd\ufffd\ufffd.exe"),
        (b"truncated-\xe2\x82.exe", r"truncated-\xe2\x82.exe", "truncated-\ufffd\ufffd.exe"),
        # Their neighbours are kept: U+00A0, U+202F, U+206A, U+00E9.
        (b"kept-\xc2\xa0\xe2\x80\xaf\xe2\x81\xaa\xc3\xa9.exe", "kept-\u00a0\u202f\u206a\u00e9.exe",
         "kept-\u00a0\u202f\u206a\u00e9.exe"),
    ]

    def test_certificate_names(self):
        root = pem_file_sha1("root.pem")
        for name, cn, shown, escaped in self.NAMES:
            with self.subTest(name):
                subject = "O=Quarnel Tool Test, CN=" + shown
                rc, out, _ = run(["--publisher", "Someone Else", "--trust", root, fx(name)])
                self.assertEqual((rc, out.decode("ascii")),
                                 (1, refused(fx(name), "publisher",
                                             "Signing cert is not from Someone Else: its commonName is %s\n" % shown)))
                # --show names the signer and, for a signature that did not
                # verify, the option that accepts it.
                rc, out, _ = run(["--show", "--publisher", "Someone Else", "--trust", root, fx(name)])
                self.assertEqual(rc, 1)
                text = out.decode("ascii")
                self.assertEqual(re.findall(r"^ +subject: +(.*)$", text, re.M)[0], subject)
                self.assertIn("  signature 0 (in the certificate table): not verified (publisher), %s, SHA256, "
                              % escaped, text)
                self.assertEqual(re.findall(r"^ +publisher: +(.*)$", text, re.M),
                                 ["--publisher '%s' or --any-publisher" % escaped])
                rc, _, _ = run(["--show", "--publisher", cn, "--trust", root, fx(name)])
                self.assertEqual(rc, 0)
                _, _, err = run(["--trace", fx(name)])
                text = err.decode("ascii")
                self.assertIn(": subject = %s\n" % subject, text)
                self.assertIn(": cert subject = [%s]\n" % subject, text)
                # JSON holds the same display text, and the name verifies as the publisher.
                rc, out, _ = run(["--json", "--publisher", cn, "--trust", root, fx(name)])
                row = json.loads(out.decode("utf-8"))
                self.assertEqual((rc, row["verified"], row["signer"]), (0, True, subject))

    def test_file_names(self):
        where = os.path.join(FX, "hostile-paths")
        os.makedirs(where, exist_ok=True)
        for raw, _, _ in self.PATHS:
            shutil.copyfile(fx("chain.exe"), os.fsencode(where) + b"/" + raw)
        paths = [os.fsencode(where) + b"/" + raw for raw, _, _ in sorted(self.PATHS)]
        shown = [where + "/" + text for _, text, _ in sorted(self.PATHS)]
        root = pem_file_sha1("root.pem")
        rc, out, err = run(["--trust", root] + paths)
        self.assertEqual((rc, lines(out)), (0, [passed(p) for p in shown]), err)
        rc, out, err = run(["-r", "--trust", root, where])
        self.assertEqual((rc, lines(out)), (0, [passed(p) for p in shown]), err)
        rc, out, err = run(["--trace", "--trust", root] + paths)
        self.assertEqual(rc, 0, err)
        self.assertEqual(re.findall(r"^trace of (.*):$", err.decode("utf-8"), re.M), shown)
        rc, out, _ = run(["--show", "--trust", root, paths[0]])
        self.assertEqual((rc, lines(out)[0]), (0, shown[0]))
        # JSON keeps valid UTF-8 as it is and writes U+FFFD for each byte that is not.
        rc, out, _ = run(["--json", "-r", "--trust", root, where])
        # (split at "\n" only: str.splitlines would also split at U+0085 and U+2028)
        files = [json.loads(line)["file"] for line in out.decode("utf-8").split("\n")[:-1]]
        self.assertEqual((rc, files), (0, [where + "/" + text for _, _, text in sorted(self.PATHS)]))


class Walk(unittest.TestCase):
    """-r and -j: the sorted walk, the same output whatever N is."""

    def test_parallel_walk_keeps_order(self):
        top = os.path.join(FX, "walk")
        shutil.rmtree(top, ignore_errors=True)
        sources = ["chain.exe", "foreign.exe", "tampered.exe", "unsigned.exe", "no-root.exe"]
        expected = []
        for d in range(6):
            for s in range(3):
                sub = os.path.join(top, "d%d" % d, "s%d" % s)
                os.makedirs(sub)
                for i in range(18):
                    path = os.path.join(sub, "f%02d.exe" % i)
                    shutil.copyfile(fx(sources[(d + s + i) % len(sources)]), path)
                    expected.append(path)
                with open(os.path.join(sub, "readme.txt"), "w") as f:
                    f.write("not a PE image\n")
        os.symlink(fx("chain.exe"), os.path.join(top, "d0", "link.exe"))
        os.symlink(os.path.join(top, "d1"), os.path.join(top, "d0", "link-dir"))
        os.mkfifo(os.path.join(top, "d2", "fifo.exe"))
        expected.sort()
        root = pem_file_sha1("root.pem")
        rc1, out1, err1 = run(["-j", "1", "-r", "--trust", root, top])
        rc8, out8, err8 = run(["-j", "8", "-r", "--trust", root, top])
        self.assertEqual((rc1, err1), (1, b""))
        self.assertEqual((rc8, out8, err8), (rc1, out1, err1))
        got = lines(out8)
        self.assertEqual([line.split(": ", 1)[0] for line in got], expected)
        chain = read(fx("chain.exe"))
        self.assertEqual(sum(": verified: " in line for line in got),
                         sum(1 for p in expected if read(p) == chain))
        _, json8, _ = run(["-j", "8", "-r", "--json", top])
        self.assertEqual([json.loads(line)["file"] for line in lines(json8)], expected)


class Progress(unittest.TestCase):
    """The progress line: on a terminal only (the walk test shows an empty
    stderr when it is not one)."""

    def test_on_a_terminal(self):
        master, slave = os.openpty()
        try:
            rc, out, _ = run(["-j", "2"] + [fx("chain.exe")] * 20, stderr=slave)
        finally:
            os.close(slave)
        shown = b""
        while select.select([master], [], [], 0)[0]:
            try:
                piece = os.read(master, 4096)
            except OSError:
                break
            if not piece:
                break
            shown += piece
        os.close(master)
        self.assertEqual((rc, len(lines(out))), (1, 20))
        self.assertRegex(shown, rb"\r\x1b\[K\d+ / 20 files, \d+ files/s")
        self.assertTrue(shown.endswith(b"\r\x1b[K"), shown)


class TrustOptions(unittest.TestCase):
    """One prepared policy per run: what each trust option trusts, and the
    status and code of each verdict."""

    def verdicts(self, args, names):
        """(verified, status, code) per file, from --json."""
        rc, out, err = run(["--json"] + args + names, cwd=FX)
        rows = [json.loads(line) for line in lines(out)]
        self.assertEqual([r["file"] for r in rows], names, err)
        for r in rows:
            self.assertEqual(r["status_text"], "verified" if r["code"] == "ok" else PHRASES[r["code"]])
        return rc, [(r["verified"], r["status"], r["code"]) for r in rows], rows

    def test_status_and_code(self):
        root = pem_file_sha1("root.pem")
        rc, got, rows = self.verdicts(["--trust", root],
                                      ["chain.exe", "tampered.exe", "no-root.exe", "foreign.exe", "unsigned.exe"])
        self.assertEqual(rc, 1)
        self.assertEqual(got, [(True, 0, "ok"), (False, 6, "digest"), (False, 11, "untrusted"),
                               (False, 8, "publisher"), (False, 3, "no_signature")])
        self.assertEqual(rows[1]["reason"], "File hash does not match hash from signature")
        self.assertTrue(rows[2]["reason"].startswith("Chain ends untrusted at certificate 1 "), rows[2]["reason"])
        self.assertEqual(rows[3]["reason"], NOT_PRAVIK)

    def test_what_each_option_trusts(self):
        root = pem_file_sha1("root.pem")
        sha256 = pem_file_sha256_line("root.pem")
        self.assertTrue(sha256.startswith("sha256 Fingerprint="), sha256)
        bare256 = sha256.split("=", 1)[1].replace(":", "")
        inter256 = pem_file_sha256_line("intermediate.pem").split("=", 1)[1].lower()
        ok, untrusted = (True, 0, "ok"), (False, 11, "untrusted")
        bundle = fx("bundle.pem")
        with open(bundle, "wb") as f:
            f.write(read(ec_root()) + read(fx("root.pem")))
        cases = [
            # (name, args, file, verdict)
            ("SHA-256 thumbprint as openssl prints it", ["--trust", sha256], "chain.exe", ok),
            ("SHA-256 thumbprint, bare", ["--trust", bare256], "chain.exe", ok),
            ("SHA-256 of the intermediate, lower case", ["--trust", inter256], "chain.exe", ok),
            ("SHA-256 of another root", ["--trust", bare256], "other-root.exe", untrusted),
            # An anchor completes only the chains it issued: another root is not trusted by it.
            ("anchor A, file under root B", ["--trust-pem", fx("root.pem")], "other-root.exe", untrusted),
            ("anchor B", ["--trust-pem", fx("other-root.pem")], "other-root.exe", ok),
            ("both anchors", ["--trust-pem", fx("root.pem"), "--trust-pem", fx("other-root.pem")],
             "other-root.exe", ok),
            # A bundle's certificates that cannot be anchors are skipped.
            ("bundle with a secp256k1 root first", ["--trust-pem", bundle], "no-root.exe", ok),
            # --trust replaces the built-in table; --builtin-roots adds it back
            # beside the caller's anchors and thumbprints.
            ("built-in roots and an anchor", ["--builtin-roots", "--trust-pem", fx("root.pem")], "no-root.exe", ok),
            ("built-in roots and a pin", ["--builtin-roots", "--trust", root], "chain.exe", ok),
            ("built-in roots alone", ["--builtin-roots"], "no-root.exe", untrusted),
            ("pin of another certificate", ["--trust", pem_file_sha1("other-root.pem")], "chain.exe", untrusted),
        ]
        for name, args, path, verdict in cases:
            with self.subTest(name):
                _, got, rows = self.verdicts(args, [path])
                self.assertEqual(got, [verdict], rows)

    def test_publishers(self):
        root = pem_file_sha1("root.pem")
        two = ["--publisher", "Quarnel Tool Test Publisher", "--publisher", "Pravik Technology Inc.", "--trust", root]
        rc, out, _ = run(two + ["foreign.exe", "chain.exe", "odd-name.exe"], cwd=FX)
        self.assertEqual(rc, 1)
        self.assertEqual(lines(out)[:2], [passed("foreign.exe", "Quarnel Tool Test Publisher"), passed("chain.exe")])
        self.assertTrue(lines(out)[2].startswith("odd-name.exe: not verified (publisher): not from an accepted "
                                                 "publisher: Signing cert is not from "
                                                 "Quarnel Tool Test Publisher or Pravik Technology Inc.: "),
                        lines(out)[2])
        # A trust option without --publisher expects the built-in publisher.
        _, got, _ = self.verdicts(["--trust", root], ["chain.exe", "foreign.exe"])
        self.assertEqual(got, [(True, 0, "ok"), (False, 8, "publisher")])

    def test_floors(self):
        root = pem_file_sha1("root.pem")
        weak = (False, 13, "weak")
        cases = [
            ("default floor is SHA-1", [], [(True, 0, "ok"), (True, 0, "ok")]),
            ("sha1", ["--min-digest", "sha1"], [(True, 0, "ok"), (True, 0, "ok")]),
            ("SHA256 refuses SHA-1", ["--min-digest", "SHA256"], [weak, (True, 0, "ok")]),
            ("sha512 refuses both", ["--min-digest", "sha512"], [weak, weak]),
            ("2048-bit keys pass 2048", ["--min-rsa-bits", "2048"], [(True, 0, "ok"), (True, 0, "ok")]),
            ("2048-bit keys under 4096", ["--min-rsa-bits", "4096"], [weak, weak]),
        ]
        for name, args, verdicts in cases:
            with self.subTest(name):
                _, got, rows = self.verdicts(["--trust", root] + args, ["sha1.exe", "chain.exe"])
                self.assertEqual(got, verdicts, rows)
        _, _, rows = self.verdicts(["--trust", root, "--min-digest", "sha256"], ["sha1.exe"])
        self.assertIn("SHA1", rows[0]["reason"])
        # A floor given without a trust option applies to the built-in policy.
        _, got, _ = self.verdicts(["--min-digest", "sha256"], ["sha1.exe"])
        self.assertEqual(got, [weak])


class Signatures(unittest.TestCase):
    """Every signature of a file in --show and --json, each with its own
    verdict; the rule of --signatures and the deny list of --deny."""

    def setUp(self):
        if shutil.which("osslsigncode") is None:
            self.skipTest("osslsigncode is not installed")
        self.dual = dual_signed()
        self.root = pem_file_sha1("root.pem")

    def field(self, text, label):
        return re.findall(r"^ +%s: +(.*)$" % re.escape(label), text, re.M)

    def test_show_each_signature(self):
        rc, out, _ = run(["--show", "--trust", self.root, self.dual])
        text = out.decode()
        self.assertEqual(rc, 0, text)
        head, first, nested = re.split(r"(?m)^  (?=signature \d)", text)
        self.assertEqual(self.field(head, "signatures"),
                         ["2 judged (1 in the certificate table, 1 nested); one that verifies is enough"])
        # The first line of each: verdict, publisher, digest and time.
        self.assertTrue(first.startswith("signature 0 (in the certificate table): verified, Pravik Technology Inc., "
                                         "SHA256, no date (EFI image)\n"), first)
        self.assertTrue(nested.startswith("signature 1 (nested in signature 0): not verified (untrusted), "
                                          "Pravik Technology Inc., SHA512, no date\n"), nested)
        self.assertEqual(self.field(first, "verdict"), ["verified"])
        verdict = self.field(nested, "verdict")
        self.assertEqual(len(verdict), 1)
        self.assertTrue(verdict[0].startswith("not verified (untrusted): Chain ends untrusted at certificate "), verdict)
        self.assertIn("CN=Quarnel Nested Root CA", verdict[0])
        self.assertEqual(self.field(first, "digest"), ["SHA256"])
        self.assertEqual(self.field(nested, "digest"), ["SHA512"])
        for block in (first, nested):
            computed, signed = self.field(block, "computed"), self.field(block, "signed")
            self.assertEqual(computed, [signed[0] + " (linear, matches)"])
        self.assertEqual(len(self.field(nested, "signed")[0]), 128)
        self.assertEqual(self.field(first, "SHA-1"),
                         [pem_file_sha1(n) for n in ("leaf.pem", "intermediate.pem", "root.pem")])
        self.assertEqual(sorted(self.field(nested, "SHA-1")), sorted(pem_blocks_sha("nested-certs.pem")))
        self.assertEqual(self.field(first, "chain"),
                         ["certificate 0 -> 1 -> 2; it ends at certificate 2, whose thumbprint the policy trusts"])
        self.assertRegex(self.field(nested, "chain")[0], r"^certificate \d -> \d; it ends at certificate \d, whose "
                         r"issuer O=Quarnel Test Trust, CN=Quarnel Nested Root CA is not embedded$")
        self.assertIn("or --trust-pem FILE with the certificate of O=Quarnel Test Trust, CN=Quarnel Nested Root CA\n",
                      nested)
        self.assertEqual(self.field(nested, "publisher"), ["--publisher 'Pravik Technology Inc.' or --any-publisher"])
        # The hints are for the signature that did not verify only.
        self.assertEqual((self.field(first, "to accept"), self.field(first, "publisher")), ([], []))
        self.assertEqual(len(self.field(nested, "to accept")), 1)
        self.assertTrue(nested.endswith(passed(self.dual, m=2) + "\n"), nested)
        # The rule each policy decides by.
        # The rule each policy decides by; under the first rule the library
        # judges signature 0 alone.
        for args, count in ([[], "1 judged (1 in the certificate table, 0 nested); signature 0 decides"],
                            [["--trust", self.root, "--signatures", "all"],
                             "2 judged (1 in the certificate table, 1 nested); every one must verify"]):
            with self.subTest(count):
                _, out, _ = run(["--show"] + args + [self.dual])
                self.assertEqual(self.field(out.decode(), "signatures"), [count])

    def test_json_signatures(self):
        rc, out, err = run(["--json", "--trust", self.root, self.dual])
        self.assertEqual(rc, 0, err)
        row = json.loads(out)
        self.assertEqual((row["verified"], row["status"], row["code"], row["digest"]), (True, 0, "ok", "SHA256"))
        first, nested = row["signatures"]
        keys = ["index", "parent", "digest_algorithm", "verified", "status", "code", "status_text", "reason", "signer",
                "chain", "anchor", "checked_at", "time_source", "time_note", "timestamps"]
        self.assertEqual([list(first), list(nested)], [keys, keys])
        self.assertEqual([first["timestamps"], nested["timestamps"]], [[], []])
        self.assertEqual([(s["index"], s["parent"], s["digest_algorithm"], s["verified"], s["status"], s["code"])
                          for s in (first, nested)],
                         [(0, None, "SHA256", True, 0, "ok"), (1, 0, "SHA512", False, 11, "untrusted")])
        self.assertIsNone(first["reason"])
        self.assertTrue(nested["reason"].startswith("Chain ends untrusted at certificate "), nested["reason"])
        self.assertEqual(first["signer"], {"subject": "C=US, O=Pravik Technology Inc., CN=Pravik Technology Inc.",
                                           "issuer": "O=Pravik CA, CN=Pravik Code Signing CA",
                                           "sha1": bare(pem_file_sha1("leaf.pem")),
                                           "sha256": bare(pem_blocks_sha("leaf.pem", "-sha256")[0]),
                                           "not_before": "2024-01-01T00:00:00Z", "not_after": "2034-01-01T00:00:00Z",
                                           "key": "RSA 2048", "is_ca": False, "common_name": PRAVIK})
        self.assertEqual([c["is_ca"] for c in first["chain"]], [False, True, True])
        self.assertEqual([first["anchor"], nested["anchor"]], [None, None])  # a pinned root is no anchor
        self.assertEqual([c["sha1"] for c in first["chain"]],
                         [bare(pem_file_sha1(n)) for n in ("leaf.pem", "intermediate.pem", "root.pem")])
        self.assertEqual(nested["signer"]["subject"], "O=Quarnel Nested, CN=Pravik Technology Inc.")
        self.assertEqual([c["sha1"] for c in nested["chain"]], [bare(t) for t in pem_blocks_sha("nested-certs.pem")])
        self.assertEqual([c["sha256"] for c in nested["chain"]],
                         [bare(t) for t in pem_blocks_sha("nested-certs.pem", "-sha256")])
        # The file's own keys speak for the signature that decided: under
        # "all", the nested one that failed.
        self.assertEqual((row["signer"], row["chain_end_sha1"]), (first["signer"]["subject"], first["chain"][-1]["sha1"]))
        _, out, _ = run(["--json", "--trust", self.root, "--signatures", "all", self.dual])
        row = json.loads(out)
        self.assertEqual((row["code"], row["digest"], row["signer"], row["chain_end_sha1"]),
                         ("untrusted", "SHA512", nested["signer"]["subject"], nested["chain"][-1]["sha1"]))

    def test_rules_and_deny_list(self):
        _, out, _ = run(["--show", "--trust", self.root, self.dual])
        signed = self.field(out.decode(), "signed")
        nested_sha1 = pem_file_sha1("nested-leaf.pem")
        nested_sha256 = pem_blocks_sha("nested-leaf.pem", "-sha256")[0]
        ok, untrusted, denied = (True, 0, "ok"), (False, 11, "untrusted"), (False, 12, "denied")
        cases = [
            # (name, extra args, verdicts under first, any, all)
            ("no deny list", [], [ok, ok, untrusted]),
            ("nested signer's SHA-1", ["--deny", nested_sha1], [denied] * 3),
            ("nested signer's SHA-256 as openssl prints it", ["--deny", "sha256 Fingerprint=" + nested_sha256],
             [denied] * 3),
            ("the image's SHA-256 digest", ["--deny", signed[0]], [denied] * 3),
            ("the image's SHA-512 digest", ["--deny", signed[1].upper()], [denied] * 3),
            ("a SHA-384 digest of nothing here", ["--deny", "5a" * 48], [ok, ok, untrusted]),
            ("the root of another file", ["--deny", pem_file_sha1("other-root.pem")], [ok, ok, untrusted]),
        ]
        for name, extra, verdicts in cases:
            for rule, verdict in zip(("first", "any", "all"), verdicts):
                with self.subTest(name, rule=rule):
                    rc, out, err = run(["--json", "--trust", self.root, "--signatures", rule] + extra + [self.dual])
                    row = json.loads(out)
                    self.assertEqual((row["verified"], row["status"], row["code"]), verdict, row)
                    self.assertEqual(rc, 0 if verdict[0] else 1, err)
                    if verdict == denied:
                        self.assertIn("deny list", row["reason"])
        # A denied nested signer refuses under the built-in policy too, and
        # the plain line says so.
        rc, out, _ = run(["--deny", nested_sha1, "--trust", self.root, self.dual])
        self.assertEqual(rc, 1)
        self.assertRegex(lines(out)[0], r": not verified \(denied\): on the deny list: Signature 1 is denied: .*deny list")


class RealAnchors(unittest.TestCase):
    """The committed real files under the real anchors their users trust,
    the real timestamps under their CAs, and the hints for a chain that ends
    at a cross-signed copy of a root the policy holds or names by a pin."""

    FILES = {
        # file: (publisher, its anchor, how many signatures it holds)
        "fwupdx64.efi.signed": ("Debian Secure Boot Signer 2022 - fwupd", "debian-secure-boot-ca.pem", 1),
        "fwupdaa64.efi.signed": ("Debian Secure Boot Signer 2022 - fwupd", "debian-secure-boot-ca.pem", 1),
        "fbaa64.efi.signed": ("Debian Secure Boot Signer 2022 - shim", "debian-secure-boot-ca.pem", 1),
        "shimx64.efi.signed": ("Microsoft Windows UEFI Driver Publisher", "microsoft-uefi-ca-2011.pem", 2),
    }

    def test_each_file_under_each_anchor(self):
        for name, (publisher, own, count) in self.FILES.items():
            for anchor in ("debian-secure-boot-ca.pem", "microsoft-uefi-ca-2011.pem"):
                with self.subTest(name=name, anchor=anchor):
                    rc, out, _ = run(["--publisher", publisher, "--trust-pem", data(anchor), data(name)])
                    if anchor == own:
                        self.assertEqual((rc, out.decode()), (0, passed(data(name), publisher, m=count) + "\n"))
                    else:
                        self.assertEqual(rc, 1)
                        self.assertIn(": not verified (untrusted): untrusted chain: Chain ends untrusted at certificate ",
                                      out.decode())

    def test_shim_timestamps_under_the_time_stamp_pca(self):
        rc, out, _ = run(["--show", "--time", "signing", "--publisher", "Microsoft Windows UEFI Driver Publisher",
                          "--trust-pem", data("microsoft-uefi-ca-2011.pem"),
                          "--tsa-trust-pem", data("microsoft-time-stamp-pca-2010.pem"), data("shimx64.efi.signed")])
        text = out.decode()
        self.assertEqual(rc, 0, text)
        stamps = re.findall(r"^ +timestamp: +(.*)$", text, re.M)
        self.assertEqual(len(stamps), 2, text)
        self.assertTrue(stamps[0].startswith("RFC 3161, 2026-05-13T10:06:13Z, by "), stamps[0])
        for stamp in stamps:
            self.assertTrue(stamp.endswith("CN=Microsoft Time-Stamp Service: verified"), stamp)

    def test_cross_signed_copy_of_a_root(self):
        root = "C=US, O=Quarnel Test Trust, CN=Quarnel Test Root CA"
        copy = bare(openssl_sha1(embedded_certificates(fx("cross-signed.exe"))[2]))
        hint = ("Chain ends untrusted at certificate 2, issued by [C=US, O=Quarnel Test Trust, CN=Quarnel Other Root "
                "CA]: the file embeds a cross-signed copy of [%s]; trust it with --trust-pem, or pin thumbprint %s"
                % (root, copy))
        common = ["--publisher", "Pravik Technology Inc.", "--trust", pem_file_sha1("other-root.pem")]
        rc, out, _ = run(["--show"] + common + ["--tsa-trust-pem", fx("root.pem"), fx("cross-signed.exe")])
        text = out.decode()
        self.assertEqual(rc, 1)
        self.assertIn("    verdict:     not verified (untrusted): %s\n" % hint, text)
        self.assertTrue(text.endswith(refused(fx("cross-signed.exe"), "untrusted", hint) + "\n"), text)
        # The root's own thumbprint names no certificate of the file: the
        # refusal says so and points at --trust-pem.
        pin = bare(pem_file_sha1("root.pem"))
        rc, out, _ = run(["--show", "--publisher", "Pravik Technology Inc.", "--trust", pin, fx("cross-signed.exe")])
        text = out.decode()
        self.assertEqual(rc, 1)
        tail = ("which is neither embedded nor an anchor of the policy; pin %s names no certificate of the signature: "
                "a root it does not embed is trusted with --trust-pem" % pin)
        self.assertRegex(text, r"    verdict:     not verified \(untrusted\): Chain ends untrusted at certificate 2 "
                               r"\[.*" + re.escape(tail) + "\n")
        self.assertTrue(text.endswith(tail + "\n"), text)
        # Either fix verifies.
        for fix in (["--trust-pem", fx("root.pem")], ["--trust", copy]):
            with self.subTest(fix=fix[0]):
                rc, out, _ = run(["--publisher", "Pravik Technology Inc."] + fix + [fx("cross-signed.exe")])
                self.assertEqual((rc, out.decode()), (0, passed(fx("cross-signed.exe")) + "\n"))


def timestamped(at):
    """chain.exe with an RFC 3161 timestamp at Unix time |at| by osslsigncode's
    built-in TSA, whose certificate (CN=Quarnel Tool TSA) is issued by
    tsa-root.pem, which only --tsa-trust-pem trusts."""
    path = fx("stamped-%d.exe" % at)
    if os.path.exists(path):
        os.unlink(path)  # osslsigncode does not overwrite; the fixtures may be newer
    subprocess.run(["osslsigncode", "add", "-TSA-certs", fx("tsa-chain.pem"), "-TSA-key", fx("tsa-key.pem"),
                    "-TSA-time", str(at), "-in", fx("chain.exe"), "-out", path],
                   stdout=subprocess.DEVNULL, check=True)
    return path


class Timestamps(unittest.TestCase):
    """--time, --tsa-trust-pem, and each signature's timestamps in --json and --show."""

    IN_2025 = 1735689600   # 2025-01-01T00:00:00Z: the leaf of chain.exe is valid (2024-2034)
    IN_2023 = 1672531200   # 2023-01-01T00:00:00Z: before the leaf was issued

    def setUp(self):
        if shutil.which("osslsigncode") is None:
            self.skipTest("osslsigncode is not installed")
        self.root = pem_file_sha1("root.pem")

    def field(self, text, label):
        return re.findall(r"^ +%s: +(.*)$" % re.escape(label), text, re.M)

    def test_json_timestamps_and_time_policies(self):
        good, early = timestamped(self.IN_2025), timestamped(self.IN_2023)
        trust = ["--trust", self.root, "--tsa-trust-pem", fx("tsa-root.pem")]
        cases = [
            # options, file, verified, code, the timestamp's verdict
            (trust + ["--time", "signing"], good, True, "ok", True),
            (trust + ["--time", "signing"], early, False, "time", True),
            (trust + ["--time", "now"], early, True, "ok", True),
            (trust + ["--time", "2023-06-01T00:00:00Z"], good, False, "time", True),
            (trust + ["--time", "1767225600"], good, True, "ok", True),  # 2026
            (trust + ["--time", "none"], early, True, "ok", True),
            # Without --tsa-trust-pem nothing trusts the TSA: signing falls back to the clock.
            (["--trust", self.root, "--time", "signing"], early, True, "ok", False),
        ]
        for options, path, verified, code, stamped in cases:
            with self.subTest(options=options, path=path):
                rc, out, err = run(["--json"] + options + [path])
                row = json.loads(out)
                self.assertEqual((row["verified"], row["code"]), (verified, code), row["reason"])
                self.assertEqual(rc, 0 if verified else 1, err)
                when = self.IN_2025 if path == good else self.IN_2023
                expected_time = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(when))
                stamps = row["signatures"][0]["timestamps"]
                self.assertEqual([{k: t[k] for k in ("kind", "time", "verified", "tsa")} for t in stamps],
                                 [{"kind": "rfc3161", "time": expected_time, "verified": stamped,
                                   "tsa": "CN=Quarnel Tool TSA"}])
                self.assertEqual((stamps[0]["code"], stamps[0]["reason"] is None), ("ok" if stamped else "untrusted", stamped))
                self.assertEqual([c["subject"] for c in stamps[0]["chain"]],
                                 ["CN=Quarnel Tool TSA", "CN=Quarnel Tool TSA Root"])
        row = json.loads(run(["--json", "--trust", self.root, "--time", "2023-06-01T00:00:00Z", good])[1])
        self.assertIn("is not valid at 2023-06-01T00:00:00Z: it is valid from", row["reason"])

    def test_show_timestamps(self):
        rc, out, _ = run(["--show", "--trust", self.root, timestamped(self.IN_2025)])
        text = out.decode()
        self.assertEqual(rc, 0, text)
        stamp = self.field(text, "timestamp")
        self.assertEqual(len(stamp), 1, text)
        self.assertTrue(stamp[0].startswith("RFC 3161, 2025-01-01T00:00:00Z, by CN=Quarnel Tool TSA: not verified "
                                            "(untrusted): Chain ends untrusted at certificate "), stamp)
        rc, out, _ = run(["--show", "--trust", self.root, "--tsa-trust-pem", fx("tsa-root.pem"),
                          timestamped(self.IN_2025)])
        self.assertEqual(self.field(out.decode(), "timestamp"),
                         ["RFC 3161, 2025-01-01T00:00:00Z, by CN=Quarnel Tool TSA: verified"])

    def test_bad_values(self):
        for options, message in [
                (["--time", "yesterday"], "--time wants auto, none, now, signing, Unix seconds or YYYY-MM-DDTHH:MM:SSZ, "
                                          "not 'yesterday'"),
                (["--time", "2023-02-30T00:00:00Z"], "not '2023-02-30T00:00:00Z'"),
                (["--tsa-trust-pem", fx("chain.exe")], "holds no PEM certificate")]:
            with self.subTest(options):
                rc, out, err = run(["--trust", self.root] + options + [fx("chain.exe")])
                self.assertEqual(rc, 2)
                self.assertIn(message, err.decode())


def expired_windows_stamped(at, name):
    """expired-windows.exe with an RFC 3161 timestamp at |at| by the tool TSA."""
    path = fx(name)
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run(["osslsigncode", "add", "-TSA-certs", fx("tsa-chain.pem"), "-TSA-key", fx("tsa-key.pem"),
                    "-TSA-time", str(at), "-in", fx("expired-windows.exe"), "-out", path],
                   stdout=subprocess.DEVNULL, check=True)
    return path


class Scanning(unittest.TestCase):
    """Files of publishers nobody named beforehand: --any-publisher, dates as
    the file's own loader judges them (--time auto, the default under a trust
    option), and standard input."""

    IN_2024 = 1717200000  # 2024-06-01T00:00:00Z: the expired publisher's certificate was valid (2024-2025)

    def field(self, text, label):
        return re.findall(r"^ +%s: +(.*)$" % re.escape(label), text, re.M)

    def test_any_publisher_needs_a_trust_and_no_publisher(self):
        root = pem_file_sha1("root.pem")
        for args, message in [
                (["--any-publisher"], "--any-publisher trusts nothing by itself: add --trust, --trust-pem or "
                                      "--builtin-roots"),
                (["--any-publisher", "--publisher", PRAVIK, "--trust", root],
                 "--any-publisher and --publisher cannot be combined")]:
            with self.subTest(args):
                rc, out, err = run(args + ["chain.exe"], cwd=FX)
                self.assertEqual((rc, out), (2, b""))
                self.assertIn(message, err.decode())
        # Without --any-publisher a trust option still expects the built-in publisher.
        rc, out, _ = run(["--trust", root, "foreign.exe"], cwd=FX)
        self.assertEqual((rc, lines(out)), (1, [refused("foreign.exe", "publisher", NOT_PRAVIK)]))

    def test_a_tree_of_unknown_publishers_under_a_bundle(self):
        # Real files of two publishers and the test's own, in one walk under
        # one bundle: each line names its signer; trust still decides.
        tree = os.path.join(FX, "scan")
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(os.path.join(tree, "efi"))
        publishers = {}
        bundle = read(fx("root.pem"))
        for name, publisher in sorted(DEBIAN.items()) + [("fwupdaa64.efi.signed", DEBIAN["fwupdx64.efi.signed"])]:
            shutil.copyfile(data(name), os.path.join(tree, "efi", name))
            publishers[os.path.join(tree, "efi", name)] = publisher
            bundle += embedded_certificates(data(name))[0]
        for name, publisher in [("chain.exe", PRAVIK), ("foreign.exe", "Quarnel Tool Test Publisher"),
                                ("odd-name.exe", Json.ODD_CN)]:
            shutil.copyfile(fx(name), os.path.join(tree, name))
            publishers[os.path.join(tree, name)] = publisher
        shutil.copyfile(fx("other-root.exe"), os.path.join(tree, "other-root.exe"))
        with open(fx("scan-bundle.pem"), "wb") as f:
            f.write(bundle)
        rc, out, err = run(["-r", "--any-publisher", "--trust-pem", fx("scan-bundle.pem"), tree])
        self.assertEqual((rc, err), (1, b""))
        expected = [passed(p, name.replace("\x01", "\\x01").replace("\x1b", "\\x1b").replace("\x7f", "\\x7f"))
                    for p, name in sorted(publishers.items())]
        got = lines(out)
        self.assertEqual([line for line in got if "other-root.exe" not in line], expected)
        self.assertEqual([line.split(": ", 2)[1] for line in got if "other-root.exe" in line],
                         ["not verified (untrusted)"])
        # The same walk as JSON: the publisher of each line.
        rc, out, _ = run(["-r", "--json", "--any-publisher", "--trust-pem", fx("scan-bundle.pem"), tree])
        rows = {r["file"]: r for r in map(json.loads, lines(out))}
        for path, publisher in publishers.items():
            self.assertEqual((rows[path]["verified"], rows[path]["publisher"]), (True, publisher))
            self.assertEqual(rows[path]["signatures"][0]["signer"]["common_name"], publisher)
            self.assertIsNotNone(rows[path]["signatures"][0]["anchor"])
        debian = rows[os.path.join(tree, "efi", "fwupdx64.efi.signed")]["signatures"][0]
        self.assertEqual(debian["anchor"], {"subject": "CN=" + DEBIAN["fwupdx64.efi.signed"],
                                            "sha256": debian["signer"]["sha256"]})
        self.assertEqual(debian["signer"]["key"], "RSA 2048")
        self.assertEqual((debian["time_source"], debian["checked_at"]), ("efi_image", None))

    def test_dates_by_default_as_the_loader_judges_them(self):
        root = pem_file_sha1("root.pem")
        stamped = expired_windows_stamped(self.IN_2024, "expired-windows-stamped.exe")
        expired = "Certificate 0 [O=Quarnel Tool Test, CN=Quarnel Expired Publisher] is not valid at "
        cases = [
            # (args, file, verified, line start)
            ([], "expired-efi.exe", True, passed("expired-efi.exe", "Quarnel Expired Publisher")),
            ([], "expired-windows.exe", False, refused("expired-windows.exe", "time", expired)),
            (["--time", "none"], "expired-windows.exe", True, passed("expired-windows.exe", "Quarnel Expired Publisher")),
            (["--time", "now"], "expired-efi.exe", False, refused("expired-efi.exe", "time", expired)),
            (["--tsa-trust-pem", fx("tsa-root.pem")], stamped, True,
             passed(stamped, "Quarnel Expired Publisher", stamp="2024-06-01T00:00:00Z")),
            # A timestamp nothing trusts gives no time: the clock stands in.
            ([], stamped, False, refused(stamped, "time", expired)),
        ]
        for args, path, verified, start in cases:
            with self.subTest(args=args, path=path):
                rc, out, err = run(["--any-publisher", "--trust", root] + args + [path], cwd=FX)
                self.assertEqual(rc, 0 if verified else 1, err)
                self.assertEqual(len(lines(out)), 1)
                self.assertTrue(lines(out)[0].startswith(start), lines(out)[0])
        # What was checked, and why the clock stood in for a timestamp.
        now = time.time()
        for args, path, source, note in [
                ([], "expired-windows.exe", "clock", "it has no timestamp"),
                ([], stamped, "clock", "its timestamp does not verify: Chain ends untrusted at certificate "),
                (["--tsa-trust-pem", fx("tsa-root.pem")], stamped, "timestamp", None),
                ([], "expired-efi.exe", "efi_image", None),
                (["--time", "2024-06-01T00:00:00Z"], "expired-windows.exe", "given", None)]:
            with self.subTest(args=args, path=path, source=source):
                _, out, _ = run(["--json", "--any-publisher", "--trust", root] + args + [path], cwd=FX)
                row = json.loads(out)
                self.assertEqual(row["time_source"], source)
                if note is None:
                    self.assertIsNone(row["time_note"])
                else:
                    self.assertTrue(row["time_note"].startswith(note), row["time_note"])
                when = row["checked_at"]
                if source == "clock":
                    checked = calendar.timegm(time.strptime(when, "%Y-%m-%dT%H:%M:%SZ"))
                    self.assertLess(abs(checked - now), 600, when)
                elif source in ("timestamp", "given"):
                    self.assertEqual(when, "2024-06-01T00:00:00Z")
                else:
                    self.assertIsNone(when)
                self.assertEqual((row["signatures"][0]["time_source"], row["signatures"][0]["checked_at"]),
                                 (source, when))
        _, out, _ = run(["--show", "--any-publisher", "--trust", root, "expired-windows.exe"], cwd=FX)
        self.assertRegex(self.field(out.decode(), "time")[0],
                         r"^checked at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ, the clock \(no timestamp served: it has no "
                         r"timestamp\)$")
        _, out, _ = run(["--show", "--any-publisher", "--trust", root, "--tsa-trust-pem", fx("tsa-root.pem"), stamped])
        text = out.decode()
        self.assertEqual(self.field(text, "time"), ["checked at 2024-06-01T00:00:00Z, the time of its timestamp"])
        self.assertIn("  signature 0 (in the certificate table): verified, Quarnel Expired Publisher, SHA256, "
                      "timestamp 2024-06-01T00:00:00Z\n", text)
        # The timestamp's certificates are under it, not among the signer's.
        head, stamp = text.split("    timestamp:   ", 1)
        self.assertNotIn("CN=Quarnel Tool TSA", head)
        sha1 = r"(?:[0-9A-F]{2}:){19}[0-9A-F]{2}"
        self.assertRegex(self.field(stamp, "signed by")[0], r"^CN=Quarnel Tool TSA \(valid 2010-01-01T00:00:00Z to "
                                                            r"2049-12-31T23:59:59Z, SHA-1 %s\)$" % sha1)
        self.assertEqual([line.split(" (valid ")[0] for line in self.field(stamp, "issued by")], ["CN=Quarnel Tool TSA Root"])
        self.assertEqual(self.field(stamp, "issued by")[0].rsplit("SHA-1 ", 1)[1], pem_file_sha1("tsa-root.pem") + ")")

    def test_standard_input(self):
        root = pem_file_sha1("root.pem")
        # A pipe is read into memory, a regular file in place; "-" names it.
        rc, out, err = run(["--any-publisher", "--trust", root, "-"], input=read(fx("chain.exe")))
        self.assertEqual((rc, lines(out)), (0, [passed("-")]), err)
        with open(fx("foreign.exe"), "rb") as f:
            rc, out, _ = run(["--any-publisher", "--trust", root, "-", fx("chain.exe")], stdin=f)
        self.assertEqual((rc, lines(out)), (0, [passed("-", "Quarnel Tool Test Publisher"), passed(fx("chain.exe"))]))
        rc, out, _ = run(["--trust", root, "-"], input=read(fx("unsigned.exe")))
        self.assertEqual((rc, lines(out)), (1, [refused("-", "no_signature",
                                                        "ReadFileSecurityInfo: dirSecuritySize for file - is less than 8")]))
        rc, out, _ = run(["--trust", root, "-"], input=b"not a PE file, only some text\n" * 8)
        self.assertEqual((rc, lines(out)), (1, [refused("-", "not_pe",
                                                        "ReadFileSecurityInfo: - does not have a valid magic number")]))
        rc, out, _ = run(["--json", "--trust", root, "-"], input=read(fx("tampered.exe")))
        row = json.loads(out)
        self.assertEqual((rc, row["file"], row["code"]), (1, "-", "digest"))
        rc, out, err = run(["--show", "--trust", root, "-"], input=read(fx("chain.exe")))
        self.assertEqual(rc, 0)
        self.assertTrue(out.decode().endswith("\n" + passed("-") + "\n"), out)
        rc, out, err = run(["-", "chain.exe", "-"], cwd=FX)
        self.assertEqual((rc, out), (2, b""))
        self.assertIn("- (standard input) can be given once", err.decode())


class Layout(unittest.TestCase):
    """The layout findings in --json and --show, and --strict."""

    KEYS = ["digest_method", "gap_bytes", "overlay_bytes", "after_signature_bytes", "after_table_bytes", "checksum_matches"]

    def extra(self):
        """chain.exe with 16 bytes after its certificate table."""
        path = fx("after-table.exe")
        with open(path, "wb") as f:
            f.write(read(fx("chain.exe")) + b"trailing bytes!!")
        return path

    def layouts(self, args, paths):
        _, out, err = run(["--json"] + args + paths)
        rows = [json.loads(line) for line in lines(out)]
        self.assertEqual(len(rows), len(paths), err)
        return rows

    def test_json_layout(self):
        paths = [fx("chain.exe"), self.extra(), fx("unsigned.exe")]
        if shutil.which("osslsigncode"):
            paths.append(dual_signed())  # osslsigncode writes the CheckSum
        rows = self.layouts(["--trust", pem_file_sha1("root.pem")], paths + [fx("missing.exe")])
        for path, row in zip(paths, rows):
            with self.subTest(os.path.basename(path)):
                layout = row["layout"]
                self.assertEqual(list(layout), self.KEYS)
                self.assertEqual(layout["digest_method"], "linear")
                if path.endswith("unsigned.exe"):
                    # refused before the image digest: the CheckSum was never computed
                    self.assertIsNone(layout["checksum_matches"])
                else:
                    self.assertEqual(layout["checksum_matches"], pe_checksum_matches(read(path)))
                self.assertEqual(layout["after_table_bytes"], 16 if path.endswith("after-table.exe") else 0)
                self.assertEqual(layout["after_signature_bytes"], 0)
        self.assertEqual(rows[0]["layout"]["gap_bytes"], rows[1]["layout"]["gap_bytes"])
        if len(paths) == 4:
            self.assertTrue(rows[3]["layout"]["checksum_matches"])
        self.assertFalse(rows[0]["layout"]["checksum_matches"])
        self.assertEqual(rows[2]["signatures"], [])
        self.assertEqual((rows[-1]["layout"], rows[-1]["signatures"]), (None, []))
        # --show prints the same findings.
        _, out, _ = run(["--show", "--trust", pem_file_sha1("root.pem"), paths[1]])
        layout = rows[1]["layout"]
        self.assertIn("  findings:    digest linear; %d bytes in gaps, %d overlay, 0 after the signature, "
                      "16 after the table; CheckSum differs\n" % (layout["gap_bytes"], layout["overlay_bytes"]),
                      out.decode())

    def test_overlay(self):
        if shutil.which("osslsigncode") is None:
            self.skipTest("osslsigncode is not installed")
        plain, overlaid = fx("signed-plain.exe"), fx("signed-overlay.exe")
        with open(fx("unsigned-overlay.exe"), "wb") as f:
            f.write(read(fx("unsigned.exe")) + bytes(range(256)) * 16)
        for source, target in ((fx("unsigned.exe"), plain), (fx("unsigned-overlay.exe"), overlaid)):
            if os.path.exists(target):
                os.remove(target)
            osslsigncode("-h", "sha256", "-certs", fx("leaf.pem"), "-key", fx("leaf-key.pem"), "-in", source,
                         "-out", target)
        a, b = self.layouts(["--trust", pem_file_sha1("leaf.pem")], [plain, overlaid])
        self.assertEqual(b["layout"]["overlay_bytes"] - a["layout"]["overlay_bytes"], 4096)
        self.assertEqual((a["code"], b["code"]), ("ok", "ok"))

    def test_strict(self):
        root = pem_file_sha1("root.pem")
        extra = self.extra()
        cases = [
            ("lenient", [], extra, (True, 0, "ok")),
            ("strict, bytes after the table", ["--strict"], extra, (False, 16, "unsigned_data")),
            ("strict, nothing uncovered", ["--strict"], fx("chain.exe"), (True, 0, "ok")),
        ]
        for name, args, path, verdict in cases:
            with self.subTest(name):
                rc, out, _ = run(["--json", "--trust", root] + args + [path])
                row = json.loads(out)
                self.assertEqual((row["verified"], row["status"], row["code"]), verdict)
                self.assertEqual(rc, 0 if verdict[0] else 1)
        rc, out, _ = run(["--strict", "--trust", root, extra])
        self.assertEqual(rc, 1)
        self.assertRegex(lines(out)[0], r"^%s: not verified \(unsigned_data\): bytes the signature does not cover: "
                                        r"16 bytes at 0x[0-9a-f]+ after the certificate table "
                                        r"are not covered by the signature$" % re.escape(extra))


class Linking(unittest.TestCase):
    """The tool uses the library alone: it needs no libcrypto of its own."""

    def test_no_openssl_of_its_own(self):
        readelf = shutil.which("readelf")
        if readelf is None:
            self.skipTest("readelf is not installed")
        dynamic = subprocess.run([readelf, "-d", "-W", ARGS.tool], stdout=subprocess.PIPE, check=True).stdout.decode()
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
        self.assertIn("libquarnel.so.9", needed)
        self.assertEqual([n for n in needed if "crypto" in n or "ssl" in n], [], needed)
        symbols = subprocess.run([readelf, "--dyn-syms", "-W", ARGS.tool], stdout=subprocess.PIPE,
                                 check=True).stdout.decode()
        # Num: Value Size Type Bind Vis Ndx Name [(version)]
        undefined = [line.split()[7] for line in symbols.splitlines() if " UND " in line and len(line.split()) >= 8]
        self.assertIn("InspectFdNamed", [u.split("@")[0] for u in undefined])
        self.assertEqual([u for u in undefined if re.match(r"(EVP|X509|OPENSSL|ASN1|BN|RSA|PEM|OBJ|d2i|i2d)_", u)], [])


class OneOpen(unittest.TestCase):
    """Each file is opened once: the verdict, --show and --json all read the
    descriptor of that one open."""

    def test_each_file_opened_once(self):
        if ARGS.emulator:
            self.skipTest("under the emulator the system calls seen are the emulator's own")
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed")
        log = os.path.join(FX, "strace.log")
        names = ["chain.exe", "tampered.exe", "unsigned.exe"]
        # LeakSanitizer cannot run under ptrace; the leak checks run elsewhere.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        for mode in ([], ["--show"], ["--json"], ["--trace"]):
            with self.subTest(mode=mode):
                p = subprocess.run([strace, "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", log, ARGS.tool,
                                    "--trust", pem_file_sha1("root.pem")] + mode + names,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=FX, timeout=600, env=env)
                if p.returncode not in (0, 1) or not os.path.exists(log):
                    self.skipTest("strace cannot trace here: " + p.stderr.decode("utf-8", "replace")[-200:])
                self.assertEqual(p.returncode, 1)
                with open(log, encoding="utf-8", errors="replace") as f:
                    # The loader's opens of libraries are not the tool's.
                    calls = [c for c in f.read().splitlines() if ".so" not in c]
                for name in names:
                    opens = [c for c in calls if re.search(r'open(?:at2?)?\((?:AT_FDCWD, )?"%s"' % re.escape(name), c)]
                    self.assertEqual(len(opens), 1, "%s opened %d times:\n%s" % (name, len(opens), "\n".join(calls)))
                # Nothing reopens a file through its descriptor either.
                self.assertEqual([c for c in calls if "/proc/self/fd/" in c], [])


class Ecdsa(unittest.TestCase):
    """Files signed by osslsigncode with EC keys on each named curve verify
    under their EC roots; --show names the curve; --min-ec-bits is the floor."""

    CURVES = (("prime256v1", "P-256", "sha256"), ("secp384r1", "P-384", "sha384"), ("secp521r1", "P-521", "sha512"))

    @staticmethod
    def signed(curve, digest):
        """An EC root and a leaf for the built-in publisher on |curve|, and
        unsigned.exe signed by the leaf; returns (root PEM, signed file)."""
        root, out = fx("ec-%s-root.pem" % curve), fx("ec-%s.exe" % curve)
        if os.path.exists(out):
            return root, out
        key, leaf_key, csr, leaf = (fx("ec-%s-%s" % (curve, n)) for n in ("root.key", "leaf.key", "leaf.csr", "leaf.pem"))
        ext = fx("ec-%s.ext" % curve)
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:" + curve, "-nodes",
                        "-keyout", key, "-subj", "/O=Quarnel EC/CN=Quarnel EC Root " + curve, "-days", "3650",
                        "-" + digest, "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", root], **quiet)
        subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:" + curve, "-nodes",
                        "-keyout", leaf_key, "-subj", "/CN=Pravik Technology Inc.", "-out", csr], **quiet)
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", root, "-CAkey", key, "-set_serial", "7",
                        "-days", "3650", "-" + digest, "-extfile", ext, "-out", leaf], **quiet)
        osslsigncode("-h", digest, "-certs", leaf, "-key", leaf_key, "-in", fx("unsigned.exe"), "-out", out)
        return root, out

    def test_each_curve(self):
        for curve, name, digest in self.CURVES:
            with self.subTest(curve):
                root, path = self.signed(curve, digest)
                rc, out, err = run(["--trust-pem", root, path])
                self.assertEqual((rc, out.decode()), (0, passed(path, digest=digest.upper()) + "\n"), err)
                rc, out, _ = run(["--json", "--trust-pem", root, path])
                row = json.loads(lines(out)[0])
                self.assertEqual([c["key"] for c in row["signatures"][0]["chain"]], ["EC " + name])
                rc, out, _ = run(["--show", "--trust-pem", root, path])
                self.assertEqual(rc, 0)
                self.assertIn("      key:         EC %s\n" % name, out.decode())
                self.assertIn("    digest:      %s\n" % digest.upper(), out.decode())
                # The whole chain is EC: osslsigncode's own check agrees.
                peer = subprocess.run(["osslsigncode", "verify", "-CAfile", root, "-in", path],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertEqual(peer.returncode, 0, peer.stdout)

    def test_floor(self):
        root, path = self.signed("prime256v1", "sha256")
        rc, out, _ = run(["--json", "--min-ec-bits", "384", "--trust-pem", root, path])
        row = json.loads(lines(out)[0])
        self.assertEqual((rc, row["verified"], row["code"]), (1, False, "weak"))
        self.assertEqual(row["reason"], "Signing cert has a 256-bit EC key, smaller than the policy's floor of 384 bits")
        rc, _, _ = run(["--min-ec-bits", "256", "--trust-pem", root, path])
        self.assertEqual(rc, 0)
        for bad in ("many", "522", "-1"):
            with self.subTest(bad):
                rc, out, err = run(["--min-ec-bits", bad, "--trust-pem", root, path])
                self.assertEqual((rc, out), (2, b""))
                self.assertIn("--min-ec-bits wants a number of bits from 0 to 521, not '%s'" % bad, err.decode())


class Fifo(unittest.TestCase):
    def test_fifo_refused_at_once(self):
        path = os.path.join(FX, "a-fifo")
        if not os.path.exists(path):
            os.mkfifo(path)
        start = time.monotonic()
        rc, out, err = run([path, fx("chain.exe")], timeout=120)
        self.assertEqual(rc, 2)
        self.assertEqual(err.decode(), "quarnel-verify: %s: not a regular file\n" % path)
        self.assertEqual(lines(out), [refused(fx("chain.exe"), "untrusted", untrusted_root_reason())])
        self.assertLess(time.monotonic() - start, 60)


def main():
    global ARGS, FX
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--data", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    global VALIDATOR
    with open(SCHEMA_PATH, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    VALIDATOR = jsonschema.Draft202012Validator(schema)
    # Sanitizer reports must not look like "not verified" (1).
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        os.environ.setdefault(name, "exitcode=86")
    shutil.rmtree(ARGS.work, ignore_errors=True)
    os.makedirs(ARGS.work)
    FX = os.path.realpath(ARGS.work)
    subprocess.run(shlex.split(ARGS.emulator) + [ARGS.fixtures, FX], check=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
