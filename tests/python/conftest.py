# SPDX-License-Identifier: Apache-2.0
"""conftest.py: what the module's tests share: the built tool, the fixture
maker's files (written once per run into the work directory) and the
committed real files, as ctest passes them in the environment:
QUARNEL_TOOL, QUARNEL_FIXTURES (the fixture maker), QUARNEL_DATA, QUARNEL_WORK,
and QUARNEL_EMULATOR (the cross build's qemu, which runs the tool and the
fixture maker as it runs this interpreter).
"""
import json
import os
import shlex
import subprocess

import pytest

DEBIAN_SIGNER = "Debian Secure Boot Signer 2022 - fwupd"
DEBIAN_SHIM = "Debian Secure Boot Signer 2022 - shim"
DEBIAN_THUMBPRINT = "82A0D6A3CE1B56EEFF87A6467E57AA155F63A268"
TEST_PUBLISHER = "Pravik Technology Inc."


def emulated(command):
    return shlex.split(os.environ.get("QUARNEL_EMULATOR", "")) + command


def _env(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip(name + " is not set (the tests run under ctest)")
    return value


@pytest.fixture(scope="session")
def data_dir():
    return _env("QUARNEL_DATA")


@pytest.fixture(scope="session")
def tool():
    return _env("QUARNEL_TOOL")


@pytest.fixture(scope="session")
def fixtures():
    """The fixture maker's files: chain.exe, tampered.exe, unsigned.exe, root.pem, ..."""
    work = os.path.join(_env("QUARNEL_WORK"), "fixtures")
    os.makedirs(work, exist_ok=True)
    subprocess.run(emulated([_env("QUARNEL_FIXTURES"), work]), check=True, stdout=subprocess.DEVNULL)
    return work


@pytest.fixture(scope="session")
def run_tool(tool):
    """run_tool(options, files) -> list of the tool's --json objects."""

    def run(options, files):
        p = subprocess.run(emulated([tool, "--json", *options, *files]), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        assert p.returncode in (0, 1, 2), p.stderr.decode("utf-8", "replace")
        # split at "\n" only: str.splitlines would also split inside a string
        # holding U+0085 or U+2028, which JSON leaves unescaped
        return [json.loads(line) for line in p.stdout.decode("utf-8").split("\n")[:-1]]

    return run
