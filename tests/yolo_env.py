"""ultralytics without network: offline, no auto-install, a private config folder with a font.

Imported by conftest before anything imports ultralytics.
"""
import atexit
import os
import shutil
import tempfile


def prepare():
    os.environ["YOLO_OFFLINE"] = "true"
    os.environ["YOLO_AUTOINSTALL"] = "false"
    config = os.environ.get("YOLO_CONFIG_DIR")
    if not config:
        config = tempfile.mkdtemp(prefix="zorvex-yolo-")
        atexit.register(shutil.rmtree, config, True)
        os.environ["YOLO_CONFIG_DIR"] = config
    font = os.path.join(config, "Arial.ttf")
    if not os.path.exists(font):
        import matplotlib
        shutil.copy(os.path.join(matplotlib.get_data_path(), "fonts", "ttf", "DejaVuSans.ttf"), font)
    return config


prepare()
