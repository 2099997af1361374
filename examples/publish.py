"""Publishing through the gate: two publishes and one refusal.

1. Publish the application's `Order` tree: version 1 of each model.
2. Add an optional field and publish again: a compatible change, version 2 of Order.
3. Drop one of the status choices: documents already stored may hold it, so the default mode,
   backward-transitive, refuses the publish and stores nothing.
4. Show the history of Order.

    python examples/publish.py                          # a file in a temporary folder
    python examples/publish.py --catalogue shop.db      # a file of your choice
    python examples/publish.py --catalogue postgresql://user@host/db
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
EDITS = [
    ("a compatible change: a new optional field",
     '    tags = ListField(StringField(), description="Free tags")\n',
     '    tags = ListField(StringField(), description="Free tags")\n'
     '    channel = StringField(description="Sales channel")\n'),
    ("a breaking change: the choice 'sent' dropped",
     'choices=["open", "paid", "sent"]', 'choices=["open", "paid"]'),
]


def orna(folder, catalogue, *args):
    """Runs `python -m orna_models ARGS` in the application's folder, printing what it prints."""
    print(f"$ python -m orna_models {shlex.join(args)}", flush=True)
    env = {**os.environ, "ORNA_CATALOGUE": catalogue}  # keeps a server's password off the command line
    proc = subprocess.run([sys.executable, "-m", "orna_models", *args], cwd=folder, env=env, text=True,
                          capture_output=True)
    print(proc.stdout + proc.stderr, end="")
    print(f"(exit status {proc.returncode})\n", flush=True)
    return proc.returncode


def edit(path, old, new):
    with open(path, encoding="utf-8") as file:
        text = file.read()
    with open(path, "w", encoding="utf-8") as file:
        file.write(text.replace(old, new))


def run(catalogue):
    with tempfile.TemporaryDirectory() as folder:
        shutil.copy(os.path.join(HERE, "shop.py"), folder)
        publish = ("publish", "shop:Order", "--domain", "sales")
        # --new: the first publish makes the catalogue (or the domain) on purpose.
        statuses = [orna(folder, catalogue, *publish, "--new", "--message", "first release")]
        for what, old, new in EDITS:
            print(f"--- shop.py: {what} ---\n")
            edit(os.path.join(folder, "shop.py"), old, new)
            statuses.append(orna(folder, catalogue, *publish, "--message", what))
        orna(folder, catalogue, "history", "sales", "Order")
    if statuses != [0, 0, 1]:
        raise SystemExit(f"expected two publishes and one refusal, got exit statuses {statuses}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--catalogue", metavar="C",
                        help="an SQLite file or a postgresql:// DSN (default: a file in a temporary folder)")
    args = parser.parse_args()
    if args.catalogue:
        run(args.catalogue)
    else:
        with tempfile.TemporaryDirectory() as folder:
            run(os.path.join(folder, "catalogue.db"))


if __name__ == "__main__":
    main()
