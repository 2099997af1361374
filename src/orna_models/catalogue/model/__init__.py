"""The vocabulary of stored data: canonical values, descriptions, versions, modes, layouts and words. Pure."""
