import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# An interpreter older than the toolkit needs: it runs `-c CODE` as Python
# 3.9 would answer it, by its version and without tomllib.
OLD_PYTHON = f"""#!{sys.executable}
import sys
sys.version_info = (3, 9, 18, "final", 0)
sys.modules["tomllib"] = None
if sys.argv[1:2] != ["-c"]:
    sys.exit(f"not run as -c: {{sys.argv[1:]}}")
code, sys.argv = sys.argv[2], ["-c"] + sys.argv[3:]
exec(compile(code, "<string>", "exec"))
"""


@pytest.mark.parametrize("where", ["PATH", "venv"])
def test_setup_names_an_old_interpreter_before_anything_else(tmp_path, where):
    venv = tmp_path / "venv"
    bin_dir = tmp_path / "bin" if where == "PATH" else venv / "bin"
    bin_dir.mkdir(parents=True)
    old = bin_dir / ("python3" if where == "PATH" else "python")
    old.write_text(OLD_PYTHON)
    old.chmod(0o755)
    env = dict(os.environ, TOOLKIT_VENV=str(venv),
               PATH=f"{tmp_path / 'bin'}{os.pathsep}{os.environ['PATH']}")
    run = subprocess.run(["bash", os.path.join(ROOT, "scripts", "setup.sh")],
                         env=env, capture_output=True, text=True, timeout=60)
    hint = f"remove {venv} and " if where == "venv" else ""
    assert (run.returncode, run.stdout, run.stderr) == (1, "", (
        f"setup: the toolkit needs Python 3.11 or later; {old} is Python 3.9.18: "
        f"{hint}put a python3 of 3.11 or later first on PATH\n"))
    assert sorted(p.name for p in tmp_path.rglob("*")) == sorted(
        ["bin", "venv", old.name] if where == "venv" else ["bin", old.name])
