"""Runs one fuzz target under atheris/libFuzzer.

    python fuzz/run.py TARGET [CORPUS_DIR...] [-libfuzzer_flag=value...]
    python fuzz/run.py --list

Meant to run under tools/fuzz.sh, which builds the instrumented module and
preloads the sanitizer runtime with libFuzzer. The readers print a warning
line to the process's C stdout for every extra text they cannot decode; once
the target is set up, file descriptor 1 points at /dev/null so that those
lines do not drown libFuzzer's report, which goes to stderr.
"""

import os
import sys
import traceback

import atheris

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

with atheris.instrument_imports():
    import targets


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in targets.TARGETS:
        if sys.argv[1:] == ["--list"]:
            print("\n".join(targets.TARGETS))
            return
        sys.exit(
            f"usage: run.py TARGET [libFuzzer args], TARGET one of: "
            f"{', '.join(targets.TARGETS)}"
        )
    target = targets.TARGETS[sys.argv[1]]

    def one_input(data):
        try:
            target(data)
        except BaseException:
            # atheris reports on stdout, which is closed below.
            traceback.print_exc(file=sys.stderr)
            raise

    atheris.Setup([sys.argv[0], *sys.argv[2:]], one_input)
    sys.stdout.flush()
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
