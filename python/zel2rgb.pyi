"""Converts ZEL raw frames into RGB pictures, bit for bit as the zel2rgb program does."""

from typing import Optional, Union

import numpy
import numpy.typing

WIDTH: int
HEIGHT: int
FRAME_BYTES: int
GAIN_FILE_BYTES: int

Frame = Union[bytes, bytearray, memoryview, numpy.typing.NDArray[numpy.uint8]]

class Gains:
    """Flat-field gains, checked as the program checks a gain file; immutable."""

    @staticmethod
    def from_file(path: str) -> Gains:
        """Reads a gain file; OSError or ValueError with the program's message."""
    @staticmethod
    def from_bytes(data: Frame) -> Gains:
        """Gains from a gain file's bytes (at least 1,843,200); ValueError when fewer."""

def convert(
    frame: Frame,
    gains: Optional[Gains] = None,
    *,
    dark: Optional[Frame] = None,
    depth: int = 8,
    threads: Optional[int] = None,
) -> Union[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint16]]:
    """One frame into a (480, 640, 3) picture: uint8, or uint16 for depth 16."""

def to_png(
    rgb: Union[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint16]]
) -> bytes:
    """The program's PNG file of a (480, 640, 3) picture, byte for byte."""

def convert_file(
    path: str,
    out: Optional[str] = None,
    gains: Optional[Gains] = None,
    *,
    dark: Optional[Frame] = None,
    depth: int = 8,
    threads: Optional[int] = None,
) -> str:
    """The frame file at path into the PNG at out (None: FRAME_rgb.png beside it); its path."""
