# SPDX-License-Identifier: Apache-2.0
"""test_quarnel.py: the quarnel module against the library's own verdicts
(through quarnel-verify's --json, the C ABI's other caller) on the real and
built files, through every kind of source; Report.to_dict() against the
tool's JSON; PolicyError's texts; pickling; verify_many's order and errors;
threads sharing one policy; the GIL released during a verification; and
reference counts that stay put over 10,000 verifications.
"""
import datetime
import gc
import glob
import hashlib
import io
import mmap
import os
import pathlib
import pickle
import re
import ssl
import struct
import sys
import threading
import time

import pytest

import quarnel
from conftest import DEBIAN_SHIM, DEBIAN_SIGNER, DEBIAN_THUMBPRINT, TEST_PUBLISHER


def debian_policy_args():
    return ({"publishers": [DEBIAN_SIGNER], "thumbprints": [DEBIAN_THUMBPRINT]},
            ["--publisher", DEBIAN_SIGNER, "--trust", DEBIAN_THUMBPRINT, "--time", "none"])


def fixture_policy_args(fixtures):
    root = os.path.join(fixtures, "root.pem")
    return ({"publishers": [TEST_PUBLISHER], "anchors": [root]},
            ["--publisher", TEST_PUBLISHER, "--trust-pem", root, "--time", "none"])


def all_files(data_dir, fixtures):
    return sorted(glob.glob(os.path.join(data_dir, "*.signed"))) + sorted(glob.glob(os.path.join(fixtures, "*.exe")))


def normalized(reason, path):
    """A reason with the file's name, however the library was given it, as <file>."""
    if reason is None:
        return None
    reason = reason.replace(path, "<file>").replace("(memory)", "<file>")
    return re.sub(r"\(descriptor \d+\)", "<file>", reason)


def verdict(result, path):
    return (result.code, result.status, normalized(result.reason, path), result.publisher, result.signer_sha1,
            result.digest, result.signature, result.layout, result.signing_time, result.checked_at,
            result.time_source)


def every_source(path):
    """(kind, source, cleanup) for each kind of source of the file at |path|."""
    with open(path, "rb") as f:
        content = f.read()
    f = open(path, "rb")
    m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    fd = os.open(path, os.O_RDONLY)
    yield "str", path
    yield "pathlib", pathlib.Path(path)
    yield "bytes path", pathlib.Path(os.fsencode(path).decode())
    yield "bytes", content
    yield "bytearray", bytearray(content)
    yield "memoryview", memoryview(content)
    yield "mmap", m
    yield "fd", fd
    yield "file object", f
    yield "io.FileIO", io.FileIO(fd, closefd=False)
    m.close()
    f.close()
    os.close(fd)


@pytest.fixture(scope="module", params=["debian", "test"])
def policy_case(request, fixtures):
    kwargs, options = debian_policy_args() if request.param == "debian" else fixture_policy_args(fixtures)
    return quarnel.Policy(**kwargs), options


def test_every_source_kind_agrees_with_the_library(policy_case, data_dir, fixtures, run_tool):
    policy, options = policy_case
    files = all_files(data_dir, fixtures)
    expected = {o["file"]: o for o in run_tool(options, files)}
    assert len(expected) == len(files) >= 10
    seen = set()
    for path in files:
        want = expected[path]
        first = None
        for kind, source in every_source(path):
            r = policy.verify(source)
            assert r.code == want["status"], (path, kind, r)
            assert normalized(r.reason, path) == normalized(want["reason"] or want["error"], path), (path, kind)
            assert bool(r) is r.ok is want["verified"]
            v = verdict(r, path)
            assert first is None or v == first, (path, kind, v, first)
            first = v
        seen.add(first[1])
    # The files cover a verdict and several refusals.
    assert {"verified", "digest", "no_signature", "untrusted"} <= seen or {"verified", "publisher"} <= seen, seen


