"""ultralytics without network: offline, no auto-install, a config folder with Arial.ttf.

Import this before anything imports ultralytics.
"""
import os
import shutil
import tempfile

if "YOLO_CONFIG_DIR" not in os.environ:
    import matplotlib

    config = tempfile.mkdtemp(prefix="zorvex-yolo-")
    font = os.path.join(os.path.dirname(matplotlib.__file__), "mpl-data", "fonts", "ttf", "DejaVuSans.ttf")
    shutil.copy(font, os.path.join(config, "Arial.ttf"))
    os.environ["YOLO_CONFIG_DIR"] = config
os.environ["YOLO_OFFLINE"] = "true"
os.environ["YOLO_AUTOINSTALL"] = "false"
