"""Frames, gains and the program for the module's tests: the module is the build tree's (PYTHONPATH),
the program and the samples are named by ZEL2RGB_BINARY and ZEL_SOURCE_DIR."""

import os
import pathlib
import shutil
import subprocess

import numpy
import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("ZEL_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
SAMPLES = SOURCE_DIR / "samples"
HEIGHT, WIDTH = 480, 640


def natural_frame(seed):
    """A mosaicked scene with what photographs have and charts lack: smooth shading in every
    colour, soft and hard edges at any angle, fine texture and sensor noise."""
    rng = numpy.random.default_rng(seed)
    rows, cols = numpy.mgrid[0:HEIGHT, 0:WIDTH].astype(numpy.float64)
    scene = numpy.zeros((HEIGHT, WIDTH, 3))
    for channel in range(3):
        coarse = rng.random((7, 9))
        # Bilinear shading from a coarse grid, then a few waves and a disc with a hard edge.
        y = rows / (HEIGHT - 1) * 6
        x = cols / (WIDTH - 1) * 8
        y0, x0 = numpy.floor(y).astype(int).clip(0, 5), numpy.floor(x).astype(int).clip(0, 7)
        fy, fx = y - y0, x - x0
        shade = (coarse[y0, x0] * (1 - fy) * (1 - fx) + coarse[y0 + 1, x0] * fy * (1 - fx) +
                 coarse[y0, x0 + 1] * (1 - fy) * fx + coarse[y0 + 1, x0 + 1] * fy * fx)
        angle = rng.random() * numpy.pi
        waves = 0.15 * numpy.sin((rows * numpy.sin(angle) + cols * numpy.cos(angle)) / (2 + 6 * rng.random()))
        centre = rng.random(2) * [HEIGHT, WIDTH]
        disc = 0.3 * (numpy.hypot(rows - centre[0], cols - centre[1]) < 60 + 80 * rng.random())
        scene[:, :, channel] = shade * 0.6 + waves + disc
    scene += rng.normal(0, 0.02, scene.shape)
    levels = numpy.clip(scene * 230 + 12, 0, 255).astype(numpy.uint8)
    # RGGB: red at even rows and columns, blue at odd ones, green elsewhere.
    frame = levels[:, :, 1].copy()
    frame[0::2, 0::2] = levels[0::2, 0::2, 0]
    frame[1::2, 1::2] = levels[1::2, 1::2, 2]
    return frame


def random_gain_bytes(seed):
    """Gains about unity, some strong, a few blanking or clipping: every branch of the division."""
    rng = numpy.random.default_rng(seed)
    gains = rng.integers(0x4000, 0xC000, size=(HEIGHT, WIDTH, 3), dtype=numpy.uint16)
    gains.flat[rng.integers(0, gains.size, 500)] = 0
    gains.flat[rng.integers(0, gains.size, 500)] = 0x100
    return gains.astype("<u2").tobytes()


@pytest.fixture(scope="session")
def chart():
    return numpy.fromfile(SAMPLES / "chart.raw", dtype=numpy.uint8).reshape(HEIGHT, WIDTH)


@pytest.fixture(scope="session")
def chart_gain_bytes():
    return (SAMPLES / "zel_flat.raw").read_bytes()


class Program:
    """The built zel2rgb, copied alone into a folder of its own, so that no gain file is beside
    it: a run without --flat converts with unity gains."""

    def __init__(self, folder):
        self.folder = folder
        folder.mkdir()
        self.binary = folder / "zel2rgb"
        shutil.copy(os.environ["ZEL2RGB_BINARY"], self.binary)

    def batch(self, frames, *options):
        """The PNG bytes of each frame (a numpy array) as `zel2rgb --batch OPTIONS` writes them."""
        names = []
        for index, frame in enumerate(frames):
            name = self.folder / f"frame{index}.raw"
            name.write_bytes(numpy.ascontiguousarray(frame).tobytes())
            names.append(str(name))
        subprocess.run([str(self.binary), "--batch", "--quiet", *options, "--", *names],
                       check=True, stdout=subprocess.DEVNULL, cwd=self.folder)
        return [pathlib.Path(name[:-len(".raw")] + "_rgb.png").read_bytes() for name in names]


@pytest.fixture
def program(tmp_path):
    return Program(tmp_path / "bin")
