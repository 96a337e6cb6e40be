"""Builds the five C++ extension modules of zorvex against the installed torch.

The package metadata is in pyproject.toml. torch must already be installed: the
modules are compiled against its headers and libraries, so build with
``pip install --no-build-isolation .`` (or ``-e .``) in an environment that has it.

The shared helpers in csrc/common/ are compiled once and their objects linked
into every module. Each module therefore holds its own copy of the helpers'
static state (the module whose globals are read, the remembered original
bindings, ...), exactly as when each module compiled them itself.
"""
import glob
import os
import sys
import sysconfig

try:
    import torch  # noqa: F401
except ModuleNotFoundError as exc:
    if exc.name != "torch":
        raise
    sys.exit("zorvex is built against your PyTorch: install torch first "
             "(pip install torch), then pip install --no-build-isolation .")

from setuptools import setup
try:
    from setuptools.modified import newer_group
except ImportError:  # setuptools before 69
    from setuptools.dep_util import newer_group
from torch.utils.cpp_extension import BuildExtension, CppExtension, include_paths

HERE = os.path.dirname(os.path.abspath(__file__))

# Importable name of each extension module and its source folder under csrc/.
MODULES = [
    ("modules_zvx", "modules_zvx"),
    ("blockwise_zvx", "blockwise_zvx"),
    ("bareload", "bareload"),
    ("utils_zvx", "utils_zvx"),
    ("integrations.yolo", "integrations_yolo"),
]


def sources(folder):
    found = sorted(glob.glob("csrc/%s/*.cpp" % folder, root_dir=HERE))
    if not found:
        sys.exit("setup.py: no C++ sources in csrc/%s/" % folder)
    return found


COMMON = sources("common")

# torch's and Python's headers as system headers: -Wall -Wextra then reports
# this package's code only.
SYSTEM_HEADERS = [flag for path in include_paths() + [sysconfig.get_paths()["include"]]
                  for flag in ("-isystem", path)]
CXX_FLAGS = ["-O2", "-g0", "-fvisibility=hidden", "-Wall", "-Wextra"] + SYSTEM_HEADERS


def extension(name, folder):
    return CppExtension(
        "zorvex." + name,
        sources(folder),
        include_dirs=[os.path.join(HERE, "csrc")],
        extra_compile_args={"cxx": list(CXX_FLAGS)},
    )


class Build(BuildExtension):
    """One compile of csrc/common/ for all modules; a module is relinked only
    when its objects or link command changed; every module must come out."""

    def build_extensions(self):
        self._common_objects = None
        super().build_extensions()
        missing = [ext.name for ext in self.extensions
                   if not os.path.exists(self.get_ext_fullpath(ext.name))]
        if missing:
            sys.exit("setup.py: build produced no module for %s" % ", ".join(missing))

    def build_extension(self, ext):
        if self._common_objects is None:
            # TORCH_EXTENSION_NAME differs per module; the helpers do not use it.
            args = {key: [a for a in value if not a.startswith("-DTORCH_EXTENSION_NAME=")]
                    for key, value in ext.extra_compile_args.items()}
            self._common_objects = self.compiler.compile(
                COMMON, output_dir=os.path.join(self.build_temp, "common"),
                macros=ext.define_macros, include_dirs=ext.include_dirs,
                debug=self.debug, extra_postargs=args, depends=ext.depends)
        ext.extra_objects = list(self._common_objects)
        link = self.compiler.link_shared_object

        def link_if_changed(objects, output, *args, **kwargs):
            record = os.path.join(self.build_temp, ext.name + ".link")
            command = repr((objects, output, args, sorted(kwargs.items())))
            if (os.path.exists(output) and not newer_group(objects, output)
                    and os.path.exists(record)):
                with open(record) as f:
                    if f.read() == command:
                        return
            link(objects, output, *args, **kwargs)
            with open(record, "w") as f:
                f.write(command)

        self.compiler.link_shared_object = link_if_changed
        try:
            super().build_extension(ext)
        finally:
            self.compiler.link_shared_object = link


setup(
    packages=["zorvex", "zorvex.integrations"],
    ext_modules=[extension(name, folder) for name, folder in MODULES],
    cmdclass={"build_ext": Build.with_options(use_ninja=True)},
)
