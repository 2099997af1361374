"""Judging: the rules that compare trees, lineages and their summaries, and the verdict of the gate. Pure."""
