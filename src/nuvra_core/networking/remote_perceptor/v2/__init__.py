"""The perceptor node of the event architecture."""
