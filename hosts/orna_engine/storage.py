"""What the engines that keep documents outside the process share: their error and their connections."""
import os
import threading

__all__ = ["StorageError", "DamagedRecord", "ConnectionCache", "check_owner", "leading_name"]


class StorageError(Exception):
    """A store cannot be used or holds damaged data; the message names the store and, where
    known, the collection and document."""


class DamagedRecord(StorageError):
    """A stored row that does not decode into a document; `reason` says why, without the place.

    A scan given `damaged` passes the reason on and reads on; every other read raises this.
    """

    def __init__(self, message, reason):
        super().__init__(message)
        self.reason = reason


def check_owner(owner, where):
    """Raises StorageError unless this is the process `owner`, which began the transaction.

    A process made by `fork` inside a transaction is outside it: the parent's pending writes are
    the parent's to commit or roll back, so the child's end of the block touches none of them.
    """
    if os.getpid() != owner:
        raise StorageError(
            f"{where}: the transaction belongs to process {owner}, which began it; this process,"
            " made by fork inside it, commits nothing of it"
        )


class ConnectionCache:
    """One open connection per process, thread and target, made on first use and then reused.

    A child process made by `fork` inherits the parent's connections but must never use them:
    the process id is part of the key, so the child opens its own. Nor may it close them: closing
    one would end the parent's session with the server, or act on the parent's locks of a file.
    The child keeps them, untouched, for as long as it lives.
    """

    def __init__(self, connect):
        self._connect = connect
        self._local = threading.local()
        self._inherited = []

    def get(self, target):
        connections = self._connections()
        connection = connections.get(target)
        if connection is None:
            connection = connections[target] = self._connect(target)
        return connection

    def drop(self, target):
        """Forgets the connection to `target` (after it failed); the next `get` opens a new one."""
        return self._connections().pop(target, None)

    def transactions(self):
        """The targets on which this thread has a transaction open, whatever became of its connection.

        A call that finds a fresh connection to one of them must refuse: on its own it would
        commit, where the transaction promised all or nothing.
        """
        self._connections()
        return self._local.transactions

    def shared(self):
        """The targets of `transactions()` whose transaction holds the write lock shared."""
        self._connections()
        return self._local.shared

    def snapshots(self):
        """The targets on which this thread has a read snapshot open: {target: whether it has begun}."""
        self._connections()
        return self._local.snapshots

    def current(self, target):
        """The open connection of this process and thread to `target`, or None; opens none."""
        return self._connections().get(target)

    def _connections(self):
        pid = os.getpid()
        if getattr(self._local, "pid", None) != pid:
            # A fresh thread, or the first use in a forked child: start with no connection.
            inherited = getattr(self._local, "connections", None)
            if inherited:
                self._inherited.append(inherited)
            self._local.pid, self._local.connections, self._local.transactions = pid, {}, set()
            self._local.snapshots, self._local.shared = {}, set()
        return self._local.connections


def leading_name(criteria_list, indexed):
    """The name under which every criteria holds a value that `indexed(name, value)` accepts, or
    None (a batch read then has nothing to ask its index).

    Of several, the one with the most distinct values leads: the model name rather than the domain.
    """
    names = None
    for criteria in criteria_list:
        texts = {name for name, value in criteria.items() if indexed(name, value)}
        names = texts if names is None else names & texts
        if not names:
            return None
    if not names:
        return None
    return max(sorted(names), key=lambda name: len({criteria[name] for criteria in criteria_list}))
