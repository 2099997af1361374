"""What `migrate run`, `verify`, `status` and `revert` print for people, and what `history` says of a
version that a migration's verification let through."""
from ..model.texts import one_line, plural
from .tables import fingerprint_text, print_table

# How many documents a text report names on a terminal; elsewhere, and in --json, every one it holds.
SHOWN = 20


def migration_note(on_data):
    """The words `history` adds for a version accepted through a migration's verification."""
    migration = on_data.get("migration")
    if migration is None:
        return ""
    run = migration["run"]
    ran = "" if run is None else (f", run {run['id']}: {run['scanned']:,} scanned, {run['changed']:,} changed,"
                                  f" {run['failed']:,} failed in {run['seconds']:.1f} s")
    return f"; migrated by plan {fingerprint_text(migration['plan'])}{ran}; verified {on_data['time']}"


def print_run(report, out):
    run = report.run
    head = "dry run (nothing written)" if report.dry_run else f"run {run.id}"
    verb = "would change" if report.dry_run else "changed"
    print(one_line(f"{head} in {report.store}: {run.scanned:,} documents scanned, {run.changed:,} {verb},"
                   f" {run.failed:,} left as they were, {run.seconds:.1f} s"), file=out)
    for state in run.collections:
        print(one_line(f"  {state.collection}: {state.scanned:,} scanned, {state.changed:,} {verb},"
                       f" {state.failed:,} left"), file=out)
    if report.dry_run and report.changing:
        _documents("would change", [(item["collection"], item["id"], "") for item in report.changing],
                   run.changed, out)
    _failures(report.failures, run.failed, out)


def _failures(failures, count, out):
    if failures:
        _documents("left as they were", [(item["collection"], item["id"], f"{item['path']}: {item['why']}")
                                         for item in failures], count, out)


def _documents(what, rows, count, out):
    # A terminal shows the first; a log or a file gets every one the report holds.
    shown = rows[:SHOWN] if out.isatty() else rows
    print(f"{what}:", file=out)
    for collection, doc_id, why in shown:
        print(one_line(f"  {collection} {doc_id!r}" + (f" at {why}" if why else "")), file=out)
    if count > len(shown):
        print(f"  and {count - len(shown):,} more (--json, or migrate status)", file=out)


def print_verify(report, out):
    if report.safe:
        print(f"safe on stored data: none of {report.scanned:,} documents in {report.store} is left in the old"
              f" shape; recorded for the tree {fingerprint_text(report.tree)} and plan"
              f" {fingerprint_text(report.plan)}: a publish of the tree now passes", file=out)
        return
    offending = sum(finding.offending for finding in report.findings)
    print(f"not safe on stored data: {plural(offending, 'finding')} in {report.store}, nothing recorded;"
          " a second run mends what the plan's operations take", file=out)
    for finding in report.findings:
        if not finding.safe:
            print(one_line(f"  {finding.rule} {finding.model}.{finding.field or '(document)'}: {finding.summary()}"),
                  file=out)
    if report.left:
        _documents("left in the old shape", [(item["collection"], item["id"], f"{item['path']}: {item['why']}")
                                             for item in report.left], len(report.left), out)


def print_status(report, out):
    if not report.runs:
        print(one_line(f"{report.store} records no migration run"), file=out)
        return
    rows = [("run", "plan", "state", "started", "scanned", "changed", "failed", "seconds")]
    for run, _ in report.runs:
        rows.append((run.id, fingerprint_text(run.plan), run.state, run.started, f"{run.scanned:,}",
                     f"{run.changed:,}", f"{run.failed:,}", f"{run.seconds:.1f}"))
    print_table(rows, out, keep={0, 2})
    if report.plans is not None:
        for plan in dict.fromkeys(run.plan for run, _ in report.runs):
            print(one_line(f"plan {fingerprint_text(plan)}: {_placed(report.plans[plan])}"), file=out)
    for run, failures in report.runs:
        if failures:
            print(one_line(f"run {run.id}:"), file=out)
            _failures(failures, run.failed, out)


def _placed(placed):
    """Where a run's plan stands in the catalogue, in a few words."""
    if placed is None:
        return "the catalogue records no verification of it"
    changed = [f"{name} {'new' if old is None else fingerprint_text(old)} -> {fingerprint_text(new)}"
               for name, old, new in placed.models if old != new]
    stands = {"not published": "not published", "published": "published",
              "passed by": "passed by (the catalogue holds other versions now)"}[placed.stands]
    if placed.published is not None:
        stands += f", version {placed.published} records it"
    return f"{placed.target} ({', '.join(changed) or 'no model changed'}); verified {placed.verified}; {stands}"


def print_revert(report, out):
    print(one_line(f"run {report.run.id} in {report.store}: {report.restored:,} documents given back as they were"
                   f"{'' if report.conflicts else '; the run is reverted'}"), file=out)
    if report.conflicts:
        _documents("left as they are (changed since the run)",
                   [(item["collection"], item["id"], item["why"]) for item in report.conflicts],
                   len(report.conflicts), out)
