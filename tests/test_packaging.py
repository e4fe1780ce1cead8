"""Building from source: the sdist carries what the README links to, and a
missing or too old C++ compiler is named in the build's own words."""

import os
import pathlib
import re
import shutil
import subprocess
import tarfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


def readme_targets():
    """The files README.md links to or names as the project's: relative links, `LICENSE`, `CHANGELOG.md`."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    links = re.findall(r"\]\(([^)#\s]+)", text)
    named = re.findall(r"`((?:LICENSE|CHANGELOG\.md))`", text)
    return sorted({t for t in links + named if "://" not in t})


def test_sdist_carries_what_the_readme_links_to(tmp_path, monkeypatch):
    build = pytest.importorskip("scikit_build_core.build")
    monkeypatch.chdir(ROOT)
    name = build.build_sdist(str(tmp_path))
    with tarfile.open(tmp_path / name) as sdist:
        members = {m.name.split("/", 1)[1] for m in sdist.getmembers() if "/" in m.name}
    targets = readme_targets()
    assert {"docs/api.md", "docs/migration.md", "LICENSE", "CHANGELOG.md"} <= set(targets)
    assert [t for t in targets if t not in members] == []
    assert [m for m in members if m.split("/")[0] in (".venv", "build")] == []


NO_COMPILER = "quorvex needs a C++20 compiler: apt-get install g++"


def configure(tmp_path, **env):
    """Output of configuring the project with `env` added; it must fail."""
    done = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path / "build")],
                          env=dict(os.environ, **env), capture_output=True, text=True)
    assert done.returncode != 0
    return " ".join((done.stdout + done.stderr).split())  # CMake wraps its messages


@pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("g++") is None,
                    reason="needs cmake and g++")
@pytest.mark.parametrize("compiler", ["missing", "pre-C++20"])
def test_a_build_without_a_cxx20_compiler_says_what_to_install(tmp_path, compiler):
    if compiler == "missing":
        cxx = tmp_path / "no" / "g++"
    else:  # g++ held to C++17: the last -std wins
        cxx = tmp_path / "g++"
        cxx.write_text('#!/bin/sh\nexec g++ "$@" -std=c++17\n')
        cxx.chmod(0o755)
    assert NO_COMPILER in configure(tmp_path, CXX=str(cxx))
