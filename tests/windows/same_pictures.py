#!/usr/bin/env python3
"""The Windows programs' TIFF and FITS pictures against the Linux programs' from the same frames.

    same_pictures.py LINUX_DIR WINDOWS_DIR FILE...

Each FILE (a path under both folders, .tif or .fits) must hold the same pixels, of the same type
and shape, and the same tags or header cards. Left out of the comparison: the FITS cards DATE,
CHECKSUM and DATASUM (their comments carry the time of the writing), the strips' offsets and
sizes of a TIFF (where the bytes lie, not what they are), and the folders of any path a tag or
card names (with the comment of such a card, which CFITSIO cuts to the room the path leaves): a
gain file found beside the program is named by the program's own folder, which differs between
the two; the file's name must still agree. Ends with status 1 at the first
difference, which it prints.
"""

import re
import sys
from pathlib import Path

import numpy
import tifffile
from astropy.io import fits

SKIPPED_CARDS = {"DATE", "CHECKSUM", "DATASUM"}
SKIPPED_TAGS = {"StripOffsets", "StripByteCounts"}
# A word with a folder in it, a Windows or a POSIX one: only its last part is compared.
PATH = re.compile(r"[^\s,'\"]*[/\\]([^\s,'\"/\\]+)")


def without_folders(value):
    if isinstance(value, str):
        return PATH.sub(r"\1", value)
    return value


def tiff_contents(path):
    with tifffile.TiffFile(path) as tif:
        pages = []
        for page in tif.pages:
            # A list, not a dictionary: a tag may come twice.
            tags = [(tag.code, without_folders(tag.value)) for tag in page.tags.values()
                    if tag.name not in SKIPPED_TAGS]
            pages.append((tags, page.asarray()))
        return pages


def card_contents(card):
    value = without_folders(card.value)
    # CFITSIO cuts a comment to the room a value leaves on its card: beside a path, the comment
    # is as long as the folders are short.
    comment = None if value != card.value else card.comment
    return card.keyword, value, comment


def fits_contents(path):
    # The stored integers as they are (no BZERO applied), every card of every unit.
    with fits.open(path, do_not_scale_image_data=True, checksum=False) as units:
        return [([card_contents(card) for card in unit.header.cards
                  if card.keyword not in SKIPPED_CARDS],
                 None if unit.data is None else numpy.array(unit.data))
                for unit in units]


def same_pixels(a, b):
    if a is None or b is None:
        return a is None and b is None
    return a.dtype == b.dtype and a.shape == b.shape and numpy.array_equal(a, b)


def difference(linux, windows, name):
    """What differs between the two files of that name; None when nothing does."""
    for folder in (linux, windows):
        if not (folder / name).is_file():
            return f"no such file in {folder}"
    read = tiff_contents if name.endswith(".tif") else fits_contents
    ours, theirs = read(linux / name), read(windows / name)
    if len(ours) != len(theirs):
        return f"{len(ours)} images on Linux, {len(theirs)} on Windows"
    for index, ((ours_meta, ours_pixels), (theirs_meta, theirs_pixels)) in enumerate(zip(ours, theirs)):
        if ours_meta != theirs_meta:
            only_linux = [item for item in ours_meta if item not in theirs_meta]
            only_windows = [item for item in theirs_meta if item not in ours_meta]
            return f"image {index}: only on Linux {only_linux}, only on Windows {only_windows}"
        if not same_pixels(ours_pixels, theirs_pixels):
            return f"image {index}: the pixels differ"
    return None


def main(args):
    if len(args) < 3:
        print("usage: same_pictures.py LINUX_DIR WINDOWS_DIR FILE...", file=sys.stderr)
        return 2
    linux, windows = Path(args[0]), Path(args[1])
    for name in args[2:]:
        found = difference(linux, windows, name)
        if found is not None:
            print(f"{name}: {found}", file=sys.stderr)
            return 1
    print(f"the same pixels, tags and cards: {len(args) - 2} TIFF and FITS pictures")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
