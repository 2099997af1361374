"""What a migration needs of the engine of a data store, checked before anything is read or written.

A migration reads each collection in identifier order from where it stopped (`scan_by_id`), each
batch inside the transaction that writes it, looks up the places documents move to and what a
revert gives back (`load_ids`), writes the batch (`save_many`) and takes documents away
(`remove`), each batch in one `transaction`.
"""
from ..errors import CatalogueError

NEEDS = ("transaction", "scan_by_id", "load_ids", "save_many", "remove")


def migration_refusal(engine, label):
    """One line saying why `engine` cannot be migrated, or None when it has all a migration needs."""
    missing = [name for name in NEEDS if not callable(getattr(engine, name, None))]
    if not missing:
        return None
    return (f"{label} cannot be migrated: its engine {getattr(engine, '__name__', type(engine).__name__)} has no"
            f" {', '.join(missing)}")


def require_migratable(engine, label):
    """Raises CatalogueError, in one line, unless the engine has all a migration needs."""
    reason = migration_refusal(engine, label)
    if reason is not None:
        raise CatalogueError(reason)
