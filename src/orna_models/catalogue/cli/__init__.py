"""The command line: parsing, the commands, and their output for people and for tools."""