def test_result_fields(data_dir):
    policy = quarnel.Policy(**debian_policy_args()[0])
    r = policy.verify(os.path.join(data_dir, "fwupdx64.efi.signed"))
    assert (r.ok, r.status, r.code, r.reason) == (True, "verified", 0, None)
    assert r.publisher == DEBIAN_SIGNER
    assert r.signer_sha1 == DEBIAN_THUMBPRINT.lower()
    assert (r.digest, r.signature, r.signing_time) == ("sha256", 0, None)
    assert r.layout == frozenset({"overlay"})
    assert (r.checked_at, r.time_source) == (None, "none")
    assert r.status_text == "verified"
    assert repr(r) == "<quarnel.Result verified publisher='%s'>" % DEBIAN_SIGNER

    shim = policy.verify(os.path.join(data_dir, "fbaa64.efi.signed"))
    assert (shim.ok, shim.status, shim.code, shim.publisher) == (False, "publisher", 8, DEBIAN_SHIM)
    assert shim.reason.startswith("Signing cert is not from " + DEBIAN_SIGNER)
    assert shim.status_text == "not from an accepted publisher"
    assert not shim and "reason=" in repr(shim)

    gap = policy.verify(os.path.join(data_dir, "fwupdaa64.efi.signed"))
    assert "digest_by_sections" in gap.layout and "gap" in gap.layout

    missing = policy.verify(os.path.join(data_dir, "no such file"))
    assert (missing.status, missing.code, missing.publisher, missing.digest, missing.signature) == (
        "io", 1, None, None, None)
    assert policy.verify(b"").status == "not_pe"
    # A path no file can have is a verdict too, not an exception.
    nul = policy.verify(os.path.join(data_dir, "fwupdx64.efi.signed\0.txt"))
    assert (nul.status, nul.reason) == ("io", "Could not open file: its path holds a NUL character")
    assert policy.inspect("a\0b").to_dict()["error"] == "Could not open file: its path holds a NUL character"
    assert policy.verify(-1).status == "io"


def test_time_fields(data_dir):
    when = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    base = debian_policy_args()[0]
    r = quarnel.Policy(**base, time=when).verify(os.path.join(data_dir, "fwupdx64.efi.signed"))
    assert (r.ok, r.checked_at, r.time_source) == (True, when, "given")
    assert r.checked_at.tzinfo is not None
    late = quarnel.Policy(**base, time=int(datetime.datetime(2100, 1, 1, tzinfo=datetime.timezone.utc).timestamp()))
    assert late.verify(os.path.join(data_dir, "fwupdx64.efi.signed")).status == "time"
    efi = quarnel.Policy(**base, time="auto").verify(os.path.join(data_dir, "fwupdx64.efi.signed"))
    assert (efi.ok, efi.time_source, efi.checked_at) == (True, "efi_image", None)


def test_bad_sources_raise_type_error():
    policy = quarnel.Policy(**debian_policy_args()[0])
    for source in (3.5, None, object(), [b"MZ"], True):
        with pytest.raises(TypeError):
            policy.verify(source)
    with pytest.raises(TypeError, match="contiguous"):
        policy.verify(memoryview(b"abcdef")[::2])


def test_inspect_report(data_dir):
    policy = quarnel.Policy(**debian_policy_args()[0])
    rep = policy.inspect(os.path.join(data_dir, "fwupdx64.efi.signed"))
    assert (rep.verified, rep.status, rep.code, rep.reason, rep.signature) == (True, "verified", 0, None, 0)
    assert bool(rep)
    assert rep.layout["digest_method"] == "linear" and rep.layout["overlay_bytes"] > 0
    assert rep.layout["findings"] == frozenset({"overlay"})
    [sig] = rep.signatures
    assert (sig.index, sig.parent, sig.digest_algorithm, sig.verified, sig.status, sig.reason) == (
        0, None, "sha256", True, "verified", None)
    assert sig.publisher == DEBIAN_SIGNER
    cert = sig.signer
    assert cert.common_name == DEBIAN_SIGNER and cert.subject == "CN=" + DEBIAN_SIGNER
    assert cert.sha1 == DEBIAN_THUMBPRINT.lower() and len(cert.sha256) == 64
    assert cert.not_before < cert.not_after and cert.not_before.tzinfo is not None
    assert (cert.key_bits, cert.is_ca, cert.path_len) == (2048, False, None)
    assert cert.key_algorithm == "1.2.840.113549.1.1.1"
    assert cert.key_usage == frozenset({"digital_signature"})
    assert cert.ext_key_usages == ("1.3.6.1.5.5.7.3.3",)
    assert [c.sha1 for c in sig.chain] == [cert.sha1]
    assert cert.sha1 in [c.sha1 for c in sig.certificates]
    assert sig.timestamps == []
    # Records outlive the report they came from.
    del rep, sig
    gc.collect()
    assert cert.common_name == DEBIAN_SIGNER


