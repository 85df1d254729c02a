"""Converts ZEL raw frames into RGB pictures, bit for bit as the zel2rgb program does."""

import os
from typing import Literal, Optional, Union

import numpy
import numpy.typing

__version__: str
WIDTH: int
HEIGHT: int
FRAME_BYTES: int
GAIN_FILE_BYTES: int

# Names for the stubs alone: the module has no such objects.
_Frame = Union[bytes, bytearray, memoryview, numpy.typing.NDArray[numpy.uint8]]

class Gains:
    """Flat-field gains, checked as the program checks a gain file; immutable, picklable."""

    @staticmethod
    def from_file(path: str | os.PathLike[str]) -> Gains:
        """Reads a gain file; OSError or ValueError with the program's message."""
    @staticmethod
    def from_bytes(data: Union[_Frame, numpy.typing.NDArray[numpy.uint16]]) -> Gains:
        """Gains from a gain file's bytes (at least 1,843,200) or a (480, 640, 3) uint16 array."""
    @staticmethod
    def from_array(gains: numpy.typing.NDArray[numpy.uint16]) -> Gains:
        """Gains from a (480, 640, 3) uint16 array, 0x8000 unity; ValueError for another."""
    def __getstate__(self) -> bytes: ...
    def __setstate__(self, state: bytes) -> None: ...

def convert(
    frame: _Frame,
    gains: Optional[Gains] = None,
    *,
    dark: Optional[_Frame] = None,
    depth: int = 8,
    threads: Optional[int] = None,
) -> Union[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint16]]:
    """One frame into a (480, 640, 3) picture: uint8, or uint16 for depth 16."""

_Compression = Literal["default", "fast", "fastest", "small"]

def to_png(
    rgb: Union[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint16]],
    *,
    compression: _Compression = "default",
) -> bytes:
    """The program's PNG file of a (480, 640, 3) picture, byte for byte at "default"."""

def to_tiff(
    rgb: Union[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint16]],
) -> bytes:
    """The program's TIFF file of a (480, 640, 3) picture."""

def to_fits(
    rgb: Union[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint16]],
) -> bytes:
    """The program's FITS file of a (480, 640, 3) picture: three planes, bottom row first."""

_Format = Literal["png", "tiff", "fits"]

def convert_file(
    path: str | os.PathLike[str],
    out: str | os.PathLike[str] | None = None,
    gains: Optional[Gains] = None,
    *,
    dark: Optional[_Frame] = None,
    depth: int = 8,
    threads: Optional[int] = None,
    compression: _Compression = "default",
    format: _Format = "png",
) -> str:
    """The frame file at path into the picture at out (None: FRAME_rgb.png/.tif/.fits); its path."""
