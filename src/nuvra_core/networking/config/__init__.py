"""The configuration records of the event nodes."""