def test_inspect_timestamp_and_anchor(fixtures):
    policy = quarnel.Policy(**fixture_policy_args(fixtures)[0])
    rep = policy.inspect(os.path.join(fixtures, "chain.exe"))
    assert rep.verified
    [sig] = rep.signatures
    assert sig.signer.common_name == TEST_PUBLISHER
    # The chain climbs to the intermediate, which the anchor (root.pem) issued.
    assert [c.is_ca for c in sig.chain] == [False, True]
    with open(os.path.join(fixtures, "root.pem")) as f:
        root = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
    assert sig.anchor == {"index": 0, "subject": sig.chain[-1].issuer, "sha256": root}


def test_to_dict_equals_the_tools_json(policy_case, data_dir, fixtures, run_tool):
    policy, options = policy_case
    files = all_files(data_dir, fixtures)
    for want in run_tool(options, files):
        got = policy.inspect(want["file"]).to_dict()
        assert got == want, want["file"]


@pytest.mark.parametrize("kwargs, error, text", [
    ({}, quarnel.PolicyError, "^Policy refused: it names no publisher$"),
    ({"publishers": ["A"]}, quarnel.PolicyError, r"^Policy refused: it trusts nothing \(no thumbprint, no anchor\)$"),
    ({"publishers": ["A"], "any_publisher": True, "builtin_roots": True}, quarnel.PolicyError,
     "^Policy refused: "),
    ({"publishers": [""]}, quarnel.PolicyError, r"^publishers\[0\]: Policy refused: its publisher is an empty name$"),
    ({"publishers": ["x" * 300]}, quarnel.PolicyError, r"^publishers\[0\]: Policy refused: a publisher is longer than"),
    ({"thumbprints": ["00" * 20]}, quarnel.PolicyError, r"^thumbprints\[0\]: Policy refused: the thumbprint is all zero$"),
    ({"thumbprints": [b"abc"]}, quarnel.PolicyError,
     r"^thumbprints\[0\]: Policy refused: a thumbprint of 3 bytes is neither SHA-1 \(20\) nor SHA-256 \(32\)$"),
    ({"thumbprints": [DEBIAN_THUMBPRINT, "xyz"]}, quarnel.PolicyError,
     r"^thumbprints\[1\]: wants a SHA-1 or SHA-256 thumbprint \(40 or 64 hex digits\), not 'xyz'$"),
    ({"anchors": [b"not a certificate"]}, quarnel.PolicyError,
     r"^anchors\[0\]: Policy refused: the anchor is not a DER certificate$"),
    ({"anchors": [b"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"]}, quarnel.PolicyError,
     r"^anchors\[0\]: Policy refused: the PEM text holds no usable certificate \(1 skipped\)$"),
    ({"deny": ["00" * 32]}, quarnel.PolicyError, r"^deny\[0\]: Policy refused: the deny entry is all zero$"),
    ({"deny": ["abcd"]}, quarnel.PolicyError, r"^deny\[0\]: wants a digest of 32, 40, 64, 96 or 128 hex digits"),
    ({"signatures": "most"}, quarnel.PolicyError, "^signatures wants \"first\", \"any\" or \"all\", not 'most'$"),
    ({"min_digest": "crc32"}, quarnel.PolicyError, "^min_digest wants \"md5\", "),
    ({"min_rsa_bits": 99999}, quarnel.PolicyError, "^min_rsa_bits: Policy refused: option 2 does not take the value 99999$"),
    ({"min_ec_bits": 522}, quarnel.PolicyError, "^min_ec_bits: Policy refused: option 7 does not take the value 522$"),
    ({"time": "yesterday"}, quarnel.PolicyError, "^time wants None, \"now\", \"signing\", \"auto\", "),
    ({"time": datetime.datetime(2024, 1, 1)}, quarnel.PolicyError, "^time wants an aware datetime"),
    ({"publishers": "Pravik"}, TypeError, "^publishers takes a sequence of values, not a single str$"),
    ({"thumbprints": [20]}, TypeError, r"^thumbprints\[0\] is hex text or bytes, not int$"),
    ({"anchors": [3]}, TypeError, r"^anchors\[0\] is bytes or a path, not int$"),
    ({"min_rsa_bits": "2048"}, TypeError, "^min_rsa_bits is an int, not str$"),
    ({"time": [1]}, TypeError, "^time is None, a str, an aware datetime or Unix seconds, not list$"),
])
def test_policy_errors(kwargs, error, text):
    with pytest.raises(error, match=text):
        quarnel.Policy(**kwargs)


