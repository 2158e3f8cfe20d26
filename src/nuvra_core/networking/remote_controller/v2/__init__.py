"""The controller node of the event architecture."""
