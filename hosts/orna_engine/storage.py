"""What the engines that keep documents outside the process share: their error and their connections."""
import os
import threading

__all__ = ["StorageError", "ConnectionCache"]


class StorageError(Exception):
    """A store cannot be used or holds damaged data; the message names the store and, where
    known, the collection and document."""


class ConnectionCache:
    """One open connection per process, thread and target, made on first use and then reused.

    A child process made by `fork` inherits the parent's connections but must never use them:
    the process id is part of the key, so the child opens its own.
    """

    def __init__(self, connect):
        self._connect = connect
        self._local = threading.local()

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

    def _connections(self):
        pid = os.getpid()
        if getattr(self._local, "pid", None) != pid:
            # A fresh thread, or the first use in a forked child: start with no connection.
            self._local.pid, self._local.connections, self._local.transactions = pid, {}, set()
        return self._local.connections