def test_policy_error_is_a_value_error_and_files_are_checked(tmp_path):
    assert issubclass(quarnel.PolicyError, ValueError)
    with pytest.raises(FileNotFoundError):
        quarnel.Policy(publishers=["A"], anchors=[tmp_path / "missing.pem"])
    with pytest.raises(quarnel.PolicyError, match=r"^anchors\[0\]: .* is not a regular file$"):
        quarnel.Policy(publishers=["A"], anchors=[tmp_path])


def test_policy_is_immutable_and_pickles_as_its_arguments(fixtures):
    kwargs = fixture_policy_args(fixtures)[0]
    policy = quarnel.Policy(**kwargs, deny=["11" * 32], time="now", strict=True)
    with pytest.raises(AttributeError):
        policy.publishers = ("Other",)
    with pytest.raises(AttributeError):
        policy.anything = 1
    assert policy.publishers == (TEST_PUBLISHER,)
    with open(kwargs["anchors"][0], "rb") as f:
        assert policy.anchors == (f.read(),)  # the file's bytes, not its path
    copy = pickle.loads(pickle.dumps(policy))
    assert type(copy) is quarnel.Policy
    for name in ("publishers", "anchors", "deny", "time", "strict", "signatures", "min_rsa_bits"):
        assert getattr(copy, name) == getattr(policy, name), name
    chain = os.path.join(fixtures, "chain.exe")
    assert copy.verify(chain).ok and policy.verify(chain).ok
    assert repr(policy).startswith("quarnel.Policy(publishers=('Pravik Technology Inc.',), anchors=(1 certificates)")
    # Bytes-like digests are kept as bytes, so that they pickle.
    pinned = quarnel.Policy(publishers=[DEBIAN_SIGNER], thumbprints=[memoryview(bytes.fromhex(DEBIAN_THUMBPRINT))],
                            deny=[bytearray(b"\x11" * 32)])
    assert pinned.thumbprints == (bytes.fromhex(DEBIAN_THUMBPRINT),) and pinned.deny == (b"\x11" * 32,)
    assert pickle.loads(pickle.dumps(pinned)).thumbprints == pinned.thumbprints
    when = datetime.datetime(2030, 5, 6, tzinfo=datetime.timezone.utc)
    assert pickle.loads(pickle.dumps(quarnel.Policy(**kwargs, time=when))).time == when


def test_verify_many_keeps_the_order(fixtures, data_dir):
    policy = quarnel.Policy(**fixture_policy_args(fixtures)[0])
    files = all_files(data_dir, fixtures) * 20
    want = [policy.verify(f).code for f in files]
    for jobs in (1, 3, None):
        got = list(policy.verify_many(iter(files), jobs=jobs))
        assert [s for s, _ in got] == files
        assert [r.code for _, r in got] == want
    # Bytes are held while they are read; any iterable will do.
    contents = [open(f, "rb").read() for f in files[:12]]
    assert [r.code for _, r in policy.verify_many(c for c in contents)] == want[:12]
    assert list(policy.verify_many([])) == []


def test_verify_many_raises_in_turn(fixtures):
    policy = quarnel.Policy(**fixture_policy_args(fixtures)[0])
    chain = os.path.join(fixtures, "chain.exe")
    it = policy.verify_many([chain, chain, 3.5, chain], jobs=2)
    assert next(it)[1].ok and next(it)[1].ok
    with pytest.raises(TypeError):
        next(it)
    assert next(it)[1].ok
    with pytest.raises(StopIteration):
        next(it)

    def failing():
        yield chain
        raise RuntimeError("the input broke")

    it = policy.verify_many(failing(), jobs=4)
    assert next(it)[1].ok
    with pytest.raises(RuntimeError, match="the input broke"):
        next(it)
    # An iterator left half-way ends its threads.
    it = policy.verify_many([chain] * 1000, jobs=4)
    next(it)
    del it
    gc.collect()
    with pytest.raises(ValueError):
        policy.verify_many([], jobs=0)


