"""Files and formats: bytes to and from descriptions and records; no engine."""
