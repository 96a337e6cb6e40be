"""The global tracker: holds the mode letter ("n" or "p")."""


class ZVNTracker:
    def __init__(self):
        self.member_vars = {"mode": "n"}
