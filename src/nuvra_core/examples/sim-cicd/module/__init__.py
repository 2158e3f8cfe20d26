"""The demo simulator served by the sim-cicd image."""
