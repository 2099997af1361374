"""Engines: opening an address, reading records and history, the read-only baseline engine."""
