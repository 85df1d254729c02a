"""The peer a Python user reaches for: OpenCV's edge-aware demosaic of each raw frame and
cv2.imwrite of the picture with its default PNG settings, file to file, on one thread.
Usage: opencv_peer.py OUT_DIR FRAME.raw...   Prints the loop's CPU seconds (user + system) and the
bytes of the PNGs it wrote; the interpreter's start and the import are not counted."""

import os
import sys

import cv2
import numpy


def main() -> None:
    out_dir, frames = sys.argv[1], sys.argv[2:]
    cv2.setNumThreads(1)
    written = 0
    start = os.times()
    for path in frames:
        with open(path, "rb") as f:
            mosaic = numpy.frombuffer(f.read(640 * 480), numpy.uint8).reshape(480, 640)
        # The sensor's RGGB, as OpenCV names its phase (BayerRG is the wrong one); BGR for imwrite.
        bgr = cv2.demosaicing(mosaic, cv2.COLOR_BayerBG2BGR_EA)
        out = os.path.join(out_dir, os.path.basename(path)[:-4] + "_cv.png")
        cv2.imwrite(out, bgr)
    end = os.times()
    for path in frames:
        written += os.path.getsize(os.path.join(out_dir, os.path.basename(path)[:-4] + "_cv.png"))
    cpu = (end.user - start.user) + (end.system - start.system)
    print(f"{cpu:.6f} {written}")


if __name__ == "__main__":
    main()
