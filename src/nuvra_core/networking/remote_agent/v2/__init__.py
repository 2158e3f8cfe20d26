"""The agent node of the event architecture."""
