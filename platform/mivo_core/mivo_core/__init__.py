"""Stand-in for the maker's component library: only what mivo_privacy uses of it."""
