"""Main module for mivo_privacy."""
