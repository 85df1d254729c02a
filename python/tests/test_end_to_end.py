"""The module's pictures against the program's files, and convert_file as a run of the program."""

import errno
import io
import os
import pathlib
import signal

import numpy
import PIL.Image
import pytest

import zel2rgb
from conftest import natural_frame, random_gain_bytes


def decoded(png):
    return numpy.asarray(PIL.Image.open(io.BytesIO(png)).convert("RGB"))


def frames_and_gains(chart, chart_gain_bytes):
    """The chart with its gains and without, natural frames with random gains and without."""
    naturals = [natural_frame(seed) for seed in (21, 22, 23)]
    return [("chart", [chart], chart_gain_bytes), ("chart", [chart], None),
            ("natural", naturals, random_gain_bytes(24)), ("natural", naturals, None)]


def test_the_pictures_are_the_programs_decoded_byte_for_byte(program, tmp_path, chart, chart_gain_bytes):
    for name, frames, gain_bytes in frames_and_gains(chart, chart_gain_bytes):
        options, gains = [], None
        if gain_bytes is not None:
            flat = tmp_path / "flat.raw"
            flat.write_bytes(gain_bytes)
            options, gains = ["--flat", str(flat)], zel2rgb.Gains.from_file(str(flat))
        for frame, png in zip(frames, program.batch(frames, *options)):
            rgb = zel2rgb.convert(frame, gains)
            numpy.testing.assert_array_equal(rgb, decoded(png), err_msg=f"{name}, gains {gain_bytes is not None}")
            assert zel2rgb.to_png(rgb) == png


def test_sixteen_bit_and_dark_pictures_are_the_programs(program, tmp_path):
    frames = [natural_frame(31), natural_frame(32)]
    dark = numpy.random.default_rng(33).integers(0, 30, (480, 640), dtype=numpy.uint8)
    flat, dark_file = tmp_path / "flat.raw", tmp_path / "dark.raw"
    flat.write_bytes(random_gain_bytes(34))
    dark.tofile(dark_file)
    pngs = program.batch(frames, "--flat", str(flat), "--dark", str(dark_file), "--depth", "16")
    gains = zel2rgb.Gains.from_file(str(flat))
    for frame, png in zip(frames, pngs):
        assert zel2rgb.to_png(zel2rgb.convert(frame, gains, dark=dark, depth=16)) == png