def test_threads_share_one_policy(data_dir, fixtures):
    policy = quarnel.Policy(**fixture_policy_args(fixtures)[0])
    files = all_files(data_dir, fixtures)
    want = {f: verdict(policy.verify(f), f) for f in files}
    failures = []

    def work(n):
        for i in range(60):
            f = files[(n + i) % len(files)]
            source = open(f, "rb").read() if i % 2 else f
            got = verdict(policy.verify(source), f)
            if got != want[f]:
                failures.append((f, got, want[f]))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def big_image(path, padding):
    """The image at |path| with |padding| zero bytes inserted before its
    certificate table (which moves with them): hashed whole, then refused."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    entry = optional + (112 if magic == 0x20B else 96) + 4 * 8
    offset, size = struct.unpack_from("<II", data, entry)
    struct.pack_into("<I", data, entry, offset + padding)
    return bytes(data[:offset]) + bytes(padding) + bytes(data[offset:])


def test_the_gil_is_released_while_the_library_works(data_dir):
    policy = quarnel.Policy(**debian_policy_args()[0])
    image = big_image(os.path.join(data_dir, "fwupdx64.efi.signed"), 256 << 20)
    span = {}

    def verify():
        span["start"] = time.perf_counter()
        span["result"] = policy.verify(image)
        span["end"] = time.perf_counter()

    ticks = []
    t = threading.Thread(target=verify)
    t.start()
    while t.is_alive():
        ticks.append(time.perf_counter())
    t.join()
    assert span["result"].status == "digest"
    duration = span["end"] - span["start"]
    assert duration > 0.05, "the verification was too quick to tell"
    inside = [x for x in ticks if span["start"] < x < span["end"]]
    # With the GIL held through the call this thread would not run at all
    # inside it (but for a switch before the call began).
    assert inside and inside[-1] - inside[0] > 0.5 * duration, (len(inside), duration)


def test_reference_counts_stay_put(fixtures):
    policy = quarnel.Policy(**fixture_policy_args(fixtures)[0])
    path = os.path.join(fixtures, "chain.exe")
    with open(path, "rb") as f:
        content = f.read()
    sources = [path, content, bytearray(content), memoryview(content), pathlib.Path(path)]
    gc.collect()
    before = [sys.getrefcount(s) for s in sources] + [sys.getrefcount(policy)]
    objects = len(gc.get_objects())
    for i in range(10_000):
        r = policy.verify(sources[i % len(sources)])
        assert r.ok
        _ = (r.status, r.reason, r.publisher, r.layout, r.signing_time)
    for s, r in policy.verify_many(sources * 200, jobs=4):
        assert r.ok
    del s, r
    for i in range(200):
        policy.inspect(content).to_dict()
    gc.collect()
    after = [sys.getrefcount(s) for s in sources] + [sys.getrefcount(policy)]
    assert after == before
    assert len(gc.get_objects()) - objects < 100
    # The bytearray was released: it can be resized again.
    sources[2].extend(b"x")


def test_version():
    assert re.fullmatch(r"\d+\.\d+\.\d+", quarnel.__version__)
    assert quarnel.__file__.endswith(".so") and os.path.exists(os.path.join(os.path.dirname(quarnel.__file__), "py.typed"))


def test_timestamps_and_to_dict(fixtures, run_tool, tmp_path):
    """chain.exe countersigned by osslsigncode's built-in TSA at 2025-01-01,
    under a policy that trusts the TSA's root and one that does not."""
    import shutil
    import subprocess

    if shutil.which("osslsigncode") is None:
        pytest.skip("osslsigncode is not installed")
    at = datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc)
    path = str(tmp_path / "stamped.exe")
    subprocess.run(["osslsigncode", "add", "-TSA-certs", os.path.join(fixtures, "tsa-chain.pem"),
                    "-TSA-key", os.path.join(fixtures, "tsa-key.pem"), "-TSA-time", str(int(at.timestamp())),
                    "-in", os.path.join(fixtures, "chain.exe"), "-out", path], stdout=subprocess.DEVNULL, check=True)
    kwargs, options = fixture_policy_args(fixtures)
    options = options[:-2]  # the time comes below
    tsa_root = os.path.join(fixtures, "tsa-root.pem")
    trusted = quarnel.Policy(**kwargs, tsa_anchors=[tsa_root], time="signing")
    r = trusted.verify(path)
    assert (r.ok, r.signing_time, r.checked_at, r.time_source) == (True, at, at, "timestamp")
    [stamp] = trusted.inspect(path).signatures[0].timestamps
    assert (stamp.kind, stamp.time, stamp.verified, stamp.status, stamp.reason) == ("rfc3161", at, True, "verified", None)
    assert stamp.tsa == "CN=Quarnel Tool TSA"
    assert [c.common_name for c in stamp.chain] == ["Quarnel Tool TSA", "Quarnel Tool TSA Root"]
    [want] = run_tool(options + ["--tsa-trust-pem", tsa_root, "--time", "signing"], [path])
    assert trusted.inspect(path).to_dict() == want

    untrusted = quarnel.Policy(**kwargs, time="signing")
    r = untrusted.verify(path)
    assert r.signing_time is None and r.time_source == "clock"
    [stamp] = untrusted.inspect(path).signatures[0].timestamps
    assert not stamp.verified and stamp.status != "verified" and stamp.reason
    assert untrusted.inspect(path).signatures[0].time_note
    [want] = run_tool(options + ["--time", "signing"], [path])
    got = untrusted.inspect(path).to_dict()
    # The clock's time is read once per verification: it may differ by a second.
    for d in [got, want, got["signatures"][0], want["signatures"][0]]:
        d.pop("checked_at")
    assert got == want


