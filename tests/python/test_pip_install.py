"""zuhost installs as docs/python.md says, into fresh venvs of every Python
at hand (this one, and a pyenv or other python3 on the PATH) that have
neither the wheel module nor setuptools:

- the wheel the build made (`pip install <wheel>`), offline, after which
  the examples run with that venv's Python against ev3-module and ev3-sim;
- the source tree (`pip install ./python`), offline, which writes nothing
  into the tree.

Exits 77 (skipped) when no Python here can make a venv with pip.
"""

import base64
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

import test_examples
from fixture import SOURCE_DIR

WHEEL = Path(os.environ.get("EV3_ZUHOST_WHEEL", ""))


def pythons():
    """The Pythons to install into: this one, and python3 on the PATH when it
    is another (a pyenv Python, say), each 3.9 or later with venv and pip."""
    found, seen = [], set()
    for candidate in (sys.executable, shutil.which("python3")):
        if not candidate:
            continue
        probe = subprocess.run(
            [candidate, "-c",
             "import sys, venv, ensurepip; print(sys.prefix, sys.version_info >= (3, 9))"],
            capture_output=True, text=True)
        if probe.returncode != 0 or not probe.stdout.strip().endswith("True"):
            continue
        prefix = probe.stdout.split()[0]
        if prefix not in seen:
            seen.add(prefix)
            found.append(candidate)
    return found


def bare_venv(python: str, where: Path) -> Path:
    """A fresh venv of that Python with pip and without wheel and setuptools;
    its python."""
    subprocess.run([python, "-m", "venv", str(where)], check=True, capture_output=True)
    venv_python = where / "bin" / "python"
    subprocess.run([str(venv_python), "-m", "pip", "uninstall", "-y", "-q", "setuptools", "wheel"],
                   env=pip_env(), capture_output=True)
    return venv_python


