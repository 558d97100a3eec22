"""The README's Python examples run as written (in a scratch HOME and working directory)."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_example_runs(tmp_path, code):
    env = dict(os.environ, HOME=str(tmp_path))
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    # Every "# value" comment after a print shows what it prints.
    expected = [m.group(1) for m in re.finditer(r"^print\(.*\)\s+# (\[.*\]|True|\w+ \[.*\])$", code, re.M)]
    for line in expected:
        assert line in result.stdout.splitlines(), (line, result.stdout)
