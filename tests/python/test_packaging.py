"""The sdist, as the build backend makes it from this checkout: it holds every input of
the build, and each script in it runs from it (nothing it names was left out).

Building the wheel from the sdist, the repaired wheel in a fresh venv and the install of
a read-only checkout are checked by `scripts/wheel.sh check`, a step of scripts/test.sh:
they compile the extension."""

import email.parser
import re
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# What CMake reads for a wheel build, besides the files at the top of the checkout.
BUILD_FOLDERS = ("cmake/", "python/", "src/")


@pytest.fixture(scope="module")
def sdist(tmp_path_factory) -> dict[str, tuple[bytes, int]]:
    """The sdist's files by path below its top folder: (content, mode)."""
    out = tmp_path_factory.mktemp("sdist")
    subprocess.run(
        [sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", str(out), str(ROOT)],
        check=True,
        capture_output=True,
        stdin=subprocess.DEVNULL,
    )
    (archive,) = out.glob("velmora_client-*.tar.gz")
    top = archive.name.removesuffix(".tar.gz") + "/"
    with tarfile.open(archive) as tar:
        files = [member for member in tar.getmembers() if member.isfile()]
        assert all(member.name.startswith(top) for member in files)
        return {member.name.removeprefix(top): (tar.extractfile(member).read(), member.mode) for member in files}


@pytest.fixture(scope="module")
def tracked() -> set[str]:
    listing = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], check=True, capture_output=True)
    return {path for path in listing.stdout.decode().split("\0") if path and (ROOT / path).is_file()}


def test_sdist_holds_every_build_input(sdist, tracked):
    inputs = {path for path in tracked if "/" not in path or path.startswith(BUILD_FOLDERS)}
    assert {"CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE"} <= inputs
    assert sorted(inputs - set(sdist)) == []
    for path in inputs & set(sdist):
        assert sdist[path][0] == (ROOT / path).read_bytes(), path


def test_sdist_metadata_names_the_licence(sdist):
    metadata = email.parser.BytesParser().parsebytes(sdist["PKG-INFO"][0])
    assert metadata["License-Expression"] == "Apache-2.0"
    assert metadata.get_all("License-File") == ["LICENSE"]
    assert b"Apache License\n                           Version 2.0, January 2004" in sdist["LICENSE"][0]


def code_of(script: str) -> str:
    """The script without its comments: what it runs, not what it mentions."""
    return "\n".join(line for line in script.splitlines() if not line.lstrip().startswith("#"))


def test_each_script_of_the_sdist_runs_from_it(sdist, tracked):
    scripts = {
        path: content.decode()
        for path, (content, _) in sdist.items()
        if path.endswith(".sh") or content.startswith(b"#!")
    }
    assert "scripts/setup.sh" in scripts, "the sdist lost the script that installs what a build needs"
    left_out = tracked - set(sdist)
    # Folders of the checkout that the sdist holds no file of.
    absent_folders = {path.split("/")[0] for path in left_out if "/" in path} - {
        path.split("/")[0] for path in sdist if "/" in path
    }
    faults = []
    for path, script in scripts.items():
        if script.startswith("#!") and not sdist[path][1] & 0o111:
            faults.append(f"{path}: has a #! line but cannot be run")
        code = code_of(script)
        for folder in sorted(absent_folders):
            if re.search(rf"(?<![\w./-]){re.escape(folder)}/", code):
                faults.append(f"{path}: needs {folder}/, which the sdist leaves out")
        # Files it runs or sources, named from the top of the checkout or beside the script.
        for name in sorted(set(re.findall(r"(?<![\w./-])((?:[\w.-]+/)*[\w.-]+\.(?:sh|py))\b", code))):
            beside = (Path(path).parent / name).as_posix()
            for needed in {name, beside} & left_out:
                faults.append(f"{path}: needs {needed}, which the sdist leaves out")
    assert faults == []
