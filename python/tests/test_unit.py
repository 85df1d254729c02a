"""The module in memory: what it takes, what it refuses and in which words, threads."""

import concurrent.futures
import errno
import io
import pickle
import sys
import threading

import numpy
import PIL.Image
import pytest

import zel2rgb
from conftest import HEIGHT, WIDTH, natural_frame, random_gain_bytes

FRAME = natural_frame(1)
PNG = zel2rgb.to_png(zel2rgb.convert(FRAME))


def test_the_picture_of_the_done_when_line():
    rgb = zel2rgb.convert(numpy.zeros((480, 640), numpy.uint8))
    assert rgb.shape == (480, 640, 3) and rgb.dtype == numpy.uint8
    assert not rgb.any()


@pytest.mark.parametrize("call, error, words", [
    (lambda: zel2rgb.convert(bytes(100)), ValueError,
     "ERROR reading frame: 100 bytes, a frame needs 307200"),
    (lambda: zel2rgb.convert(numpy.zeros((480, 640), numpy.uint16)), ValueError,
     "frame must hold uint8 samples, not uint16"),
    (lambda: zel2rgb.convert(numpy.zeros((640, 480), numpy.uint8)), ValueError,
     "frame must be a (480, 640) array, not of shape (640, 480)"),
    (lambda: zel2rgb.convert(numpy.zeros((480, 640, 1), numpy.uint8)), ValueError,
     "frame must be a (480, 640) array, not of shape (480, 640, 1)"),
    (lambda: zel2rgb.convert([0] * 307200), TypeError,
     "frame must be a uint8 array or a buffer of bytes, not list"),
    (lambda: zel2rgb.convert(FRAME, depth=12), ValueError, "depth must be 8 or 16, not 12"),
    (lambda: zel2rgb.convert(FRAME, threads=0), ValueError,
     "threads must be from 1 to 4294967295, or None, not 0"),
    (lambda: zel2rgb.convert(FRAME, threads=2**32), ValueError,
     "threads must be from 1 to 4294967295, or None, not 4294967296"),
    (lambda: zel2rgb.convert(FRAME, threads=-2**70), ValueError,
     f"threads must be from 1 to 4294967295, or None, not {-2**70}"),
    # An earlier picture, whole or its first bytes, as the program refuses such a frame file.
    (lambda: zel2rgb.convert(PNG), ValueError, "ERROR frame is a PNG picture, not a raw frame"),
    (lambda: zel2rgb.convert(PNG[:8]), ValueError, "ERROR frame is a PNG picture, not a raw frame"),
    (lambda: zel2rgb.convert(FRAME, dark=bytes(307201)), ValueError,
     "ERROR reading dark: 307201 bytes, a dark frame needs exactly 307200"),
    (lambda: zel2rgb.convert(FRAME, dark=b""), ValueError,
     "ERROR reading dark: 0 bytes, a dark frame needs exactly 307200"),
    (lambda: zel2rgb.Gains.from_bytes(bytes(1843199)), ValueError,
     "ERROR reading gains: 1843199 bytes, a flatfield needs 1843200"),
    (lambda: zel2rgb.Gains.from_bytes(numpy.zeros((480, 640, 3), numpy.float32)), ValueError,
     "gains must be a (480, 640, 3) uint16 array or a gain file's bytes, not a float32 array of shape (480, 640, 3)"),
    (lambda: zel2rgb.Gains.from_bytes(numpy.zeros((480, 640), numpy.uint16)), ValueError,
     "gains must be a (480, 640, 3) uint16 array or a gain file's bytes, not a uint16 array of shape (480, 640)"),
    (lambda: zel2rgb.Gains.from_array(numpy.zeros((480, 640, 3), numpy.int16)), ValueError,
     "gains must be a (480, 640, 3) uint16 array, not a int16 array of shape (480, 640, 3)"),
    (lambda: zel2rgb.Gains.from_array(numpy.zeros(921600, numpy.uint16)), ValueError,
     "gains must be a (480, 640, 3) uint16 array, not a uint16 array of shape (921600,)"),
    (lambda: zel2rgb.Gains.from_array(random_gain_bytes(1)), TypeError,
     "gains must be a (480, 640, 3) uint16 array, not bytes"),
    (lambda: zel2rgb.to_png(numpy.zeros((480, 640), numpy.uint8)), ValueError,
     "rgb must be a (480, 640, 3) array"),
    (lambda: zel2rgb.to_png(numpy.zeros((480, 640, 3), numpy.float32)), ValueError,
     "rgb must hold uint8 or uint16 samples, not float32"),
])
def test_bad_inputs_raise_with_the_reason(call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == words


def test_a_gain_file_is_named_by_any_path_and_refused_in_the_programs_words(tmp_path):
    flat = tmp_path / "flat.raw"
    flat.write_bytes(random_gain_bytes(6))
    expected = zel2rgb.convert(FRAME, zel2rgb.Gains.from_bytes(flat.read_bytes()))
    for path in (str(flat), flat):
        numpy.testing.assert_array_equal(zel2rgb.convert(FRAME, zel2rgb.Gains.from_file(path)), expected)
    # The system would read flat.raw itself.
    with pytest.raises(ValueError) as raised:
        zel2rgb.Gains.from_file(f"{flat}\0.raw")
    assert str(raised.value) == f'ERROR no file can be named "{flat}\\0.raw"'
    missing = tmp_path / "none.raw"
    with pytest.raises(FileNotFoundError) as raised:
        zel2rgb.Gains.from_file(str(missing))
    assert raised.value.errno == errno.ENOENT
    assert raised.value.strerror == f"ERROR reading {missing}: No such file or directory"
    with pytest.raises(OSError) as raised:
        zel2rgb.Gains.from_file(str(tmp_path))
    assert str(raised.value) == f"ERROR reading {tmp_path}: not a regular file"
    short = tmp_path / "short.raw"
    short.write_bytes(bytes(1000))
    with pytest.raises(ValueError, match=f"^ERROR reading {short}: 1000 bytes, a flatfield needs 1843200$"):
        zel2rgb.Gains.from_file(str(short))


def test_gain_arrays_are_the_gain_files_gains():
    gain_bytes = random_gain_bytes(7)
    gains = numpy.frombuffer(gain_bytes, "<u2").reshape(480, 640, 3)
    wide = numpy.zeros((480, 640, 6), numpy.uint16)
    wide[:, :, ::2] = gains
    for array in (gains, gains.astype(">u2"), numpy.asfortranarray(gains), wide[:, :, ::2]):
        for taken in (zel2rgb.Gains.from_array(array), zel2rgb.Gains.from_bytes(array)):
            assert taken.__getstate__() == gain_bytes


def worker_convert(frame, gains):
    return zel2rgb.convert(frame, gains, threads=1)


def test_gains_and_arrays_pickle_as_a_process_pool_sends_them():
    # An unpickled array's dtype is another object than NumPy's own.
    dark = numpy.random.default_rng(9).integers(0, 40, (480, 640), dtype=numpy.uint8)
    sent = [pickle.loads(pickle.dumps(array)) for array in (FRAME, dark)]
    rgb = zel2rgb.convert(FRAME, dark=dark)
    numpy.testing.assert_array_equal(zel2rgb.convert(sent[0], dark=sent[1]), rgb)
    for picture in (rgb, zel2rgb.convert(FRAME, depth=16)):
        assert zel2rgb.to_png(pickle.loads(pickle.dumps(picture))) == zel2rgb.to_png(picture)
    gain_bytes = random_gain_bytes(8)
    gains = zel2rgb.Gains.from_bytes(gain_bytes)
    again = pickle.loads(pickle.dumps(gains))
    assert (type(again), again.__getstate__()) == (zel2rgb.Gains, gain_bytes)
    frames = [FRAME, natural_frame(10)]
    with concurrent.futures.ProcessPoolExecutor(max_workers=2) as pool:
        pictures = list(pool.map(worker_convert, frames, [gains] * 2))
    for frame, picture in zip(frames, pictures):
        numpy.testing.assert_array_equal(picture, worker_convert(frame, gains))


def test_every_buffer_of_the_bytes_gives_the_same_picture():
    expected = zel2rgb.convert(FRAME)
    raw = FRAME.tobytes()
    wide = numpy.zeros((480, 1280), numpy.uint8)
    wide[:, ::2] = FRAME
    for frame in (raw, bytearray(raw), memoryview(raw), FRAME.ravel(), raw + b"tail",
                  numpy.asfortranarray(FRAME), wide[:, ::2], memoryview(wide.tobytes())[::2]):
        numpy.testing.assert_array_equal(zel2rgb.convert(frame), expected)


def test_gains_and_dark_change_the_picture_as_the_program_takes_them():
    gain_bytes = random_gain_bytes(2)
    gains = zel2rgb.Gains.from_bytes(gain_bytes + b"ignored")
    with_gains = zel2rgb.convert(FRAME, gains)
    assert not numpy.array_equal(with_gains, zel2rgb.convert(FRAME))
    numpy.testing.assert_array_equal(with_gains, zel2rgb.convert(FRAME, zel2rgb.Gains.from_bytes(gain_bytes)))
    dark = numpy.random.default_rng(3).integers(0, 40, (480, 640), dtype=numpy.uint8)
    taken = numpy.maximum(FRAME.astype(int) - dark, 0).astype(numpy.uint8)
    numpy.testing.assert_array_equal(zel2rgb.convert(FRAME, gains, dark=dark),
                                     zel2rgb.convert(taken, gains))


def test_sixteen_bits_are_the_eight_bit_scale_times_256_in_the_hosts_order():
    gains = zel2rgb.Gains.from_bytes(random_gain_bytes(4))
    eight = zel2rgb.convert(FRAME, gains)
    sixteen = zel2rgb.convert(FRAME, gains, depth=16)
    assert sixteen.dtype == numpy.uint16 and sixteen.shape == (480, 640, 3)
    below = eight < 255
    numpy.testing.assert_array_equal((sixteen >> 8)[below], eight[below])
    assert (sixteen[~below] >= 255 * 256).all()
    assert (sixteen & 0xFF).any()  # the fraction of a level is kept, not zeros


def test_to_png_is_a_picture_of_the_array():
    rgb = zel2rgb.convert(FRAME)
    decoded = numpy.asarray(PIL.Image.open(io.BytesIO(zel2rgb.to_png(rgb))))
    numpy.testing.assert_array_equal(decoded, rgb)
    # A strided picture is taken by its values.
    assert zel2rgb.to_png(numpy.asfortranarray(rgb)) == zel2rgb.to_png(rgb)


def test_threads_from_python_give_the_same_pictures():
    frames = [natural_frame(seed) for seed in range(10, 18)]
    gains = zel2rgb.Gains.from_bytes(random_gain_bytes(5))
    expected = [zel2rgb.convert(frame, gains, threads=1) for frame in frames]
    for threads in (None, 3, numpy.int64(2)):
        numpy.testing.assert_array_equal(zel2rgb.convert(frames[0], gains, threads=threads), expected[0])
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for _ in range(3):
            pictures = list(pool.map(lambda frame: zel2rgb.convert(frame, gains, threads=1), frames))
            for picture, wanted in zip(pictures, expected):
                numpy.testing.assert_array_equal(picture, wanted)


def test_help_reads_well():
    assert "Converts one raw frame into an RGB picture." in zel2rgb.convert.__doc__
    assert "convert(frame: object, gains: Optional[zel2rgb.Gains] = None, *" in zel2rgb.convert.__doc__
    assert "gains=None means unity gains" in zel2rgb.__doc__
    assert (zel2rgb.WIDTH, zel2rgb.HEIGHT) == (WIDTH, HEIGHT)


def test_python_runs_while_a_conversion_works():
    # With a switch interval longer than any test, a thread gives the interpreter up only where it
    # waits or where C code releases it. The worker converts until the main thread has seen it in
    # a call (a bound of 200 calls): the main thread can run while the worker is in a call only if
    # the call released the interpreter; holding it, the worker ends with the main thread never
    # having run meanwhile.
    frame = natural_frame(3)
    started = threading.Event()
    seen = threading.Event()
    state = {"in_call": False}

    def convert():
        started.set()
        for _ in range(200):
            state["in_call"] = True
            zel2rgb.convert(frame, threads=1)
            state["in_call"] = False
            if seen.is_set():
                return

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        worker = threading.Thread(target=convert)
        worker.start()
        started.wait()
        while worker.is_alive() and not state["in_call"]:
            seen.wait(0.001)
        if state["in_call"]:
            seen.set()
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert seen.is_set()
