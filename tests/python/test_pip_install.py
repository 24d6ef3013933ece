"""pip installs zuhost offline, with the command docs/python.md gives, into a
fresh venv that sees the system's setuptools; the installed package imports
from anywhere and carries the version of the source. Exits 77 (skipped) when
this Python has no venv, pip, setuptools or wheel to do it with.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("EV3_SOURCE_DIR", Path(__file__).resolve().parents[2]))
COMMAND = "pip install --no-build-isolation --no-index ./python"


def missing() -> str:
    for name in ("venv", "ensurepip", "setuptools", "wheel"):
        try:
            __import__(name)
        except ImportError:
            return name
    return ""


class PipInstall(unittest.TestCase):
    def test_documented_command(self):
        guide = (SOURCE_DIR / "docs" / "python.md").read_text(encoding="utf-8")
        self.assertIn(COMMAND, guide)

        work = Path(tempfile.mkdtemp(prefix="zuhost-pip."))
        self.addCleanup(shutil.rmtree, work)
        # A copy, so that pip's build files stay out of the source tree.
        shutil.copytree(SOURCE_DIR / "python", work / "python",
                        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "venv"],
                       cwd=work, check=True)
        env = dict(os.environ, PIP_NO_INPUT="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        env.pop("PYTHONPATH", None)
        result = subprocess.run(["venv/bin/" + COMMAND.split()[0], *COMMAND.split()[1:]],
                                cwd=work, env=env, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        probe = subprocess.run(
            [str(work / "venv/bin/python"), "-c",
             "import zuhost; print(zuhost.__file__); print(zuhost.__version__)"],
            cwd="/", env=env, capture_output=True, text=True)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        where, version = probe.stdout.split()
        self.assertTrue(Path(where).is_relative_to(work / "venv"), where)
        init = (SOURCE_DIR / "python" / "zuhost" / "__init__.py").read_text(encoding="utf-8")
        self.assertIn(f'__version__ = "{version}"', init)
        project = (SOURCE_DIR / "python" / "pyproject.toml").read_text(encoding="utf-8")
        self.assertIn(f'version = "{version}"', project)


if __name__ == "__main__":
    lacking = missing()
    if lacking:
        print(f"skipped: this Python ({sys.executable}) has no {lacking}")
        sys.exit(77)
    unittest.main(verbosity=2)
