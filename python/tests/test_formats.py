"""TIFF and FITS pictures hold exactly the PNG's values, as the readers of the tools that take them
read them back: tifffile, OpenCV and Pillow for TIFF, astropy for FITS and its header."""

import io
import os
import subprocess

import astropy.io.fits
import cv2
import numpy
import PIL.Image
import pytest
import tifffile

import zel2rgb
from conftest import natural_frame, random_gain_bytes

EPOCH = 1700000000  # 2023-11-14T22:13:20 UTC
SUFFIX = {"png": "_rgb.png", "tiff": "_rgb.tif", "fits": "_rgb.fits"}


def pictures(program, frames, fmt, *options):
    """The path of each frame's picture as `zel2rgb --batch --format FMT OPTIONS` writes it."""
    names = []
    for index, frame in enumerate(frames):
        name = program.folder / f"frame{index}.raw"
        name.write_bytes(numpy.ascontiguousarray(frame).tobytes())
        names.append(str(name))
    environment = dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH))
    subprocess.run([str(program.binary), "--batch", "--quiet", "--format", fmt, *options, "--", *names],
                   check=True, stdout=subprocess.DEVNULL, cwd=program.folder, env=environment)
    return [name[:-len(".raw")] + SUFFIX[fmt] for name in names]


def png_values(path):
    """RGB as OpenCV decodes the PNG (BGR, 16 bits kept)."""
    return cv2.imread(path, cv2.IMREAD_UNCHANGED)[:, :, ::-1]


@pytest.fixture
def calibration(tmp_path):
    flat, dark = tmp_path / "flat.raw", tmp_path / "dark.raw"
    flat.write_bytes(random_gain_bytes(41))
    numpy.random.default_rng(42).integers(0, 20, (480, 640), dtype=numpy.uint8).tofile(dark)
    return str(flat), str(dark)


@pytest.mark.parametrize("depth", [8, 16])
def test_tiff_holds_the_pngs_values_with_its_tags(program, chart, calibration, depth):
    flat, dark = calibration
    frames = [chart, natural_frame(43)]
    options = ["--flat", flat, "--dark", dark, "--depth", str(depth)]
    pngs = pictures(program, frames, "png", *options)
    for png, tiff in zip(pngs, pictures(program, frames, "tiff", *options)):
        expected = png_values(png)
        assert expected.dtype == (numpy.uint16 if depth == 16 else numpy.uint8)
        numpy.testing.assert_array_equal(tifffile.imread(tiff), expected)
        numpy.testing.assert_array_equal(cv2.imread(tiff, cv2.IMREAD_UNCHANGED)[:, :, ::-1], expected)
        if depth == 8:  # Pillow reads 16-bit RGB TIFF as 8-bit
            numpy.testing.assert_array_equal(numpy.asarray(PIL.Image.open(tiff)), expected)
        with tifffile.TiffFile(tiff) as file:
            page = file.pages[0]
            assert page.compression == tifffile.COMPRESSION.NONE
            assert page.photometric == tifffile.PHOTOMETRIC.RGB
            assert page.tags["Software"].value.startswith("zel2rgb ")
            assert page.tags["ImageDescription"].value == f"gain file {flat}, dark file {dark}"


@pytest.mark.parametrize("depth", [8, 16])
def test_fits_holds_the_pngs_values_bottom_row_first_with_its_cards(program, chart, calibration, depth):
    flat, dark = calibration
    frames = [chart, natural_frame(44)]
    options = ["--flat", flat, "--dark", dark, "--depth", str(depth)]
    pngs = pictures(program, frames, "png", *options)
    for png, fits in zip(pngs, pictures(program, frames, "fits", *options)):
        with astropy.io.fits.open(fits) as hdus:
            assert len(hdus) == 1
            hdu = hdus[0]
            assert hdu.verify_checksum() == 1 and hdu.verify_datasum() == 1
            header = hdu.header
            assert (header["BITPIX"], header["NAXIS"], header["NAXIS1"], header["NAXIS2"],
                    header["NAXIS3"]) == (depth, 3, 640, 480, 3)
            if depth == 16:
                assert header["BZERO"] == 32768
            assert header["CREATOR"].startswith("zel2rgb ")
            assert header["SOFTWARE"].startswith(header["CREATOR"] + ", CFITSIO ")
            assert (header["FLATFILE"], header["DARKFILE"]) == (flat, dark)
            assert header["DATE"] == "2023-11-14T22:13:20"
            assert header["ZELDEPTH"] == depth
            planes = hdu.data
            assert planes.dtype == (numpy.uint16 if depth == 16 else numpy.uint8)
            # Row 1 of FITS is the bottom: flipped back, the planes are the PNG's channels.
            numpy.testing.assert_array_equal(numpy.moveaxis(planes, 0, -1)[::-1], png_values(png))


def test_headers_say_none_for_unity_gains_and_no_dark(program, chart):
    fits, = pictures(program, [chart], "fits")
    with astropy.io.fits.open(fits) as hdus:
        assert (hdus[0].header["FLATFILE"], hdus[0].header["DARKFILE"]) == ("none", "none")
    tiff, = pictures(program, [chart], "tiff")
    with tifffile.TiffFile(tiff) as file:
        assert file.pages[0].tags["ImageDescription"].value == "gain file none, dark file none"


@pytest.mark.parametrize("depth", [8, 16])
def test_the_module_writes_the_programs_files(program, chart, calibration, tmp_path, monkeypatch, depth):
    flat, _ = calibration
    monkeypatch.setenv("SOURCE_DATE_EPOCH", str(EPOCH))
    gains = zel2rgb.Gains.from_file(flat)
    rgb = zel2rgb.convert(chart, gains, depth=depth)
    numpy.testing.assert_array_equal(tifffile.imread(io.BytesIO(zel2rgb.to_tiff(rgb))), rgb)
    with astropy.io.fits.open(io.BytesIO(zel2rgb.to_fits(rgb))) as hdus:
        numpy.testing.assert_array_equal(numpy.moveaxis(hdus[0].data, 0, -1)[::-1], rgb)
        assert hdus[0].header["FLATFILE"] == "(not recorded)"
    for fmt in ("tiff", "fits"):
        made, = pictures(program, [chart], fmt, "--flat", flat, "--depth", str(depth))
        frame = program.folder / "frame0.raw"
        out = zel2rgb.convert_file(str(frame), str(tmp_path / f"own{SUFFIX[fmt]}"), gains, depth=depth, format=fmt)
        assert open(out, "rb").read() == open(made, "rb").read(), fmt
        assert zel2rgb.convert_file(str(frame), None, gains, depth=depth, format=fmt) == made


def test_the_module_refuses_as_the_program_does(program, chart, tmp_path):
    tiff, = pictures(program, [chart], "tiff")
    with pytest.raises(ValueError, match="is a TIFF picture, not a raw frame"):
        zel2rgb.convert(open(tiff, "rb").read())
    notes = tmp_path / "notes_rgb.fits"
    notes.write_text("notes")
    with pytest.raises(ValueError, match=f"ERROR {notes} exists and is not a FITS file"):
        zel2rgb.convert_file(str(program.folder / "frame0.raw"), str(notes), format="fits")
    assert notes.read_text() == "notes"
    with pytest.raises(ValueError, match="format must be png, tiff or fits, not 'jpeg'"):
        zel2rgb.convert_file(str(program.folder / "frame0.raw"), format="jpeg")
