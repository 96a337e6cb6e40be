import glob
import os

from setuptools import setup
from torch.utils.cpp_extension import BuildExtension, CppExtension

HERE = os.path.dirname(os.path.abspath(__file__))
COMMON = sorted(glob.glob("csrc/common/*.cpp"))

# Importable name of each extension module and its source folder under csrc/.
MODULES = [
    ("modules_zvx", "modules_zvx"),
    ("blockwise_zvx", "blockwise_zvx"),
    ("bareload", "bareload"),
    ("utils_zvx", "utils_zvx"),
    ("integrations.yolo", "integrations_yolo"),
]


def extension(name, folder):
    return CppExtension(
        "zorvex." + name,
        sorted(glob.glob("csrc/%s/*.cpp" % folder)) + COMMON,
        include_dirs=[os.path.join(HERE, "csrc")],
        extra_compile_args={"cxx": ["-O2", "-g0", "-fvisibility=hidden"]},
    )


setup(
    name="zorvex",
    version="0.1.0",
    description="Cascade-correlation dendrite training for PyTorch, as C++ extension modules.",
    packages=["zorvex", "zorvex.integrations"],
    ext_modules=[
        extension(name, folder)
        for name, folder in MODULES
        if glob.glob("csrc/%s/*.cpp" % folder)
    ],
    cmdclass={"build_ext": BuildExtension.with_options(use_ninja=True)},
    python_requires=">=3.11",
)
