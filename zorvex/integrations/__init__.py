"""Integrations of the zorvex mode with outside training engines."""
