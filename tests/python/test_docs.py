"""Every ```python block of docs/python.md and docs/components.md, run as a
program against ev3-module and ev3-sim, each with a fresh module and brick.

The convention (docs/python.md, "The examples in these pages"): a block is a
whole program that ends by itself with exit code 0; it listens on the
defaults (127.0.0.1 port 8080), which the module connects to. The lines
right before a block (blank lines between them are skipped) set up and check
it:

    In ev3-sim, type `sensor 1 12 ultrasonic` first: ...
                                           control lines for ev3-sim, as the
                                           reader sees them: each `...` span
                                           is sent before the block starts
    <!-- sim: sensor 1 12 ultrasonic -->   a control line the reader does not
                                           see
    <!-- expect: obstacle at 12.0 cm -->   text the block's output must hold
"""

import re
import tempfile
import unittest
from pathlib import Path

from fixture import SOURCE_DIR, ModuleProcess, ScriptProcess, SimProcess

PAGES = ["docs/python.md", "docs/components.md"]
BLOCK_LIMIT = 90  # seconds a block may take

FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.S | re.M)
COMMENT = re.compile(r"<!--\s*(sim|expect):\s*(.*?)\s*-->")
TYPED = re.compile(r"In ev3-sim, type .*")
SPAN = re.compile(r"`([^`]+)`")


def blocks(text: str):
    """(line number, code, control lines, expected texts) for each block."""
    found = []
    for match in FENCE.finditer(text):
        before = text[: match.start()].rstrip().splitlines()
        controls, expects = [], []
        # The lines just above the fence, nearest last.
        while before:
            line = before[-1].strip()
            comment = COMMENT.fullmatch(line)
            if comment:
                key, value = comment.groups()
                (controls if key == "sim" else expects).insert(0, value)
            elif TYPED.fullmatch(line):
                controls[:0] = SPAN.findall(line)
            elif line:
                break
            before.pop()
        line = text.count("\n", 0, match.start()) + 1
        found.append((line, match.group(1), controls, expects))
    return found


class DocBlocks(unittest.TestCase):
    def test_convention_is_read(self):
        page = ("x\n<!-- sim: sensor 1 5 ultrasonic -->\n<!-- expect: done -->\n"
                "```python\nprint('done')\n```\n\n```text\nnot python\n```\n"
                "Not a control: `sensor 2 1 touch`.\n\n"
                "In ev3-sim, type `sensor 3 7 color` and `sensor 4 30 ultrasonic` first: a world.\n"
                "\n<!-- expect: seen -->\n```python\nprint('seen')\n```\n")
        self.assertEqual(blocks(page), [
            (4, "print('done')\n", ["sensor 1 5 ultrasonic"], ["done"]),
            (16, "print('seen')\n", ["sensor 3 7 color", "sensor 4 30 ultrasonic"], ["seen"])])

    def test_blocks_run(self):
        ran = 0
        for page in PAGES:
            path = SOURCE_DIR / page
            if not path.exists():
                continue  # components.md comes with the component pages
            for line, code, controls, expects in blocks(path.read_text(encoding="utf-8")):
                with self.subTest(block=f"{page}:{line}"):
                    self.run_block(page, line, code, controls, expects)
                ran += 1
        self.assertGreater(ran, 0, "no python block found")

    def run_block(self, page, line, code, controls, expects):
        sim = SimProcess()
        try:
            for control in controls:
                sim.control(control)
            with tempfile.TemporaryDirectory(prefix="zuhost-doc.") as work:
                program = Path(work) / f"{Path(page).stem}_{line}.py"
                program.write_text(code, encoding="utf-8")
                script = ScriptProcess([str(program)], cwd=work)
                module = ModuleProcess()  # connects once the block listens
                try:
                    code = script.wait(BLOCK_LIMIT)
                    output = script.text()
                    explain = f"\n--- output:\n{output}\n--- module:\n{module.text()}"
                    self.assertIsNotNone(code, f"did not end within {BLOCK_LIMIT} s{explain}")
                    self.assertEqual(code, 0, explain)
                    for text in expects:
                        self.assertIn(text, output, explain)
                finally:
                    script.stop()
                    module.stop()
        finally:
            sim.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
