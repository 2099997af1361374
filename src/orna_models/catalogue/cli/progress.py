"""The progress of a long command: a bar on a terminal, a JSON line every few seconds for a tool.

Both go to standard error, so standard output keeps the one report a command prints.
"""
import json
import time

from tqdm import tqdm

# How often a tool reading the JSON lines hears of a run, in seconds.
EVERY = 3.0


def progress(err, as_json, total=None):
    """A callable taking the RunState after each batch (with `.close()`), or None when nobody watches."""
    if err.isatty() and not as_json:
        return _Bar(err, total)
    if as_json:
        return _Lines(err)
    return None


class _Bar:
    def __init__(self, err, total):
        self.bar = tqdm(total=total, unit="doc", file=err, dynamic_ncols=True, leave=False)

    def __call__(self, run):
        self.bar.set_postfix(changed=run.changed, failed=run.failed, refresh=False)
        self.bar.update(run.scanned - self.bar.n)

    def close(self, finished=True):
        self.bar.close()


class _Lines:
    def __init__(self, err):
        self.err, self.last, self.run = err, time.monotonic(), None

    def __call__(self, run):
        self.run = run
        if time.monotonic() - self.last >= EVERY:
            self._line()

    def _line(self):
        self.last = time.monotonic()
        run = self.run
        collection = next((item.collection for item in run.collections if not item.done), None)
        print(json.dumps({"progress": {"run": run.id, "collection": collection, "scanned": run.scanned,
                                       "changed": run.changed, "failed": run.failed,
                                       "seconds": round(run.seconds, 3)}}), file=self.err, flush=True)

    def close(self, finished=True):
        # A run stopped by an error counts the batch that was not stored: its error line says the rest.
        if finished and self.run is not None:
            self._line()