def pip_env():
    env = dict(os.environ, PIP_NO_INPUT="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INDEX="1")
    for name in ("PYTHONPATH", "PYTHONDONTWRITEBYTECODE"):  # bytecode written shows up
        env.pop(name, None)
    return env


def snapshot(tree: Path):
    return {str(p.relative_to(tree)): (hashlib.sha256(p.read_bytes()).hexdigest() if p.is_file()
                                       else None)
            for p in sorted(tree.rglob("*"))}


class Wheel(unittest.TestCase):
    """The wheel as pip reads it, the same bytes from the same sources."""

    def setUp(self):
        sys.path.insert(0, str(SOURCE_DIR / "python"))
        self.addCleanup(sys.path.remove, str(SOURCE_DIR / "python"))
        import zuhost_build
        self.build = zuhost_build
        self.work = Path(tempfile.mkdtemp(prefix="zuhost-wheel."))
        self.addCleanup(shutil.rmtree, self.work)

    def test_record_and_contents(self):
        wheel = self.build.build(self.work / "a")
        again = self.build.build(self.work / "b")
        self.assertEqual(wheel.read_bytes(), again.read_bytes())
        self.assertEqual(wheel.name, f"zuhost-{self.build.project()['version']}-py3-none-any.whl")
        with zipfile.ZipFile(wheel) as archive:
            names = archive.namelist()
            info = next(n for n in names if n.endswith(".dist-info/RECORD")).rsplit("/", 1)[0]
            record = archive.read(f"{info}/RECORD").decode().splitlines()
            listed = {}
            for line in record:
                name, digest, size = line.rsplit(",", 2)
                listed[name] = (digest, size)
            self.assertEqual(sorted(listed), sorted(names))
            for name in names:
                if name.endswith("RECORD"):
                    continue
                data = archive.read(name)
                expected = "sha256=" + base64.urlsafe_b64encode(
                    hashlib.sha256(data).digest()).rstrip(b"=").decode()
                self.assertEqual(listed[name], (expected, str(len(data))), name)
            metadata = archive.read(f"{info}/METADATA").decode()
        package = sorted(f"zuhost/{p.name}" for p in (SOURCE_DIR / "python" / "zuhost").iterdir()
                         if p.is_file() and p.suffix in (".py", ".typed"))
        self.assertEqual(sorted(n for n in names if n.startswith("zuhost/")), package)
        self.assertIn("Requires-Python: >=3.9", metadata)
        self.assertIn("Name: zuhost", metadata)

    def test_project_table_without_tomllib(self):
        try:
            import tomllib
        except ImportError:
            self.skipTest("this Python has no tomllib to compare with")
        text = (SOURCE_DIR / "python" / "pyproject.toml").read_text(encoding="utf-8")
        self.assertEqual(self.build._read_project(text), tomllib.loads(text)["project"])


class Install(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="zuhost-pip."))
        self.addCleanup(shutil.rmtree, self.work)
        self.pythons = pythons()

    def check_bare(self, venv_python):
        for module in ("wheel", "setuptools"):
            absent = subprocess.run([str(venv_python), "-c", f"import {module}"],
                                    capture_output=True, env=pip_env())
            self.assertNotEqual(absent.returncode, 0, f"the venv has {module}")

    def check_installed(self, venv_python):
        probe = subprocess.run(
            [str(venv_python), "-c", "import zuhost, pathlib; print(zuhost.__version__); "
             "print(pathlib.Path(zuhost.__file__).with_name('py.typed').exists()); "
             "print(zuhost.__file__)"],
            cwd="/", env=pip_env(), capture_output=True, text=True)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        version, typed, where = probe.stdout.split()
        self.assertTrue(Path(where).is_relative_to(venv_python.parent.parent), where)
        self.assertEqual(typed, "True")
        init = (SOURCE_DIR / "python" / "zuhost" / "__init__.py").read_text(encoding="utf-8")
        self.assertIn(f'__version__ = "{version}"', init)
        project = (SOURCE_DIR / "python" / "pyproject.toml").read_text(encoding="utf-8")
        self.assertIn(f'version = "{version}"', project)

    def test_the_wheel_installs_and_runs_the_examples(self):
        guide = (SOURCE_DIR / "docs" / "python.md").read_text(encoding="utf-8")
        self.assertTrue(f"pip install build/{WHEEL.name}" in guide,
                        f"docs/python.md does not give pip install build/{WHEEL.name}")
        self.assertTrue(WHEEL.is_file(), f"no wheel at {WHEEL}")
        for number, python in enumerate(self.pythons):
            with self.subTest(python=python):
                venv_python = bare_venv(python, self.work / f"venv{number}")
                self.check_bare(venv_python)
                result = subprocess.run([str(venv_python), "-m", "pip", "install", str(WHEEL)],
                                        env=pip_env(), capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.check_installed(venv_python)
                examples = unittest.defaultTestLoader.loadTestsFromTestCase(
                    type("Examples", (test_examples.Examples,), {"python": str(venv_python)}))
                outcome = unittest.TextTestRunner(verbosity=2).run(examples)
                self.assertTrue(outcome.wasSuccessful(), f"the examples with {venv_python}")

    def test_the_source_tree_installs_and_stays_as_it_was(self):
        guide = (SOURCE_DIR / "docs" / "python.md").read_text(encoding="utf-8")
        self.assertTrue("pip install ./python" in guide,
                        "docs/python.md does not give pip install ./python")
        tree = self.work / "tree"
        shutil.copytree(SOURCE_DIR / "python", tree / "python",
                        ignore=shutil.ignore_patterns("__pycache__"))
        before = snapshot(tree)
        for number, python in enumerate(self.pythons):
            with self.subTest(python=python):
                venv_python = bare_venv(python, self.work / f"venv{number}")
                self.check_bare(venv_python)
                result = subprocess.run([str(venv_python), "-m", "pip", "install", "./python"],
                                        cwd=tree, env=pip_env(), capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.check_installed(venv_python)
                self.assertEqual(snapshot(tree), before, "pip wrote into the source tree")


if __name__ == "__main__":
    if not pythons():
        print(f"skipped: no Python here ({sys.executable}, python3) can make a venv with pip")
        sys.exit(77)
    unittest.main(verbosity=2)
