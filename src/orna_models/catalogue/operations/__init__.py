"""The Python API of each command: it returns reports and prints nothing."""
