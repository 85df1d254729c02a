"""The module's calls on a thread with a small stack: a caller's thread may have 32 KiB, and no
call may need more of it than that (the work's own buffers are on the heap)."""

import threading

import numpy
import pytest

import zel2rgb
from conftest import SAMPLES, natural_frame

STACK_BYTES = 32 * 1024


def on_small_stack(call):
    """What `call` returns, called on a new thread with a stack of STACK_BYTES; a call that
    overflows that stack ends the whole process, which fails the test run."""
    outcome = {}

    def body():
        try:
            outcome["value"] = call()
        except BaseException as error:  # carried to the test's thread
            outcome["error"] = error

    previous = threading.stack_size(STACK_BYTES)
    try:
        thread = threading.Thread(target=body)
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


@pytest.mark.parametrize("depth", [8, 16])
@pytest.mark.parametrize("threads", [1, 4])
def test_the_calls_convert_on_a_small_stack(tmp_path, depth, threads):
    gain_file = SAMPLES / "zel_flat.raw"
    frame = natural_frame(3)
    dark = numpy.full(frame.shape, 3, numpy.uint8)
    gains = on_small_stack(lambda: zel2rgb.Gains.from_file(str(gain_file)))
    rgb = on_small_stack(
        lambda: zel2rgb.convert(frame, gains, dark=dark, depth=depth, threads=threads))
    assert numpy.array_equal(
        rgb, zel2rgb.convert(frame, zel2rgb.Gains.from_file(str(gain_file)), dark=dark,
                             depth=depth, threads=threads))
    path = tmp_path / "frame.raw"
    path.write_bytes(frame.tobytes())
    written = on_small_stack(lambda: zel2rgb.convert_file(
        str(path), gains=gains, dark=dark, depth=depth, threads=threads))
    assert written == str(tmp_path / "frame_rgb.png")
    assert (tmp_path / "frame_rgb.png").read_bytes() == zel2rgb.to_png(rgb)
