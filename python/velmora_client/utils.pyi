def uuid_v7() -> str:
    """A new time-ordered UUID (version 7) as a 36-character hyphenated text."""
