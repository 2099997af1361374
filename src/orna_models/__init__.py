"""Model catalogue of the orna document framework."""