def test_the_stubs_name_what_the_module_has():
    import ast

    stub = os.path.join(os.path.dirname(quarnel.__file__), "__init__.pyi")
    with open(stub) as f:
        tree = ast.parse(f.read())
    classes = {n.name: {m.name for m in n.body if isinstance(m, ast.FunctionDef) and not m.name.startswith("_")}
               for n in tree.body if isinstance(n, ast.ClassDef) and not n.name.startswith("_")}
    for name in ("Policy", "Result", "Report", "Signature", "Certificate", "Timestamp", "PolicyError"):
        cls = getattr(quarnel, name)
        have = {a for a in vars(cls) if not a.startswith("_")}
        assert have == classes[name], (name, have ^ classes[name])


def test_any_publisher_and_deny(data_dir):
    signed = os.path.join(data_dir, "fwupdx64.efi.signed")
    anyone = quarnel.Policy(any_publisher=True, thumbprints=[DEBIAN_THUMBPRINT])
    r = anyone.verify(signed)
    assert (r.ok, r.publisher) == (True, DEBIAN_SIGNER)
    # The shim's signer is not what the thumbprint trusts: any publisher, but not any chain.
    assert anyone.verify(os.path.join(data_dir, "fbaa64.efi.signed")).status == "untrusted"
    denied = quarnel.Policy(any_publisher=True, thumbprints=[DEBIAN_THUMBPRINT], deny=[bytes.fromhex(DEBIAN_THUMBPRINT)])
    assert denied.verify(signed).status == "denied"


def test_the_readme_example_runs(data_dir, capsys):
    """The README's Python example, run from the top of the tree."""
    top = os.path.dirname(os.path.dirname(os.path.abspath(data_dir)))
    with open(os.path.join(top, "README.md")) as f:
        text = f.read()
    code = re.search(r"^## Python\n.*?^```python\n(.*?)^```$", text, re.S | re.M).group(1)
    cwd = os.getcwd()
    os.chdir(top)
    try:
        exec(compile(code, "README.md", "exec"), {})
    finally:
        os.chdir(cwd)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "True verified %s sha256" % DEBIAN_SIGNER
    assert out[1].startswith("tests/data/fwupdx64.efi.signed verified") and " publisher " in out[2]
    assert out[3] == "%s %s" % (DEBIAN_SIGNER, DEBIAN_THUMBPRINT.lower())
