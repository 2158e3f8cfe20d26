"""Stand-in for the maker's API client package: only what the kit calls (see training_controller.py)."""