def caught_signals():
    """The signals this process has handlers for, from the kernel's own account."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("SigCgt:"):
            return int(line.split()[1], 16)
    raise AssertionError("no SigCgt line")


def test_convert_file_writes_the_programs_file_and_leaves_signals_and_gain_files_alone(program, tmp_path, chart):
    # A gain file beside the frame and in the current directory: the module looks for none.
    work = tmp_path / "work"
    work.mkdir()
    (work / "zel_flat.raw").write_bytes(random_gain_bytes(41))
    frame = work / "frame.raw"
    chart.tofile(frame)
    before = caught_signals()
    cwd = os.getcwd()
    os.chdir(work)
    try:
        written = zel2rgb.convert_file(str(frame))
    finally:
        os.chdir(cwd)
    assert caught_signals() == before
    assert written == str(work / "frame_rgb.png")
    [expected] = program.batch([chart])
    assert pathlib.Path(written).read_bytes() == expected
    # Named outputs, over an earlier picture (replaced) or an empty file, by str or path-like.
    for path, out in ((str(frame), str(work / "named.png")), (frame, work / "frame_rgb.png"),
                      (frame, work / "path.png"), (str(frame), work / "mixed.png")):
        assert zel2rgb.convert_file(path, out, threads=1) == str(out)
        assert pathlib.Path(out).read_bytes() == expected
    assert zel2rgb.convert_file(frame) == written
    assert sorted(p.name for p in work.iterdir()) == [
        "frame.raw", "frame_rgb.png", "mixed.png", "named.png", "path.png", "zel_flat.raw"]


def test_convert_file_refuses_as_a_run_does_and_leaves_nothing_behind(tmp_path, chart):
    frame = tmp_path / "frame.raw"
    chart.tofile(frame)
    short = tmp_path / "short.raw"
    short.write_bytes(bytes(100))
    picture = tmp_path / "picture.raw"
    picture.write_bytes(zel2rgb.to_png(zel2rgb.convert(chart)))
    kept = tmp_path / "kept.png"
    kept.write_bytes(b"not a picture")
    taken = tmp_path / "taken.png"
    taken.mkdir()
    missing = tmp_path / "missing.raw"
    fifo = tmp_path / "fifo.raw"  # no writer: refused, not waited on
    os.mkfifo(fifo)
    cases = [
        (str(fifo), None, OSError, None, f"ERROR reading {fifo}: not a regular file"),
        (str(missing), None, FileNotFoundError, errno.ENOENT, f"ERROR opening {missing}"),
        (str(tmp_path), None, ValueError, None, f"ERROR reading {tmp_path}: 0 bytes, a frame needs 307200"),
        (str(short), None, ValueError, None, f"ERROR reading {short}: 100 bytes, a frame needs 307200"),
        (str(picture), None, ValueError, None, f"ERROR {picture} is a PNG picture, not a raw frame"),
        (str(frame), str(kept), ValueError, None, f"ERROR {kept} exists and is not a PNG file"),
        (str(frame), str(taken), IsADirectoryError, errno.EISDIR, f"Error writing {taken}: Is a directory"),
        (str(frame), str(tmp_path / "no" / "x.png"), FileNotFoundError, errno.ENOENT,
         f"Error opening {tmp_path / 'no' / 'x.png'} for output"),
        # Names the system would take for others: FRAME_rgb.png, pic, frame.raw.
        (str(frame), "", ValueError, None, 'ERROR no file can be named ""'),
        (str(frame), f"{tmp_path}/pic\0.png", ValueError, None,
         f'ERROR no file can be named "{tmp_path}/pic\\0.png"'),
        (f"{frame}\0.raw", None, ValueError, None, f'ERROR no file can be named "{frame}\\0.raw"'),
        ("", f"{tmp_path}/pic\0.png", ValueError, None, f'ERROR no file can be named "{tmp_path}/pic\\0.png"'),
    ]
    before = sorted(p.name for p in tmp_path.iterdir())
    for path, out, error, number, words in cases:
        with pytest.raises(error) as raised:
            zel2rgb.convert_file(path, out)
        message = raised.value.strerror if number is not None else str(raised.value)
        assert (message, raised.value.errno if number is not None else None) == (words, number)
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert kept.read_bytes() == b"not a picture"
    assert list(taken.iterdir()) == []


LEVELS = ["fast", "fastest", "small"]


def test_every_compression_level_holds_the_default_pixels_for_pillow_and_opencv(program, tmp_path):
    """The program's pictures and the module's at each level, both depths: the same file from both,
    and through Pillow and OpenCV the pixels of the default's."""
    import cv2
    frames = [natural_frame(seed) for seed in (31, 32)]
    for depth in ("8", "16"):
        standard = program.batch(frames, "--depth", depth)
        for level in LEVELS:
            pictures = program.batch(frames, "--depth", depth, f"--compression={level}")
            for frame, png, expected in zip(frames, pictures, standard):
                rgb = zel2rgb.convert(frame, depth=int(depth))
                assert zel2rgb.to_png(rgb, compression=level) == png, (level, depth)
                assert png != expected
                opened = PIL.Image.open(io.BytesIO(png))
                opened.load()
                assert opened.size == (640, 480)
                if depth == "8":
                    numpy.testing.assert_array_equal(numpy.asarray(opened), rgb, err_msg=level)
                bgr = cv2.imdecode(numpy.frombuffer(png, numpy.uint8), cv2.IMREAD_UNCHANGED)
                numpy.testing.assert_array_equal(bgr[:, :, ::-1], rgb, err_msg=f"{level} {depth}")
                numpy.testing.assert_array_equal(
                    cv2.imdecode(numpy.frombuffer(expected, numpy.uint8), cv2.IMREAD_UNCHANGED), bgr)


def test_convert_file_writes_the_level_asked(program, tmp_path):
    frame = natural_frame(33)
    (tmp_path / "f.raw").write_bytes(numpy.ascontiguousarray(frame).tobytes())
    for level in ["default", *LEVELS]:
        out = zel2rgb.convert_file(str(tmp_path / "f.raw"), str(tmp_path / f"{level}.png"), compression=level)
        assert pathlib.Path(out).read_bytes() == zel2rgb.to_png(zel2rgb.convert(frame), compression=level)
    assert (tmp_path / "default.png").read_bytes() == program.batch([frame])[0]


@pytest.mark.parametrize("call", [
    lambda: zel2rgb.to_png(numpy.zeros((480, 640, 3), numpy.uint8), compression="best"),
    lambda: zel2rgb.convert_file("none.raw", compression="Fast"),
])
def test_a_compression_that_names_no_level_is_refused(call):
    with pytest.raises(ValueError, match="compression must be fast, fastest, small or default, not '"):
        call()
