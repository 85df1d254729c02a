#!/usr/bin/python3
"""How well a master dark and dark-subtracted flats calibrate a frame with a dark current.

A vignetted natural frame (a photograph of python3-skimage through the sample lens, made by
bench_frames) gets a simulated dark current: an offset of 6 levels, read noise of sigma 1.5
levels and 300 hot sites 150 levels up. Seven dark frames of that current make a master dark
(the per-site median, by zeldark); five flats at 190 levels (sigma 2) with the same dark current
make the gains with zelflat --dark and that master dark. The frame is converted with those gains
and --dark, and compared with the same frame taken without dark current and converted with the
same gains: PSNR over every channel of every pixel. Also without --dark, and with neither the
dark nor dark-subtracted flats.

usage: bench/dark_psnr.py BUILD_DIR BENCH_BUILD_DIR [PHOTO]
"""

import math
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
from PIL import Image

WIDTH, HEIGHT = 640, 480
OFFSET, READ_NOISE, HOT_SITES, HOT_LEVELS = 6.0, 1.5, 300, 150.0
DARK_FRAMES, FLAT_FRAMES, FLAT_LEVEL, FLAT_NOISE = 7, 5, 190.0, 2.0
VIGNETTING = 0.4  # the sample lens: the corners get 60% of the centre's light


def vignetting_gain():
    rows, cols = np.mgrid[0:HEIGHT, 0:WIDTH]
    cx, cy = WIDTH / 2.0, HEIGHT / 2.0
    r2 = (cols + 0.5 - cx) ** 2 + (rows + 0.5 - cy) ** 2
    return 1.0 - VIGNETTING * r2 / (cx * cx + cy * cy)


def to_frame(levels):
    return np.clip(np.rint(levels), 0, 255).astype(np.uint8)


def write_raw(path, frame):
    path.write_bytes(frame.astype(np.uint8).tobytes())


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return math.inf if mse == 0 else 10.0 * math.log10(255.0 ** 2 / mse)


def run(*args):
    subprocess.run([str(a) for a in args], check=True, stdout=subprocess.DEVNULL)


def picture(build, work, name, frame, gains, dark=None):
    raw = work / (name + ".raw")
    write_raw(raw, frame)
    args = [build / "zel2rgb", "--batch", "--flat", gains]
    if dark is not None:
        args += ["--dark", dark]
    run(*args, raw)
    return np.asarray(Image.open(work / (name + "_rgb.png")))


def main():
    build, bench_build = Path(sys.argv[1]), Path(sys.argv[2])
    photo = sys.argv[3] if len(sys.argv) > 3 else "astronaut"
    rng = np.random.default_rng(21)
    hot = np.zeros(HEIGHT * WIDTH)
    hot[rng.choice(HEIGHT * WIDTH, HOT_SITES, replace=False)] = HOT_LEVELS
    hot = hot.reshape(HEIGHT, WIDTH)

    def dark_current():
        return OFFSET + rng.normal(0.0, READ_NOISE, (HEIGHT, WIDTH)) + hot

    with tempfile.TemporaryDirectory() as scratch:
        work = Path(scratch)
        run(bench_build / "bench" / "bench_frames", "photo", photo, work / "scene.raw")
        scene = np.frombuffer((work / "scene.raw").read_bytes(), np.uint8).reshape(HEIGHT, WIDTH)
        taken = to_frame(scene + dark_current())

        # The master dark and the dark-subtracted gains made by the programs themselves.
        for i in range(DARK_FRAMES):
            write_raw(work / f"dark{i}.raw", to_frame(dark_current()))
        run(build / "zeldark", work / "master_dark.raw",
            *[work / f"dark{i}.raw" for i in range(DARK_FRAMES)])

        lit = FLAT_LEVEL * vignetting_gain()
        flats = [to_frame(lit + rng.normal(0.0, FLAT_NOISE, lit.shape) + dark_current())
                 for _ in range(FLAT_FRAMES)]
        for i, flat in enumerate(flats):
            write_raw(work / f"raw_flat{i}.raw", flat)
        raw_flats = [work / f"raw_flat{i}.raw" for i in range(FLAT_FRAMES)]
        run(build / "zelflat", "--dark", work / "master_dark.raw", work / "gains.raw", *raw_flats)
        run(build / "zelflat", work / "raw_gains.raw", *raw_flats)

        truth = picture(build, work, "truth", scene, work / "gains.raw")
        calibrated = picture(build, work, "calibrated", taken, work / "gains.raw",
                             work / "master_dark.raw")
        no_dark = picture(build, work, "no_dark", taken, work / "gains.raw")
        neither = picture(build, work, "neither", taken, work / "raw_gains.raw")

        print(f"{photo}: dark current offset {OFFSET}, read noise sigma {READ_NOISE}, "
              f"{HOT_SITES} hot sites +{HOT_LEVELS:.0f}; {DARK_FRAMES} darks, {FLAT_FRAMES} flats "
              f"at {FLAT_LEVEL:.0f} sigma {FLAT_NOISE}")
        print(f"  --dark, gains of dark-subtracted flats: {psnr(calibrated, truth):.2f} dB")
        print(f"  no --dark, the same gains:              {psnr(no_dark, truth):.2f} dB")
        print(f"  no --dark, gains of the flats as taken: {psnr(neither, truth):.2f} dB")


if __name__ == "__main__":
    main()
