"""Cascade-correlation dendrite training (the zorvex mode) for the zorvane base package."""
import torch  # noqa: F401  (loads the libraries that the extension modules link against)
