"""The module `zel2rgb` built by this tree's CMake build, and its stubs as a PEP 561 package."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

here = Path(__file__).resolve().parent


def version() -> str:
    """PEP 440's form of the banners' release, as CMakeLists.txt maps it: 0.3b is 0.3b0."""
    text = (here / "CMakeLists.txt").read_text()
    project = re.search(r"project\(zel2rgb VERSION ([0-9.]+)", text)
    letters = re.search(r'set\(ZEL_VERSION_TEXT "\$\{PROJECT_VERSION\}([a-z]*)"\)', text)
    if not project or not letters:
        raise RuntimeError("CMakeLists.txt: no project VERSION or ZEL_VERSION_TEXT")
    release = letters.group(1)
    return project.group(1) + (release + "0" if release in ("a", "b", "rc") else "")


class CMakeBuild(build_ext):
    """The CMake build's own module target, copied where setuptools packs its extension."""

    def build_extension(self, ext: Extension) -> None:
        tree = Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(here), "-B", str(tree), "-G", "Ninja",
                     "-DCMAKE_BUILD_TYPE=Release", "-DZEL_BUILD_TESTS=OFF", "-DZEL_PYTHON=ON",
                     f"-DPython3_EXECUTABLE={sys.executable}"]
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(tree), "--target", "zel2rgb_python"], check=True)
        built = [p for p in (tree / "python" / "module").iterdir() if p.suffix == ".so"]
        if len(built) != 1:
            raise RuntimeError(f"the CMake build made {len(built)} modules")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


# setuptools' work directory apart from the CMake build's own build/.
work = here / "build-python"
os.makedirs(work, exist_ok=True)
# The stubs' package, as `make install` lays it out: the module's .pyi as its __init__.pyi.
stubs = work / "zel2rgb-stubs"
stubs.mkdir(exist_ok=True)
shutil.copyfile(here / "python" / "zel2rgb.pyi", stubs / "__init__.pyi")
shutil.copyfile(here / "python" / "py.typed", stubs / "py.typed")

setup(
    version=version(),
    ext_modules=[Extension("zel2rgb", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    packages=["zel2rgb-stubs"],
    package_dir={"zel2rgb-stubs": os.path.relpath(stubs, here)},
    package_data={"zel2rgb-stubs": ["__init__.pyi", "py.typed"]},
    options={"build": {"build_base": os.path.relpath(work / "build", here)},
             "egg_info": {"egg_base": os.path.relpath(work, here)}},
    zip_safe=False,
)
